// The network-file layer without outside servers: event flags and the operation worker, URLs, the listing parsers,
// read-ahead files over the local back-end and over stalling sockets, directory items and keyed archives, and the
// FTP stream reader's URL helpers.
#include "netfile/KSFileItem.h"
#include "netfile/ftp_reader.h"
#include "netfile/ftpparse.h"
#include "netfile/ksn.h"
#include "netfile/ksn_backends.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---- event flags and worker ----

TEST(EventFlags, WaitsReturnWhatArrivedAndTimeOut) {
    ac_sync* s = ac_sync_create(1);
    ac_send_flag_event(s, 4 | 8);
    EXPECT_EQ(4, ac_wait_flag_event(s, 4, 1, 0)); // already there: at once, and cleared
    EXPECT_LT(ac_wait_flag_event(s, 4, 1, 1), 0); // cleared: the next wait times out
    EXPECT_LT(ac_wait_flag_event(s, 16, 0, 100), 0); // nothing sent: a time-out
    EXPECT_EQ(8, ac_wait_flag_event(s, 8, 0, 0));    // not cleared
    EXPECT_EQ(8, ac_wait_flag_event(s, 8, 1, 0));

    // A timed wait woken by its own bits reports them (the event is not swallowed).
    auto got = std::async(std::launch::async, [s] { return ac_wait_flag_event(s, 64, 1, 5000); });
    std::this_thread::sleep_for(50ms);
    ac_send_flag_event(s, 64);
    EXPECT_EQ(64, got.get());
    ac_sync_release(s);
}

TEST(EventFlags, EveryWaiterWakes) {
    // Two threads wait for different bits on one object; one send of both must wake both.
    ac_sync* s = ac_sync_create(1);
    std::atomic<int> woken{0};
    auto waiter = [&](uint32_t bit) {
        while (!(ac_wait_flag_event(s, bit, 1, 0) & bit)) {
        }
        ++woken;
    };
    std::thread a(waiter, 16), b(waiter, 32);
    std::this_thread::sleep_for(50ms);
    ac_send_flag_event(s, 16 | 32);
    a.join();
    b.join();
    EXPECT_EQ(2, woken.load());
    ac_sync_release(s);
}

TEST(Worker, QueueGrowsAndKeepsOrderAcrossTheWrap) {
    ksn_queue* q = ksn_init_queue(10);
    std::vector<ksn_op> ops(25);
    for (int i = 0; i < 5; ++i) {
        ksn_write_queue(q, &ops[i]);
    }
    for (int i = 0; i < 5; ++i)
        ksn_read_end_queue(q); // the next items wrap around the slot array
    for (int i = 5; i < 16; ++i)
        ksn_write_queue(q, &ops[i]);
    EXPECT_EQ(20u, q->capacity);
    EXPECT_EQ(11, ksn_queue_size(q));
    for (int i = 5; i < 16; ++i) {
        EXPECT_EQ(&ops[i], ksn_read_queue(q));
        ksn_read_end_queue(q);
    }
    EXPECT_EQ(nullptr, ksn_read_queue(q));
    ksn_free_queue(q);
}

TEST(Worker, RunsInOrderOnOneThreadAndEndsAfterTheRunningOperation) {
    ksn_thread* w = ksn_create_thread();
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 3; ++i)
        ksn_add_op(w, [&, i] {
            if (i == 0) gate.wait();
            std::lock_guard<std::mutex> g(m);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    release.set_value();
    ASSERT_TRUE(testsupport::runUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return order.size() == 3;
    }));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    EXPECT_EQ(1u, threads.size());

    // An end request while one operation runs and two wait: the two never run; the end function comes last.
    std::promise<void> inside, go;
    auto insideF = inside.get_future();
    std::shared_future<void> goF = go.get_future().share();
    std::promise<std::vector<int>> ended;
    ksn_add_op(w, [&] {
        inside.set_value();
        goF.wait();
        std::lock_guard<std::mutex> g(m);
        order.push_back(3);
    });
    insideF.wait();
    ksn_add_op(w, [&] { order.push_back(4); });
    ksn_add_op(w, [&] { order.push_back(5); });
    struct Ctx {
        std::mutex* m;
        std::vector<int>* order;
        std::promise<std::vector<int>>* ended;
    } ctx{&m, &order, &ended};
    ksn_end_thread(
        w,
        [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            std::lock_guard<std::mutex> g(*c->m);
            c->ended->set_value(*c->order);
        },
        &ctx);
    go.set_value();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), ended.get_future().get());
}

// ---- URLs ----

TEST(Urls, ProtocolTableAndParts) {
    const std::pair<const char*, int> types[] = {
        {"smb://h/x", 0},    {"sftp://h/x", 1},  {"ftps://h", 2},   {"ftp://h", 3},         {"https://h", 4},
        {"http://h", 5},     {"gd://a@/x", 6},   {"db://a@/x", 7},  {"file:///x", 9},       {"assetphotoburst://x", 12},
        {"/var/x", 16},      {"netaccount://x", 18}, {"mailto:x", 19}, {"FTP://h", 19},
    };
    for (const auto& [url, type] : types)
        EXPECT_EQ(type, find_protocol_type(url)) << url;
    EXPECT_STREQ("??", get_str_protocol(19));

    ksn_session* s = ksn_create_session("smb://WORK;al%40ice:p%3Aw@10.0.0.2:445/share/dir?encoding=5&passive=2");
    EXPECT_EQ(0, s->info->type);
    EXPECT_EQ("WORK", s->info->domain);
    EXPECT_EQ("al%40ice", s->info->user);
    EXPECT_EQ("p%3Aw", s->info->password);
    EXPECT_EQ("10.0.0.2", s->info->host);
    EXPECT_EQ(445, s->info->port);
    EXPECT_EQ("/share/dir", s->info->path);
    EXPECT_EQ(5, s->info->encoding);
    EXPECT_EQ(2, s->info->passive);
    in_addr a{};
    inet_pton(AF_INET, "10.0.0.2", &a);
    EXPECT_EQ(a.s_addr, s->info->address);
    ksn_release_session(s);

    char scheme[KSN_URL_MAX], host[KSN_URL_MAX], path[KSN_URL_MAX], user[KSN_URL_MAX], pass[KSN_URL_MAX],
        port[KSN_URL_MAX], domain[KSN_URL_MAX], query[KSN_URL_MAX];
    ASSERT_EQ(0, parse_url("gd://user%40mail@/abc", scheme, host, path, user, pass, port, domain, query));
    EXPECT_STREQ("user%40mail", user);
    EXPECT_STREQ("", host);
    EXPECT_STREQ("/abc", path);
    parse_url("http://host", scheme, host, path, user, pass, port, domain, query);
    EXPECT_STREQ("", path);
    parse_url("http://host/", scheme, host, path, user, pass, port, domain, query);
    EXPECT_STREQ("/", path);
    // Over-long input is refused, never cut into a field.
    EXPECT_EQ(-1, parse_url(("http://h/" + std::string(5000, 'a')).c_str(), scheme, host, path, user, pass, port,
                            domain, query));
    EXPECT_STREQ("", host);
    EXPECT_EQ(-1, parse_url(("ftp://" + std::string(300, 'u') + "@h/x").c_str(), scheme, host, path, user, pass, port,
                            domain, query));

    ksn_session* q = ksn_create_session("ftp://example.org/x?xencoding=7");
    EXPECT_EQ(7, q->info->encoding); // the keys are found by plain search
    EXPECT_EQ(0u, q->info->address);
    ksn_release_session(q);
    EXPECT_EQ(0, ksn_wait_sessions_freed(5000));
}

// The components' query is escaped for a URL: what a query may carry stays, anything else is escaped, and escapes
// already written stay as they are, so the components give the same URL back for an escaped one.
TEST(Urls, ComponentsEscapeTheQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b", "a%20b"},
        {"k=v&k2=v2", "k=v&k2=v2"},
        {"50%", "50%25"},
        {"%zz%4", "%25zz%254"},
        {"a#b", "a%23b"},
        {"name=\xc3\xa9t\xc3\xa9", "name=%C3%A9t%C3%A9"},
        {"name=a%20b%2Fc", "name=a%20b%2Fc"},
        {"p=/x:y?w!$'()*+,~", "p=/x:y?w!$'()*+,~"},
        {"q=\"<>[]\\^`{|}", "q=%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
    };
    for (const auto& [query, escaped] : cases) {
        const std::string url = std::string("http://u:p@h:8080/a%20b/?") + query;
        const ksn_url_components c = url2Component(url.c_str());
        EXPECT_EQ(c.query, escaped) << query;
        EXPECT_EQ(c.path, "/a%20b/");
        EXPECT_EQ(c.string(), std::string("http://u:p@h:8080/a%20b/?") + escaped);
    }
    EXPECT_EQ(url2Component("http://h/x").query, "");
    EXPECT_EQ(url2Component("http://h/x").string(), "http://h/x");
    // An escaped query comes back unchanged, and the keys read from it are the same.
    const ksn_url_components ftp = url2Component("ftp://h/dir/?encoding=5&passive=1");
    EXPECT_EQ(ftp.string(), "ftp://h/dir/?encoding=5&passive=1");
    char value[KSN_URL_MAX];
    ASSERT_GT(get_option_value(ftp.query.c_str(), "passive", value), 0);
    EXPECT_STREQ(value, "1");
}

TEST(Urls, UnknownSchemeConnectsWithMinusOneAndListsNothing) {
    ksn_session* s = ksn_create_session("mailto:x");
    std::promise<ksn_error> connected;
    ksn_connect_(s, &connected, [](void* u, ksn_error e) { static_cast<std::promise<ksn_error>*>(u)->set_value(e); });
    EXPECT_EQ(-1, connected.get_future().get());
    std::atomic<int> listed{0};
    ksn_dir_(s, "mailto:x", &listed, [](void* u, ksn_dir_result*) { ++*static_cast<std::atomic<int>*>(u); });
    std::promise<void> marker;
    ksn_add_op(s->worker, [&] { marker.set_value(); });
    marker.get_future().wait();
    EXPECT_EQ(0, listed.load());
    ksn_release_session(s);
    EXPECT_EQ(0, ksn_wait_sessions_freed(5000));
}

// ---- listing parsers ----

TEST(FtpParse, Layouts) {
    ftpparse_set_reference_time(date_seconds(2026, 11, 13)); // 13 December 2026
    struct Case {
        const char* line;
        int ok;
        const char* name;
        int cwd, retr;
        int64_t size;
        int mtimetype;
        int64_t mtime;
    };
    const int64_t mar7_2011 = date_seconds(2011, 2, 7);
    const Case cases[] = {
        {"+i77.5,m1000000000,/,\tmedia", 1, "media", 1, 0, 0, 1, 1000000000},
        {"-rw-r--r--   1 alice  staff    2048 Mar  7 14:05 clip one.mkv", 1, "clip one.mkv", 0, 1, 2048, 2,
         date_seconds(2026, 2, 7) + 14 * 3600 + 5 * 60},
        {"-rw-r--r--   1 alice  staff    2048 Mar  7 2011 clip one.mkv", 1, "clip one.mkv", 0, 1, 2048, 3, mar7_2011},
        {"-rw-r--r--   1 alice    2048 Mar  7 2011 nogroup", 1, "nogroup", 0, 1, 2048, 3, mar7_2011},
        {"lrwxrwxrwx   1 root root 12 Dec 20 11:00 movies -> /data/movies", 1, "movies", 1, 1, 12, 2,
         date_seconds(2026, 11, 20) + 11 * 3600}, // less than 350 days before the reference: this year
        {"SHOWS.DIR;1  1 8-SEP-1996 16:09 [DIR]", 1, "SHOWS", 1, 0, 0, 2, date_seconds(1996, 8, 8) + 16 * 3600 + 540},
        {"04-27-00  09:09PM       <DIR>          videos", 1, "videos", 1, 0, 0, 2,
         date_seconds(2000, 3, 27) + 21 * 3600 + 540},
        {"04-27-00  12:30AM                  589 a.srt", 1, "a.srt", 0, 1, 589, 2, date_seconds(2000, 3, 27) + 1800},
        {"total 14", 0, nullptr, 0, 0, 0, 0, 0},
        {"", 0, nullptr, 0, 0, 0, 0, 0},
        {"-", 0, nullptr, 0, 0, 0, 0, 0},
        {"-rw-r--r--   1 alice  staff    2048 Mar  7 1:5 x", 0, nullptr, 0, 0, 0, 0, 0},
        {"-rw-r--r-- 1 a b 99999999999999999999999999 Mar 7 2011 huge", 1, "huge", 0, 1, 1ll << 53, 3, mar7_2011},
    };
    for (const Case& c : cases) {
        ftpparse_entry e;
        const int ok = ftpparse(&e, c.line, static_cast<int32_t>(std::strlen(c.line)));
        ASSERT_EQ(c.ok, ok) << c.line;
        if (!ok) continue;
        EXPECT_EQ(c.name, std::string(e.name, e.namelen)) << c.line;
        EXPECT_EQ(c.cwd, e.flagtrycwd) << c.line;
        EXPECT_EQ(c.retr, e.flagtryretr) << c.line;
        if (c.size) {
            EXPECT_EQ(c.size, e.size) << c.line;
        }
        EXPECT_EQ(c.mtimetype, e.mtimetype) << c.line;
        EXPECT_EQ(c.mtime, e.mtime) << c.line;
    }
    ftpparse_entry e;
    const char* eplf = "+i77.5,m1000000000,/,\tmedia";
    ftpparse(&e, eplf, static_cast<int32_t>(std::strlen(eplf)));
    EXPECT_EQ(1, e.idtype);
    EXPECT_EQ("77.5", std::string(e.id, e.idlen));
    ftpparse_set_reference_time(0);
}

TEST(Listings, FtpLinesBecomeEntriesWithUrlsOfTheServersBytes) {
    const std::string text = "total 3\r\n"
                             "drwxr-xr-x 2 0 0 4096 Dec 13 16:45 sub dir\r\n"
                             "-rw-r--r-- 1 0 0 6 Dec 13 16:45 caf\xe9;@%.txt\r\n"
                             "-rw-r--r-- 1 0 0 7 Dec 13 16:45 cut";
    int32_t n = 0;
    ksn_file_item* items = ksn_parse_ftp_list(text, "ftp://u:p@h:2121/pub", 5, &n);
    ASSERT_EQ(2, n); // the "total" line and the unterminated last line give nothing
    EXPECT_EQ(2, items[0].type);
    EXPECT_EQ(0, items[0].size);
    EXPECT_EQ("ftp://u:p@h:2121/pub/sub%20dir", items[0].url);
    EXPECT_EQ("café;@%.txt", items[1].name);
    EXPECT_EQ("ftp://u:p@h:2121/pub/caf%E9%3B%40%25.txt", items[1].url);
    EXPECT_EQ(6, items[1].size);
    ksn_free_file_item(items);
}

// A listing is read as its bytes arrive, whatever the chunks; a line that grows without end is dropped, and a
// listing stops at its entry cap.
TEST(Listings, FtpListingsAreSplitAsTheyArriveAndCapped) {
    const std::string text = "-rw-r--r-- 1 0 0 6 Dec 13 16:45 one\r\n" + std::string(200000, 'x') +
                             "\n-rw-r--r-- 1 0 0 7 Dec 13 16:45 two\n-rw-r--r-- 1 0 0 8 Dec 13 16:45 three\r\n";
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096), text.size()}) {
        SCOPED_TRACE(chunk);
        std::vector<std::string> lines;
        FtpLineSplitter splitter;
        for (size_t at = 0; at < text.size(); at += chunk)
            splitter.feed(text.data() + at, std::min(chunk, text.size() - at),
                          [&](const char* l, size_t n) { lines.emplace_back(l, n); });
        splitter.finish([&](const char* l, size_t n) { lines.emplace_back(l, n); });
        ASSERT_EQ(lines.size(), 3u) << "the overlong line is dropped whole";
        EXPECT_EQ(lines[0], "-rw-r--r-- 1 0 0 6 Dec 13 16:45 one");
        EXPECT_EQ(lines[2], "-rw-r--r-- 1 0 0 8 Dec 13 16:45 three");
    }
    std::string many;
    for (int i = 0; i <= FTP_MAX_LISTING_ENTRIES; ++i)
        many += "-rw-r--r-- 1 0 0 1 Dec 13 16:45 f" + std::to_string(i) + "\r\n";
    int32_t n = 0;
    ksn_file_item* items = ksn_parse_ftp_list(many, "ftp://h/", 0, &n);
    EXPECT_EQ(n, FTP_MAX_LISTING_ENTRIES);
    EXPECT_EQ(items[n - 1].name, "f" + std::to_string(FTP_MAX_LISTING_ENTRIES - 1));
    ksn_free_file_item(items);
}

TEST(Listings, PropfindRepliesOfBothDialects) {
    // nginx's dav-ext: everything under "D:", no content type, a resourcetype for folders.
    const std::string nginx = R"(<?xml version="1.0" encoding="utf-8" ?>
<D:multistatus xmlns:D="DAV:">
<D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>
</D:prop></D:propstat></D:response>
<D:response><D:href>/dav/sub%20dir/</D:href><D:propstat><D:prop>
<D:getlastmodified>Sun, 13 Dec 2026 16:45:43 GMT</D:getlastmodified><D:resourcetype><D:collection/></D:resourcetype>
</D:prop></D:propstat></D:response>
<D:response><D:href>/dav/empty.bin</D:href><D:propstat><D:prop><D:getcontentlength>0</D:getcontentlength>
<D:getlastmodified>Sun, 13 Dec 2026 16:45:43 GMT</D:getlastmodified><D:resourcetype/></D:prop></D:propstat>
</D:response>
</D:multistatus>)";
    // The Apache form: live properties under another prefix of the same namespace, and a content type.
    const std::string apache = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/dav/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>http://h/dav/clip%C3%A9.mkv</D:href><D:propstat><D:prop><lp1:resourcetype/>
<lp1:creationdate>2026-12-13T16:45:43Z</lp1:creationdate><lp1:getcontentlength>123456789012</lp1:getcontentlength>
<lp1:getlastmodified>Sun, 13 Dec 2026 16:45:43 GMT</lp1:getlastmodified>
<D:getcontenttype>video/x-matroska</D:getcontenttype></D:prop></D:propstat></D:response>
</D:multistatus>)";
    const int64_t t = date_seconds(2026, 11, 13) + 16 * 3600 + 45 * 60 + 43;
    int32_t n = 0;
    ksn_file_item* a = ksn_parse_propfind(nginx, "http://u:p@h:8080/dav/", &n);
    ASSERT_EQ(2, n);
    EXPECT_EQ("sub dir", a[0].name);
    EXPECT_EQ(2, a[0].type);
    EXPECT_EQ("http://u:p@h:8080/dav/sub%20dir/", a[0].url);
    EXPECT_EQ(t, a[0].mtime);
    EXPECT_EQ(1, a[1].type); // an empty file stays a file
    ksn_free_file_item(a);
    a = ksn_parse_propfind(apache, "https://h/dav/", &n);
    ASSERT_EQ(1, n);
    EXPECT_EQ("clipé.mkv", a[0].name);
    EXPECT_EQ("https://h/dav/clip%C3%A9.mkv", a[0].url);
    EXPECT_EQ(123456789012, a[0].size);
    EXPECT_EQ(t, a[0].ctime);
    EXPECT_EQ(t, a[0].mtime);
    ksn_free_file_item(a);
    EXPECT_EQ(nullptr, ksn_parse_propfind("<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/</D:href>"
                                          "</D:response></D:multistatus>",
                                          "http://h/", &n));
    EXPECT_EQ(0, n);
}

// ---- read-ahead files ----

class Files : public ::testing::Test {
protected:
    testsupport::TempDocuments docs;
    void TearDown() override { EXPECT_EQ(0, ksn_wait_sessions_freed(5000)); }
};

TEST_F(Files, ReadsSeeksAndEnds) {
    std::string bytes(3 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFile(docs.path() + "/a b.bin", bytes);
    writeFile(docs.path() + "/empty", "");

    ksn_file* f = ksn_fopen_("file:///a%20b.bin", KSN_READ, nullptr);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), ksn_fsize(f));
    std::string buf(1 << 20, '\0');
    ASSERT_EQ(100, ksn_fread(f, buf.data(), 100));
    EXPECT_EQ(bytes.substr(0, 100), buf.substr(0, 100));
    const struct {
        int64_t offset;
        int whence;
        int64_t expectPos;
    } seeks[] = {{50, SEEK_SET, 50}, {2000000, SEEK_SET, 2000000}, {-1000, SEEK_CUR, 2000000 + 64 - 1000},
                 {100, SEEK_END, static_cast<int64_t>(bytes.size()) - 100}, {7, SEEK_SET | KSN_SEEK_FORCE, 7}};
    for (const auto& s : seeks) {
        ASSERT_EQ(0, ksn_ff_seek(f, s.offset, s.whence));
        ASSERT_EQ(64, ksn_fread(f, buf.data(), 64));
        EXPECT_EQ(bytes.substr(static_cast<size_t>(s.expectPos), 64), buf.substr(0, 64)) << s.offset;
    }
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), ksn_ff_seek(f, 0, KSN_SEEK_SIZE));
    EXPECT_EQ(-1, ksn_fseek(f, static_cast<int64_t>(bytes.size()) + 1, SEEK_SET));
    EXPECT_EQ(-1, ksn_fseek(f, -5000000, SEEK_CUR));
    ASSERT_EQ(0, ksn_fseek(f, static_cast<int64_t>(bytes.size()) - 4, SEEK_SET));
    EXPECT_EQ(4, ksn_fread(f, buf.data(), 10));
    EXPECT_EQ(0, ksn_fread(f, buf.data(), 10));
    ASSERT_EQ(0, ksn_fseek(f, static_cast<int64_t>(bytes.size()), SEEK_SET));
    EXPECT_EQ(0, ksn_fread(f, buf.data(), 10));
    ASSERT_EQ(0, ksn_fseek(f, 0, SEEK_SET));
    std::string all;
    for (int64_t n; (n = ksn_fread(f, buf.data(), static_cast<int64_t>(buf.size()))) > 0;)
        all.append(buf.data(), static_cast<size_t>(n));
    EXPECT_TRUE(all == bytes);
    ksn_fclose(f);

    ksn_file* e = ksn_fopen_("file:///empty", KSN_READ, nullptr);
    EXPECT_EQ(0, ksn_fsize(e));
    EXPECT_EQ(0, ksn_fread(e, buf.data(), 10));
    EXPECT_EQ(0, ksn_fseek(e, 0, SEEK_SET));
    EXPECT_EQ(0, ksn_fread(e, buf.data(), 10));
    ksn_fclose(e);

    ksn_file* missing = ksn_fopen_("file:///nothing", KSN_READ, nullptr);
    EXPECT_EQ(-1, ksn_fsize(missing));
    EXPECT_EQ(-1, ksn_fread(missing, buf.data(), 10));
    ksn_fclose(missing);

    ksn_file* none = ksn_fopen_("mailto:x", KSN_READ, nullptr); // no reader at all
    EXPECT_EQ(-1, ksn_fsize(none));
    EXPECT_EQ(0, ksn_fread(none, buf.data(), 10));
    EXPECT_EQ(-1, ksn_ff_seek(none, 0, SEEK_SET));
    ksn_fclose(none);
}

TEST_F(Files, WriteTruncatesAndAppendAppends) {
    writeFile(docs.path() + "/w.txt", "old text");
    const struct {
        int flags;
        const char* expect;
    } cases[] = {{KSN_APPEND, "old text+new"}, {KSN_WRITE | KSN_APPEND, "+new"}, {KSN_WRITE, "+new"}};
    for (const auto& c : cases) {
        writeFile(docs.path() + "/w.txt", "old text");
        ksn_file* f = ksn_fopen_("file:///w.txt", c.flags, nullptr);
        EXPECT_EQ(4, ksn_fwrite(f, "+new", 4));
        ksn_fclose(f);
        EXPECT_EQ(c.expect, readFile(docs.path() + "/w.txt")) << c.flags;
    }
    // A source without a write (curl) writes nothing.
    ksn_file* h = ksn_fopen_("http://127.0.0.1:1/x", KSN_WRITE, nullptr);
    EXPECT_EQ(-1, ksn_fwrite(h, "x", 1));
    ksn_fclose(h);
}

// A TCP server on a free loopback port that accepts and then answers as told: nothing at all, or an HTTP header
// promising a long body followed by a few bytes, and then silence.
class StallingServer {
public:
    explicit StallingServer(bool headers) : m_headers(headers) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_fd, 4);
        m_thread = std::thread([this] {
            for (;;) {
                const int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                m_clients.push_back(c);
                if (m_headers) {
                    char req[4096];
                    (void)!recv(c, req, sizeof req, 0);
                    const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789";
                    (void)!send(c, reply, std::strlen(reply), MSG_NOSIGNAL);
                }
            }
        });
    }
    ~StallingServer() {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        for (int c : m_clients)
            close(c);
    }
    int port() const { return m_port; }

private:
    bool m_headers;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::vector<int> m_clients;
};

TEST_F(Files, CancelWakesEveryBlockedCaller) {
    {
        // Blocked while the size is asked (the server never answers): ksn_fsize and ksn_fread both wait.
        StallingServer silent(false);
        const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
        ksn_file* f = ksn_fopen_(url.c_str(), KSN_READ, nullptr);
        auto size = std::async(std::launch::async, [f] { return ksn_fsize(f); });
        auto read = std::async(std::launch::async, [f] {
            char b[16];
            return ksn_fread(f, b, sizeof b);
        });
        EXPECT_EQ(std::future_status::timeout, size.wait_for(300ms));
        ksn_cancel(f);
        ASSERT_EQ(std::future_status::ready, size.wait_for(10s));
        ASSERT_EQ(std::future_status::ready, read.wait_for(10s));
        EXPECT_EQ(-1, size.get());
        EXPECT_EQ(-1, read.get());
        ksn_fclose(f);
    }
    {
        // Blocked mid-body: the bytes that came are read, the next read waits until cancelled, and so do later ones.
        StallingServer stalls(true);
        const std::string url = "http://127.0.0.1:" + std::to_string(stalls.port()) + "/x";
        ksn_file* f = ksn_fopen_(url.c_str(), KSN_READ, nullptr);
        ASSERT_EQ(1000000, ksn_fsize(f));
        char b[10];
        ASSERT_EQ(10, ksn_fread(f, b, 10));
        EXPECT_EQ("0123456789", std::string(b, 10));
        auto read = std::async(std::launch::async, [f] {
            char c[16];
            return ksn_fread(f, c, sizeof c);
        });
        EXPECT_EQ(std::future_status::timeout, read.wait_for(300ms));
        ksn_cancel(f);
        ASSERT_EQ(std::future_status::ready, read.wait_for(10s));
        EXPECT_EQ(-1, read.get());
        EXPECT_EQ(-1, ksn_fread(f, b, 10));
        ksn_fclose(f);
    }
    {
        // Closing a file whose open is still on its way (connect to a silent server) returns and frees everything.
        StallingServer silent(false);
        const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
        ksn_fclose(ksn_fopen_(url.c_str(), KSN_READ, nullptr));
    }
}

// ---- directory items and keyed archives ----

std::shared_ptr<KSFileItem> item(const char* name, int attributes, int64_t size = 0, int64_t mtime = 0) {
    ksn_file_item r;
    r.name = name;
    r.url = std::string("file:///") + name;
    r.type = attributes;
    r.size = size;
    r.mtime = mtime;
    return KSFileItem::fileItem(r);
}

std::vector<std::string> names(const KSFileItemList& l) {
    std::vector<std::string> out;
    for (const auto& i : l)
        out.push_back(i->name());
    return out;
}

TEST(FileItems, NamesFiltersAndSorting) {
    ksn_file_item unnamed;
    EXPECT_EQ("??", KSFileItem::fileItem(unnamed)->name());
    auto link = item("x", KSItemFile | KSItemLink);
    link->setName("movie");
    EXPECT_EQ("movie.__SYMLINK", link->name());
    link->setName("movie.__SYMLINK");
    EXPECT_EQ("movie.__SYMLINK", link->name());
    EXPECT_EQ("[movie]", link->displayName());
    EXPECT_EQ("movie", link->nameForEdit());

    const KSFileItemList files = {item("clip.MKV", 1), item("clip.avi", 1), item("dir", 2)};
    EXPECT_EQ((std::vector<std::string>{"clip.MKV"}), names(KSFileItem::filterByContainExt(files, {"mkv"})));
    EXPECT_TRUE(KSFileItem::filterByContainExt(files, {}).empty());
    EXPECT_EQ((std::vector<std::string>{"dir"}), names(KSFileItem::filterSubtitle(files)));
    EXPECT_EQ((std::vector<std::string>{"clip.avi", "dir"}), names(KSFileItem::filterHidden(files, {"clip.MKV"})));

    // Sizes and times far apart must not wrap around in the comparison.
    const KSFileItemList list = {item("old", 1, 10, 1000),         item("file10", 1, 1, 5000000000ll),
                                 item("file2", 1, 1ll << 40, 3000), item("dir", 2, 0, 10), KSFileItem::backItem()};
    EXPECT_EQ((std::vector<std::string>{"back", "dir", "file2", "file10", "old"}),
              names(KSFileItem::sortItem(list, 0)));
    EXPECT_EQ((std::vector<std::string>{"back", "dir", "file10", "file2", "old"}),
              names(KSFileItem::sortItem(list, 1)));
    EXPECT_EQ((std::vector<std::string>{"back", "old", "file2", "file10", "dir"}),
              names(KSFileItem::sortItem(list, 0x401)));
    EXPECT_EQ((std::vector<std::string>{"back", "dir", "file2", "old", "file10"}),
              names(KSFileItem::sortItem(list, 2)));
}

TEST_F(Files, PlaylistsAndLinksRoundTrip) {
    const KSFileItemList list = {item("a b.mkv", 1, 123456789012ll), item("sub", 2)};
    ASSERT_TRUE(KSFileItem::saveFileItemArrayToPlayListURL("file:///list.__PLAYLIST", nullptr, list));
    auto back = KSFileItem::loadFileItemFromPlayListURL("file:///list.__PLAYLIST");
    ASSERT_TRUE(back);
    ASSERT_EQ(2u, back->size());
    EXPECT_EQ("a b.mkv", (*back)[0]->name());
    EXPECT_EQ("file:///a b.mkv", (*back)[0]->url);
    EXPECT_EQ(123456789012ll, (*back)[0]->size);
    EXPECT_EQ(2, (*back)[1]->attributes);
    ASSERT_TRUE(KSFileItem::addFileItemToPlayListURL("file:///list.__PLAYLIST", item("c", 1)));
    EXPECT_EQ(3u, KSFileItem::loadFileItemFromPlayListURL("file:///list.__PLAYLIST")->size());

    // The archive is a binary property list in the keyed-archiver layout.
    const std::string bytes = readFile(docs.path() + "/list.__PLAYLIST");
    EXPECT_EQ(0, bytes.compare(0, 8, "bplist00"));
    EXPECT_NE(std::string::npos, bytes.find("NSKeyedArchiver"));

    // "netaccount" listings read the same file.
    int32_t n = 0;
    ksn_file_item* raw = ksn_playlist_dir(nullptr, "netaccount:///list.__PLAYLIST", &n);
    ASSERT_EQ(3, n);
    EXPECT_EQ("c", raw[2].name);
    ksn_free_file_item(raw);
    // ... and so does a "netaccount" session, as the screens list one (its listing lives in a library of its own).
    ksn_session* s = ksn_create_session("netaccount:///list.__PLAYLIST");
    ksn_connect_(s, nullptr, nullptr);
    std::promise<std::vector<std::string>> listed;
    ksn_dir_(s, "netaccount:///list.__PLAYLIST", &listed, [](void* u, ksn_dir_result* r) {
        std::vector<std::string> got;
        if (r->items)
            for (const auto& i : *r->items)
                got.push_back(i->name());
        static_cast<std::promise<std::vector<std::string>>*>(u)->set_value(got);
    });
    EXPECT_EQ((std::vector<std::string>{"a b.mkv", "sub", "c"}), listed.get_future().get());
    ksn_release_session(s);
    EXPECT_EQ(0, ksn_wait_sessions_freed(5000));

    ASSERT_TRUE(KSFileItem::saveFileItemArrayToPlayListURL("file:///", new std::string("empty"), {}));
    EXPECT_EQ("", readFile(docs.path() + "/empty"));
    EXPECT_FALSE(KSFileItem::loadFileItemFromPlayListURL("file:///empty"));
    EXPECT_FALSE(KSFileItem::loadFileItemFromPlayListURL("file:///missing"));

    auto named = item("a/b", 1);
    ASSERT_TRUE(named->createSymlink("file:///"));
    auto link = KSFileItem::loadFileItemFromPlayListURL("file:///a%20b.__SYMLINK");
    ASSERT_TRUE(link);
    EXPECT_EQ("a/b", (*link)[0]->name());
}

TEST(FileItems, HostileArchivesAreRefused) {
    const std::string good = ksn_archive_items({item("x", 1)});
    ASSERT_TRUE(ksn_unarchive_items(good));
    std::string uid = good;
    // Point the first object reference past the object table (UID bytes 0x80 0xNN in the binary form).
    for (size_t i = 0; i + 1 < uid.size(); ++i)
        if (static_cast<unsigned char>(uid[i]) == 0x80 && static_cast<unsigned char>(uid[i + 1]) < 20) {
            uid[i + 1] = 0x7f;
        }
    EXPECT_FALSE(ksn_unarchive_items(uid));
    EXPECT_FALSE(ksn_unarchive_items("bplist00 not really"));
    EXPECT_FALSE(ksn_unarchive_items(std::string(100, '\xff')));
    EXPECT_FALSE(ksn_unarchive_items("<?xml version=\"1.0\"?><plist><dict><key>$archiver</key><string>NSKeyedArchiver"
                                     "</string><key>$objects</key><array><string>$null</string></array><key>$top</key>"
                                     "<dict><key>root</key><integer>0</integer></dict></dict></plist>"));
}

// ---- the FTP stream reader's URLs ----

TEST(FtpReader, UrlsAndSplitting) {
    struct Case {
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* path;
        const char* url;
    } cases[] = {
        {"h", 21, "", "", "/a.mkv", "ftp://h/a.mkv"},
        {"h", 2121, "u", "p", "/a.mkv", "ftp://u:p@h:2121/a.mkv"},
        {"h", 21, "a b", "x\xC3", "/d;e/f g.srt", "ftp://a%20b:x%C3@h/d%3Be/f%20g.srt"},
    };
    for (const Case& c : cases) {
        ftp_reader* r = init_ftp(c.host, c.port, c.user, c.password, c.path, 10, 2, 0);
        EXPECT_STREQ(c.url, r->url);
        EXPECT_EQ(1, is_valid_ftp(r));
        EXPECT_EQ(10, ks_seek_net_stream(r, 0, 0x10000));
        EXPECT_EQ(-1, seek_ftp_whence(r, 11, SEEK_SET));
        EXPECT_EQ(-1, ks_seek_net_stream(r, 0, SEEK_SET | 0x20000));
        release_ftp(r);
    }
    // A Latin-1 server: the path goes out in its bytes.
    ftp_reader* latin = init_ftp("h", 21, "", "", "/café", 10, 2, 5);
    EXPECT_STREQ("ftp://h/caf%E9", latin->url);
    release_ftp(latin);

    char host[256], path[4096];
    int port = 0;
    extract_url_scheme("ftp://example.org:2121/dir/a.srt", host, sizeof host, path, sizeof path, &port);
    EXPECT_STREQ("example.org", host);
    EXPECT_STREQ("/dir/a.srt", path);
    EXPECT_EQ(2121, port);
    extract_url_scheme("ftp://example.org/dir/a.srt", host, sizeof host, path, sizeof path, &port);
    EXPECT_STREQ("example.org", host);
    EXPECT_EQ(21, port);
    extract_url_scheme("ftp://u:p@example.org:21/x", host, sizeof host, path, sizeof path, &port);
    EXPECT_STREQ("u:p@example.org", host); // the user part stays with the host
    EXPECT_EQ(21, port);
}

} // namespace
