// The explorer dispatcher's enter/up/refresh rule, the download-folder name guard, a download's partial file, the
// WebDAV reply reader across server dialects, and the FTP listing reader.
#include "ResourceExplorer/FTPCtrl.h"
#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"
#include "WIFIView/NetDriveHandler.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace {

ex_list_callback g_noop = [](ex_handle*) {};
int g_lists = 0;

// A handle with a counting back-end and a fixed entry list.
ex_handle* fakeHandle(std::initializer_list<const char*> names) {
    ex_handle* h = ex_init(nullptr, 99, "host", "", nullptr, nullptr, 0);
    h->context->list = [](ex_handle*, ex_list_callback) { ++g_lists; };
    h->items = new ex_item[names.size()];
    for (const char* n : names)
        copy_utf8(&h->items[h->count++].name, n);
    return h;
}

const std::string kSource = "http://127.0.0.1:8080/a.bin";

TEST(Dispatcher, SelectedIndexTellsEnterUpAndRefresh) {
    ex_handle* h = fakeHandle({"a", "b", "a"});
    ex_list(h, nullptr, 0, g_noop);
    EXPECT_EQ(h->selected, EX_REFRESH) << "a fresh handle listed at its own (empty) path refreshes";
    EXPECT_STREQ(h->path, "");
    ex_list(h, "a", 0, g_noop);
    EXPECT_EQ(h->selected, 0) << "entering takes the first entry of that name";
    ex_list(h, "a/b", 0, g_noop);
    EXPECT_EQ(h->selected, 1);
    ex_list(h, "a/b", 0, g_noop);
    EXPECT_EQ(h->selected, EX_REFRESH);
    ex_list(h, "a", 0, g_noop);
    EXPECT_EQ(h->selected, -1) << "up one level";
    ex_list(h, "a/zz", 0, g_noop);
    EXPECT_EQ(h->selected, -1) << "a name not in the list";
    ex_list(h, "", 0, g_noop);
    EXPECT_EQ(h->selected, find_index(h, ""));
    ex_list_ex(h, "", 0, g_noop, 3, 1);
    EXPECT_NE(h->selected, EX_REFRESH) << "the FTP form never refreshes";
    EXPECT_EQ(h->encoding, 3);
    EXPECT_EQ(h->passive, 1);
    EXPECT_EQ(g_lists, 8);
    ex_release(h);
}

TEST(Dispatcher, UnknownKindsGiveInertHandles) {
    ex_handle* h = ex_url_download(nullptr, 6, "http://x/y", "y", "/tmp", nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->context->controller, nullptr);
    ex_release(h);
    EXPECT_DEATH(
        {
            ex_handle* d = ex_init(nullptr, 42, "", "", "", "", 0);
            ex_list(d, "", 0, g_noop);
        },
        "handle->context->list");
}

TEST(Dispatcher, RemoteNamesStayInsideTheDownloadFolder) {
    struct Case {
        std::string folder, name, want;
    } cases[] = {
        {"/d", "film.mkv", "/d/film.mkv"},
        {"/d/", "a b#%é.mkv", "/d/a b#%é.mkv"},
        {"/d", "..hidden", "/d/..hidden"},
        {"/d", "../../x", ""},
        {"/d", "/etc/passwd", ""},
        {"/d", "a/b", ""},
        {"/d", "..", ""},
        {"/d", ".", ""},
        {"/d", "", ""},
        {"/d", std::string("a\0b", 3), ""},
        {"relative", "a", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ex_safe_child_path(c.folder, c.name), c.want) << c.name;
}

std::string reply(const std::string& ns, const std::string& p, const std::string& body) {
    return "<?xml version=\"1.0\"?><" + p + "multistatus " + ns + ">" + body + "</" + p + "multistatus>";
}

std::string response(const std::string& p, const std::string& href, const std::string& props) {
    return "<" + p + "response><" + p + "href>" + href + "</" + p + "href><" + p + "propstat><" + p + "prop>" + props +
           "</" + p + "prop></" + p + "propstat></" + p + "response>";
}

TEST(PartialFile, OneJobATargetAndOnlyItsOwnBytes) {
    testsupport::TempDocuments docs;
    const std::string dir = docs.path();
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(none)");
    };
    const auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };

    ex_partial job;
    ASSERT_EQ(job.open(kSource, dir + "/a.bin"), ex_partial::Opened);
    EXPECT_EQ(job.path().rfind(dir + "/.__InternalData__/", 0), 0u) << "kept where the shares never serve it";
    ex_partial second;
    EXPECT_EQ(second.open(kSource, dir + "/a.bin"), ex_partial::Busy) << "one job a target";
    // Another server's file of the name has a partial file of its own.
    ex_partial other;
    ASSERT_EQ(other.open("http://other.example/a.bin", dir + "/a.bin"), ex_partial::Opened);
    EXPECT_NE(other.path(), job.path());
    EXPECT_EQ(other.sizeAtOpen(), 0);
    other.close();
    ::unlink(other.path().c_str());
    ASSERT_EQ(::write(job.fd(), "remote", 6), 6);
    write(dir + "/a.bin", "the user's");
    write(dir + "/a.bin.downloading", "a peer's");
    EXPECT_EQ(job.store(), dir + "/a (1).bin");
    EXPECT_EQ(read(dir + "/a (1).bin"), "remote");
    EXPECT_EQ(read(dir + "/a.bin"), "the user's");
    EXPECT_EQ(read(job.path()), "(none)");

    // A name no file can take fails at once; a name near the limit has a partial file of its own.
    EXPECT_EQ(second.open(kSource, dir + "/" + std::string(256, 'n')), ex_partial::Failed);
    ASSERT_EQ(second.open(kSource, dir + "/" + std::string(255, 'n')), ex_partial::Opened);
    second.close();

    // A partial file left beside its target by an earlier version is never taken over, whatever it carries: a peer
    // may have written it through the shares.
    write(dir + "/b.bin.downloading", "0123");
    if (::setxattr((dir + "/b.bin.downloading").c_str(), "user.kestrel.validator", "v", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    ex_partial b;
    ASSERT_EQ(b.open(kSource, dir + "/b.bin"), ex_partial::Opened);
    EXPECT_EQ(b.sizeAtOpen(), 0);
    EXPECT_EQ(read(dir + "/b.bin.downloading"), "0123");
}

TEST(PartialFile, ASecondJobIsRefusedAtOnceAndARestartTakesOverWhenTheTransferLetsGo) {
    testsupport::TempDocuments docs;
    const std::string target = docs.path() + "/c.bin";
    std::vector<std::string> events;
    const auto told = [&](ex_partial& p, const char* who) {
        return [&events, &p, who](ex_partial::Result r) {
            events.push_back(std::string(who) + (r == ex_partial::Opened
                                                     ? " resumes at " + std::to_string(p.sizeAtOpen())
                                                 : r == ex_partial::Busy ? " busy"
                                                                         : " failed"));
        };
    };
    ex_partial first;
    ASSERT_EQ(first.open(kSource, target), ex_partial::Opened);
    const int transfer = first.dupForWriting(); // the running transfer's own descriptor
    ASSERT_EQ(::write(transfer, "abc", 3), 3);

    // While the first job runs, a second is told before the call returns.
    ex_partial second;
    second.openWhenFree(kSource, target, told(second, "second"));
    events.push_back("returned");

    // Stopped: the job lets go now, its transfer at its next callback on the loop. A restart meanwhile waits for
    // that without holding up the loop, then resumes what the transfer wrote.
    first.close();
    platform::dispatchMain([&] {
        events.push_back("transfer lets go");
        ::close(transfer);
    });
    ex_partial restarted;
    restarted.openWhenFree(kSource, target, told(restarted, "restart"));
    events.push_back("returned");
    ASSERT_TRUE(testsupport::runUntil([&] { return events.size() >= 5; }, 10000)) << ::testing::PrintToString(events);
    EXPECT_EQ(events, (std::vector<std::string>{"second busy", "returned", "returned", "transfer lets go",
                                                "restart resumes at 3"}));
    EXPECT_TRUE(restarted.isOpen());
}

TEST(WebDavReply, ReadsEntriesWhateverThePrefix) {
    // nginx writes "D:", Apache mod_dav "D:" with "lp1:" properties, others a default namespace or "d:".
    struct Dialect {
        std::string ns, p, lp;
    } dialects[] = {
        {"xmlns:D=\"DAV:\"", "D:", "D:"},
        {"xmlns:D=\"DAV:\" xmlns:lp1=\"DAV:\"", "D:", "lp1:"},
        {"xmlns=\"DAV:\"", "", ""},
        {"xmlns:d=\"DAV:\"", "d:", "d:"},
    };
    for (const auto& d : dialects) {
        const std::string xml =
            reply(d.ns, d.p,
                  response(d.p, "/dav/my%20folder/", "") +
                      response(d.p, "/dav/my%20folder/a%23b%25.mkv",
                               "<" + d.lp + "getcontentlength>42</" + d.lp + "getcontentlength><" + d.lp +
                                   "getcontenttype>video/x-matroska</" + d.lp + "getcontenttype><" + d.lp +
                                   "creationdate>2024-01-02T03:04:05Z</" + d.lp + "creationdate>") +
                      response(d.p, "http://host:8080/dav/my%20folder/sub/", ""));
        const auto entries =
            DVWebDAVRequest::parseListing(xml, DVWebDAVRequest::uriLengthOf("http://h/dav/my%20folder/"));
        ASSERT_EQ(entries.size(), 2u) << d.p << " / " << d.lp;
        EXPECT_EQ(entries[0].at("uri"), "/dav/my%20folder/a%23b%25.mkv");
        EXPECT_EQ(entries[0].at("href"), "a#b%.mkv");
        EXPECT_EQ(entries[0].at("contentlength"), "42");
        EXPECT_EQ(entries[0].at("creationdate"), "1704164645");
        EXPECT_EQ(entries[1].at("uri"), "/dav/my%20folder/sub/") << "absolute hrefs are cut to their path";
        EXPECT_EQ(entries[1].count("contentlength"), 0u);
    }
}

TEST(WebDavReply, ADateThatDoesNotParseIsLoggedAndLeftOut) {
    const std::string xml =
        reply("xmlns:D=\"DAV:\"", "D:", response("D:", "/dav/a.mkv", "<D:creationdate>yesterday</D:creationdate>"));
    testing::internal::CaptureStderr();
    const auto entries = DVWebDAVRequest::parseListing(xml, DVWebDAVRequest::uriLengthOf("http://h/dav/"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].count("creationdate"), 0u);
    EXPECT_NE(err.find("Could not parse yesterday\nCould not parse date string 'yesterday' for 'creationdate'\n"),
              std::string::npos)
        << err;
}

TEST(WebDavReply, HostileRepliesGiveNothingHarmful) {
    const size_t len = DVWebDAVRequest::uriLengthOf("http://h/dav/");
    EXPECT_TRUE(DVWebDAVRequest::parseListing("", len).empty());
    EXPECT_TRUE(DVWebDAVRequest::parseListing("<html><body>500 Internal Server Error</body></html>", len).empty());
    // An entity declaration (expansion bombs) stops the reader before any entry.
    const std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">]>" +
                            reply("xmlns:D=\"DAV:\"", "D:", response("D:", "/dav/&a;", ""));
    EXPECT_TRUE(DVWebDAVRequest::parseListing(dtd, len).empty());
    // Truncated mid-way: the complete entries before the cut survive.
    const std::string full =
        reply("xmlns:D=\"DAV:\"", "D:", response("D:", "/dav/a", "") + response("D:", "/dav/b", ""));
    EXPECT_EQ(DVWebDAVRequest::parseListing(full.substr(0, full.size() - 40), len).size(), 1u);
    // Over the size cap: nothing.
    std::string big = reply("xmlns:D=\"DAV:\"", "D:", std::string(17 << 20, ' '));
    EXPECT_TRUE(DVWebDAVRequest::parseListing(big, len).empty());
}

TEST(FtpListing, LinesBecomeEntries) {
    const std::string text = "drwxr-xr-x 2 u g 4096 Jan  2 2024 a folder\r\n"
                             "-rw-r--r-- 1 u g 1234 Jan  2 2024 name #%é.mkv\r\n"
                             "lrwxrwxrwx 1 u g 7 Jan  2 2024 link -> target\r\n"
                             "total 12\r\n"
                             "garbage";
    const auto e = ftp_parse_listing(text);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].name, "a folder");
    EXPECT_EQ(e[0].type, EX_ITEM_FOLDER);
    EXPECT_EQ(e[1].name, "name #%é.mkv");
    EXPECT_EQ(e[1].type, EX_ITEM_FILE);
    EXPECT_EQ(e[1].size, 1234);
    EXPECT_GT(e[1].date, 0);
    EXPECT_EQ(e[2].name, "link");
    EXPECT_EQ(e[2].type, EX_ITEM_FOLDER) << "a link may be entered";
}

TEST(FtpListing, ReadInChunksConvertedAndCapped) {
    // Latin-1 names (encoding of the server) arrive split across chunks and come out as UTF-8.
    const std::string text = "-rw-r--r-- 1 u g 5 Jan  2 2024 caf\xe9.mkv\r\ndrwxr-xr-x 2 u g 0 Jan  2 2024 d\xfcr";
    for (size_t chunk : {size_t(1), size_t(5), text.size()}) {
        FtpListingReader reader("ISO-8859-1");
        for (size_t at = 0; at < text.size(); at += chunk)
            reader.feed(text.data() + at, std::min(chunk, text.size() - at));
        reader.finish();
        const auto e = reader.take();
        ASSERT_EQ(e.size(), 2u) << chunk;
        EXPECT_EQ(e[0].name, "café.mkv");
        EXPECT_EQ(e[1].name, "dür") << "the last line without a line end counts";
        EXPECT_EQ(e[1].type, EX_ITEM_FOLDER);
    }
    std::string many;
    for (int i = 0; i <= FTP_MAX_LISTING_ENTRIES; ++i)
        many += "-rw-r--r-- 1 u g 1 Jan  2 2024 f" + std::to_string(i) + "\n";
    EXPECT_EQ(ftp_parse_listing(many).size(), static_cast<size_t>(FTP_MAX_LISTING_ENTRIES));
}

TEST(FtpUrl, SmartUrl) {
    EXPECT_EQ(FTPCtrl::smartURLForString("ftp://h:21/a b;c#/"), "ftp://h:21/a%20b%3Bc%23/");
    EXPECT_EQ(FTPCtrl::smartURLForString("http://h/x"), "");
    EXPECT_EQ(FTPCtrl::smartURLForString("ftp:/h/x"), "ftp://h/x");
    EXPECT_EQ(FTPCtrl::smartURLForString("h/x"), "ftp://h/x");
    EXPECT_EQ(FTPCtrl::smartURLForString("ftp://h/é", "ISO-8859-1"), "ftp://h/%E9");
}

} // namespace

namespace {

// Opening from the connection form: where host, port, credentials and the first folder come from. Port 1 on
// loopback refuses at once, so the listings these start end without a server.
TEST(BrowsingHandle, FormAddressesGiveHostPortUserAndFolder) {
    struct Case {
        int kind;
        QString address;
        int port;
        QString user, password, tag;
        QString wantBase;
        int wantPort;
        QString wantUser, wantPassword, wantPath;
    } cases[] = {
        {0, "ftp://bob:secret@127.0.0.1:1/pub/films", 21, "", "", "", "127.0.0.1", 1, "bob", "secret", "pub/films"},
        {0, "ftp://bob:secret@127.0.0.1:1/pub/films", 21, "ann", "pw", "", "127.0.0.1", 1, "ann", "pw", "pub/films"},
        {0, "127.0.0.1", 1, "", "", "", "127.0.0.1", 1, "anonymous", "", ""},
        {0, "ftp://bob:se:cr:et@127.0.0.1:1/pub", 21, "", "", "", "127.0.0.1", 1, "bob", "se:cr:et", "pub"},
        {0, "a@b@127.0.0.1", 1, "", "", "", "127.0.0.1", 1, "anonymous", "", ""},
        {1, "https://127.0.0.1:1/dav", 80, "", "", "files", "https://127.0.0.1", 1, "", "", "dav/files"},
        {1, "127.0.0.1", 1, "", "", "files", "127.0.0.1", 1, "", "", "files"},
        {1, "127.0.0.1", 1, "", "", "", "127.0.0.1", 1, "", "", ""},
        {1, "http://127.0.0.1:1/x", 443, "", "", "", "127.0.0.1", 443, "", "", "x"},
    };
    for (const auto& c : cases) {
        NetDriveHandler n;
        NetDriveClientForm form;
        form.clientType = c.kind;
        form.address = c.address;
        form.port = c.port;
        form.user = c.user;
        form.password = c.password;
        form.prefix = c.tag;
        n.startFromClientView(form);
        EXPECT_EQ(n.getBase(), c.wantBase) << c.address.toStdString();
        EXPECT_EQ(n.getPort(), c.wantPort) << c.address.toStdString();
        EXPECT_EQ(n.getUser(), c.wantUser) << c.address.toStdString();
        EXPECT_EQ(n.getPassword(), c.wantPassword) << c.address.toStdString();
        EXPECT_EQ(n.getCurrent(), c.wantPath) << c.address.toStdString();
        EXPECT_EQ(n.prefix(), c.wantPath);
        EXPECT_EQ(n.getType(), c.kind == 0 ? "FTP" : "WEBDAV");
    }
    NetDriveHandler idle;
    NetDriveClientForm empty;
    idle.startFromClientView(empty);
    EXPECT_TRUE(idle.getType().isNull());
    EXPECT_EQ(idle.getPort(), 0);
    idle.start("SOMETHING");
    EXPECT_EQ(idle.getType(), "DLNA");
    EXPECT_TRUE(idle.isDLNA());
}

TEST(BrowsingHandle, EntriesLeaveOutDotNamesButNotServers) {
    NetDriveHandler n;
    n.start("DLNA");
    ex_handle* h = n.handle();
    h->items = new ex_item[4];
    const struct {
        const char* name;
        int32_t type;
        const char* url;
    } items[] = {{".hidden", 1, nullptr}, {".server", 10, nullptr}, {"a b", 2, nullptr}, {"f", 1, "http://x/f"}};
    for (const auto& it : items) {
        ex_item& e = h->items[h->count++];
        copy_utf8(&e.name, it.name);
        copy_utf8(&e.url, it.url);
        e.type = it.type;
        e.date = it.type == 1 ? 1700000000 : 0;
    }
    const QVariantList entries = n.buildEntries();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].toMap()["name"], ".server");
    EXPECT_EQ(entries[0].toMap()["type"], "NSFileTypeDirectory");
    EXPECT_EQ(entries[1].toMap()["type"], "NSFileTypeDirectory");
    EXPECT_FALSE(entries[1].toMap().contains("NSFileCreationDate"));
    EXPECT_EQ(entries[2].toMap()["type"], "NSFileTypeRegular");
    EXPECT_TRUE(entries[2].toMap().contains("NSFileCreationDate"));
    EXPECT_EQ(n.getUTI("f"), "http://x/f");
    EXPECT_EQ(n.getUTI("a%20b"), QString()) << "found, but without a URL";
    EXPECT_TRUE(n.getUTI("nothing").isNull());
}

} // namespace
