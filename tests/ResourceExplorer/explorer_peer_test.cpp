// The FTP and WebDAV explorers and the download runner against real servers: vsftpd, nginx WebDAV (plain, basic
// auth, TLS), Apache's mod_dav, a server that ignores Range and one that cuts every body.
// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"
#include "WIFIView/Downloader.h"
#include "WIFIView/HubRules.h"
#include "WIFIView/NetDriveHandler.h"
#include "platform/foundation/Bundle.h"
#include "support/FuseMount.h"
#include "support/Partials.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>

namespace {

testsupport::PeerServers* g_peers = nullptr;

class Peers : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0) return;
        g_peers = new testsupport::PeerServers({"vsftpd", "nginx", "plainhttp", "cuthttp", "apache"});
    }
    void TearDown() override {
        delete g_peers;
        g_peers = nullptr;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Peers);

// A status text as the handle sends it: the localized text of its key.
std::string status(const char* key) {
    return platform::localized(QString::fromLatin1(key)).toStdString();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0666);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> folderNames(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') out.insert(e->d_name);
    if (d) closedir(d);
    return out;
}

const std::string& payload() {
    static const std::string bytes = [] {
        std::mt19937 rng(19);
        std::string s(3 << 19, '\0'); // past the cutting server's 1 MiB
        for (auto& c : s)
            c = static_cast<char>(rng());
        return s;
    }();
    return bytes;
}

// ---- listing through a handle ----
int g_listed = 0;
std::vector<std::string> g_status;

struct Listing {
    std::set<std::string> names;
    std::map<std::string, ex_item> items; // name and type only are kept valid (pointers cleared)
};

Listing listOf(ex_handle* h) {
    Listing l;
    for (int i = 0; i < h->count; ++i) {
        ex_item it = h->items[i];
        l.names.insert(it.name);
        it.name = it.url = it.id = nullptr;
        l.items[h->items[i].name] = it;
    }
    return l;
}

bool listAndWait(ex_handle* h, const char* path, bool ftp, int32_t encoding = 0) {
    g_listed = 0;
    g_status.clear();
    ex_update_status(h, [](ex_handle*, const char* text) { g_status.push_back(text); });
    const auto cb = [](ex_handle*) { ++g_listed; };
    if (ftp)
        ex_list_ex(h, path, 0, cb, encoding, 2);
    else
        ex_list(h, path, 0, cb);
    return testsupport::runUntil([] { return g_listed > 0; }, 20000);
}

class Explorer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!g_peers || !g_peers->ok()) return;
        const std::string data = g_peers->data();
        mkdir((data + "/names").c_str(), 0777);
        for (const char* n : {"a b.bin", "x#y.bin", "p%q;r.bin", "été 漢字.bin", "sub folder"}) {
            if (std::string(n) == "sub folder")
                mkdir((data + "/names/" + n).c_str(), 0777);
            else
                writeFile(data + "/names/" + n, "12345");
        }
        mkdir((data + "/many").c_str(), 0777);
        for (int i = 0; i < 2000; ++i)
            writeFile(data + "/many/item " + std::to_string(i) + ".txt", "");
        mkdir((data + "/one").c_str(), 0777);
        writeFile(data + "/one/only.txt", "x");
        mkdir((data + "/latin").c_str(), 0777);
        writeFile(data + "/latin/caf\xe9.txt", "x"); // a name in ISO-8859-1 bytes
        writeFile(data + "/big.bin", payload());
        ksn_set_ca_file(g_peers->ca());
    }
    void SetUp() override {
        if (!g_peers) GTEST_SKIP() << "the peers need root";
        ASSERT_TRUE(g_peers->ok());
        dest = tmp.root();
    }
    ex_handle* ftp() {
        return ex_init(nullptr, EX_FTP, "127.0.0.1", "", g_peers->user().c_str(), g_peers->password().c_str(),
                       static_cast<uint32_t>(g_peers->port("vsftpd")));
    }
    ex_handle* dav(const char* kind = "nginx", bool auth = false, const char* address = "127.0.0.1") {
        return ex_init(nullptr, EX_WEBDAV, address, "", auth ? g_peers->user().c_str() : nullptr,
                       auth ? g_peers->password().c_str() : nullptr, static_cast<uint32_t>(g_peers->port(kind)));
    }
    testsupport::TempDocuments tmp;
    std::string dest;
};

TEST_F(Explorer, FtpListingsAgreeWithTheServer) {
    ex_handle* h = ftp();
    for (const char* folder : {"names", "many", "one"}) {
        ASSERT_TRUE(listAndWait(h, folder, true)) << folder;
        const Listing l = listOf(h);
        EXPECT_EQ(l.names, folderNames(g_peers->data() + "/" + folder)) << folder;
    }
    ASSERT_TRUE(listAndWait(h, "names", true));
    const Listing l = listOf(h);
    EXPECT_EQ(l.items.at("sub folder").type, EX_ITEM_FOLDER);
    EXPECT_EQ(l.items.at("a b.bin").type, EX_ITEM_FILE);
    EXPECT_EQ(l.items.at("a b.bin").size, 5);
    EXPECT_NE(std::find(g_status.begin(), g_status.end(), status("Openedconnection")), g_status.end());
    // A server that names files in ISO-8859-1, read with that encoding index.
    ASSERT_TRUE(listAndWait(h, "latin", true, 5));
    EXPECT_EQ(listOf(h).names, std::set<std::string>{"café.txt"});
    ex_release(h);

    ex_handle* bad =
        ex_init(nullptr, EX_FTP, "127.0.0.1", "", "nobody", "wrong", static_cast<uint32_t>(g_peers->port("vsftpd")));
    g_listed = 0;
    g_status.clear();
    ex_update_status(bad, [](ex_handle*, const char* text) { g_status.push_back(text); });
    ex_list_ex(
        bad, "names", 0, [](ex_handle*) { ++g_listed; }, 0, 2);
    ASSERT_TRUE(
        testsupport::runUntil([] { return !g_status.empty() && g_status.back() == status("Streamopenerror"); }, 20000));
    EXPECT_EQ(g_listed, 0) << "a refused login replaces no entries";
    ex_release(bad);
}

TEST_F(Explorer, DavListingsAgreeWithTheServer) {
    ex_handle* h = dav();
    for (const char* folder : {"names", "many", "one"}) {
        ASSERT_TRUE(listAndWait(h, folder, false)) << folder;
        EXPECT_EQ(listOf(h).names, folderNames(g_peers->data() + "/" + folder)) << folder;
    }
    ASSERT_TRUE(listAndWait(h, "names", false));
    const Listing l = listOf(h);
    EXPECT_EQ(l.items.at("sub folder").type, EX_ITEM_FOLDER);
    EXPECT_EQ(l.items.at("x#y.bin").type, EX_ITEM_FILE);
    EXPECT_EQ(l.items.at("x#y.bin").size, 5);
    ex_release(h);

    // Basic auth below /auth, and TLS checked against the test CA.
    ex_handle* a = dav("nginx", true);
    ASSERT_TRUE(listAndWait(a, "auth/names", false));
    EXPECT_EQ(listOf(a).names, folderNames(g_peers->data() + "/names"));
    ex_release(a);
    ex_handle* s = dav("nginx_tls", true, "https://127.0.0.1");
    EXPECT_EQ(s->https, 1u);
    EXPECT_STREQ(s->address, "127.0.0.1");
    ASSERT_TRUE(listAndWait(s, "names", false));
    EXPECT_EQ(listOf(s).names, folderNames(g_peers->data() + "/names"));

    // Without the CA the certificate is refused; a wrong password is an error status.
    ksn_set_ca_file("/dev/null");
    g_status.clear();
    ex_list(s, "one", 0, [](ex_handle*) { ++g_listed; });
    EXPECT_TRUE(testsupport::runUntil(
        [] { return std::count(g_status.begin(), g_status.end(), status("Networkreaderror")) > 0; }, 20000));
    ksn_set_ca_file(g_peers->ca());
    ex_release(s);
    ex_handle* w =
        ex_init(nullptr, EX_WEBDAV, "127.0.0.1", "", "ksnpeer", "wrong", static_cast<uint32_t>(g_peers->port("nginx")));
    // A refused login is a failed listing: the read error, and no (empty) list. The failure is the request's last
    // report: a list would have come before it.
    static bool failed;
    failed = false;
    g_listed = 0;
    g_status.clear();
    ex_update_status(w, [](ex_handle*, const char* text) { g_status.push_back(text); });
    ex_update_fail(w, [](ex_handle*) { failed = true; });
    ex_list(w, "auth/names", 0, [](ex_handle*) { ++g_listed; });
    EXPECT_TRUE(testsupport::runUntil([] { return failed || g_listed > 0; }, 20000));
    EXPECT_GT(std::count(g_status.begin(), g_status.end(), status("Networkreaderror")), 0);
    EXPECT_EQ(g_listed, 0);
    EXPECT_EQ(w->count, 0);
    ex_release(w);
}

// ---- the download runner ----
class Recorder : public DownloaderDelegate {
public:
    void downloadUpdate_downloadedSize(QVariantMap&, int64_t bytes) override { progress.push_back(bytes); }
    void downloadComplete(QVariantMap&) override { ++completed; }
    std::vector<int64_t> progress;
    int completed = 0;
};

std::shared_ptr<QVariantMap> job(std::initializer_list<std::pair<const char*, QVariant>> kv) {
    auto m = std::make_shared<QVariantMap>();
    for (const auto& [k, v] : kv)
        (*m)[QString::fromLatin1(k)] = v;
    return m;
}

bool runJob(Downloader& d, Recorder& r, int64_t size, std::shared_ptr<QVariantMap> info) {
    d.delegate = &r;
    d.startWithSize(size, info);
    testsupport::runUntil([&] { return r.completed > 0 || d.isFailed(); }, 120000);
    return r.completed > 0 && !d.isFailed();
}

// Downloads big.bin from a WebDAV server over a partial file of `from` bytes that an earlier job of the same file
// left (known by the file's length): the job must continue it with a ranged GET that the server's log shows, and end
// with the whole file.
void resumeDavDownload(const std::string& dest, const char* kind, size_t from) {
    const std::string want = payload();
    const std::string partial =
        partialOf(g_peers->base(std::string(kind) == "apache" ? "apache" : "http") + "/big.bin", dest + "/big.bin");
    writeFile(partial, want.substr(0, from));
    if (!keepPartialRecord(partial, ex_length_record(static_cast<int64_t>(want.size()))))
        GTEST_SKIP() << "no user attributes here";
    Downloader d;
    Recorder r;
    auto info = job({{"type", "WEBDAV"},
                     {"address", "127.0.0.1"},
                     {"port", g_peers->port(kind)},
                     {"current", ""},
                     {"name", "big.bin"},
                     {"download_folder", QString::fromStdString(dest)}});
    ASSERT_TRUE(runJob(d, r, static_cast<int64_t>(want.size()), info)) << kind;
    EXPECT_EQ(readFile(dest + "/big.bin"), want) << kind;
    const std::string range = "\"bytes=" + std::to_string(from) + "-\" 206";
    EXPECT_NE(readFile(g_peers->dir() + "/" + kind + ".access.log").find(range), std::string::npos) << kind;
}

TEST_F(Explorer, ApacheDavListsAndResumesLikeNginx) {
    // mod_dav answers with its own namespace prefixes (lp1:, lp2:) and percent-encoded hrefs.
    ex_handle* h = dav("apache");
    for (const char* folder : {"names", "many", "one"}) {
        ASSERT_TRUE(listAndWait(h, folder, false)) << folder;
        EXPECT_EQ(listOf(h).names, folderNames(g_peers->data() + "/" + folder)) << folder;
    }
    ASSERT_TRUE(listAndWait(h, "names", false));
    const Listing l = listOf(h);
    EXPECT_EQ(l.items.at("sub folder").type, EX_ITEM_FOLDER);
    EXPECT_EQ(l.items.at("p%q;r.bin").type, EX_ITEM_FILE);
    EXPECT_EQ(l.items.at("été 漢字.bin").size, 5);
    ex_release(h);

    resumeDavDownload(dest, "apache", 200001);
}

TEST_F(Explorer, FtpAndDavJobsDownloadAndResume) {
    const std::string want = payload();
    const auto ftpJob = [&] {
        return job({{"type", "FTP"},
                    {"address", "127.0.0.1"},
                    {"port", g_peers->port("vsftpd")},
                    {"user", QString::fromStdString(g_peers->user())},
                    {"password", QString::fromStdString(g_peers->password())},
                    {"current", ""},
                    {"encoding", 0},
                    {"passive", 2},
                    {"name", "big.bin"},
                    {"download_folder", QString::fromStdString(dest)}});
    };
    {
        Downloader d;
        Recorder r;
        auto info = ftpJob();
        ASSERT_TRUE(runJob(d, r, static_cast<int64_t>(want.size()), info));
        EXPECT_EQ(readFile(dest + "/big.bin"), want);
        EXPECT_FALSE(exists(partialOf(g_peers->base("ftp") + "/big.bin", dest + "/big.bin", g_peers->user().c_str())));
        EXPECT_EQ((*info)["status"].toString(), "Downloading");
        EXPECT_EQ(d.downloaded_size(), static_cast<int64_t>(want.size()));
        unlink((dest + "/big.bin").c_str());
    }
    {
        // Resume over FTP from a partial file of 300,000 bytes, in active mode. The partial file is one the runner
        // left: a job that could not read the file yet kept the listing's size and date with it.
        const std::string big = g_peers->data() + "/big.bin";
        chmod(big.c_str(), 0600); // root's: the FTP user cannot read it
        {
            Downloader d;
            Recorder r;
            auto info = ftpJob();
            EXPECT_FALSE(runJob(d, r, static_cast<int64_t>(want.size()), info));
        }
        chmod(big.c_str(), 0644);
        std::ofstream(partialOf(g_peers->base("ftp") + "/big.bin", dest + "/big.bin", g_peers->user().c_str()),
                      std::ios::binary | std::ios::app)
            << want.substr(0, 300000);
        Downloader d;
        Recorder r;
        auto info = ftpJob();
        (*info)["passive"] = 1;
        ASSERT_TRUE(runJob(d, r, static_cast<int64_t>(want.size()), info));
        EXPECT_EQ(readFile(dest + "/big.bin"), want);
        EXPECT_NE(readFile(g_peers->dir() + "/vsftpd.xfer").find("REST 300000"), std::string::npos);
        unlink((dest + "/big.bin").c_str());
    }
    // WebDAV with a partial file: a ranged GET that continues it.
    resumeDavDownload(dest, "nginx", 123457);
}

TEST_F(Explorer, StreamingJobsNeverSpliceOrKeepBadBodies) {
    const std::string want = payload();
    const QString folder = QString::fromStdString(dest);
    const auto url = [](const char* kind, const char* path) {
        return QString::fromStdString(g_peers->base(kind) + path);
    };
    {
        // A body cut mid-way fails and keeps its partial file; the next job of the same file resumes it (the
        // server names no validator: it states the same length).
        Downloader d;
        Recorder r;
        EXPECT_FALSE(runJob(
            d, r, -1,
            job({{"type", "Streaming"}, {"download_url", url("cuthttp", "/big.bin")}, {"download_folder", folder}})));
        EXPECT_FALSE(exists(dest + "/big.bin"));
        const size_t cut = readFile(partialOf(url("cuthttp", "/big.bin").toStdString(), dest + "/big.bin")).size();
        EXPECT_GT(cut, 0u);
        EXPECT_LT(cut, want.size());
        Recorder r2;
        ASSERT_TRUE(runJob(
            d, r2, -1,
            job({{"type", "Streaming"}, {"download_url", url("cuthttp", "/big.bin")}, {"download_folder", folder}})));
        EXPECT_EQ(readFile(dest + "/big.bin"), want);
        EXPECT_EQ(d.complete_size(), static_cast<int64_t>(want.size())) << "the size it got";
        EXPECT_FALSE(r2.progress.empty());
        unlink((dest + "/big.bin").c_str());
    }
    {
        // A server that ignores Range: the partial file starts over.
        const std::string partial = partialOf(url("plainhttp", "/big.bin").toStdString(), dest + "/big.bin");
        writeFile(partial, std::string(5000, 'z'));
        keepPartialRecord(partial, ex_length_record(static_cast<int64_t>(want.size())));
        Downloader d;
        Recorder r;
        ASSERT_TRUE(runJob(
            d, r, -1,
            job({{"type", "Streaming"}, {"download_url", url("plainhttp", "/big.bin")}, {"download_folder", folder}})));
        EXPECT_EQ(readFile(dest + "/big.bin"), want);
    }
    {
        // An error page never lands in a file, nor completes one.
        Downloader d;
        Recorder r;
        EXPECT_FALSE(runJob(
            d, r, -1,
            job({{"type", "Streaming"}, {"download_url", url("http", "/missing.bin")}, {"download_folder", folder}})));
        EXPECT_FALSE(exists(dest + "/missing.bin"));
        EXPECT_EQ(readFile(partialOf(url("http", "/missing.bin").toStdString(), dest + "/missing.bin")), "");
    }
    {
        // A hostile name never leaves the folder.
        mkdir((dest + "/in").c_str(), 0777);
        Downloader d;
        Recorder r;
        EXPECT_FALSE(runJob(d, r, 10,
                            job({{"type", "DLNA"},
                                 {"download_url", url("http", "/big.bin")},
                                 {"name", "../escape.bin"},
                                 {"download_folder", folder + "/in"}})));
        EXPECT_FALSE(exists(dest + "/escape.bin"));
        EXPECT_FALSE(exists(partialOf(url("http", "/big.bin").toStdString(), dest + "/escape.bin")));
    }
}

// A request that is no download hands its delegate every byte of the reply as it arrives, in order, and the
// pieces together are the body it keeps: a file and a folder listing from nginx.
TEST_F(Explorer, DavRequestsHandTheirDelegateTheBytesReceived) {
    struct Chunks : DVWebDAVRequestDelegate {
        std::vector<std::string> chunks;
        bool done = false;
        void request_didReceiveData(DVWebDAVRequest*, const std::string& chunk) override { chunks.push_back(chunk); }
        void requestDidGet(DVWebDAVRequest*) override { done = true; }
        void requestDidFetchDirectoryListing(DVWebDAVRequest*) override { done = true; }
        void request_didFailWithError(DVWebDAVRequest*, const std::string&) override { done = true; }
    };
    for (bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "PROPFIND /names/" : "GET /big.bin");
        Chunks rec;
        auto r = DVWebDAVRequest::requestToURL(g_peers->base("http") + (listing ? "/names/" : "/big.bin"), &rec);
        if (listing)
            r->fetchDirectoryListing();
        else
            r->get();
        ASSERT_TRUE(testsupport::runUntil([&] { return rec.done; }, 20000));
        ASSERT_EQ(r->responseStatusCode(), listing ? 207 : 200);
        ASSERT_FALSE(rec.chunks.empty());
        std::string joined;
        for (const std::string& c : rec.chunks) {
            EXPECT_FALSE(c.empty());
            joined += c;
        }
        EXPECT_EQ(joined, r->responseString());
        if (!listing) {
            EXPECT_EQ(joined == payload(), true) << joined.size() << " bytes of " << payload().size();
        }
    }
}

TEST_F(Explorer, StoppingAJobEndsItWithoutReports) {
    const QString folder = QString::fromStdString(dest);
    Downloader d;
    Recorder r;
    d.delegate = &r;
    d.startWithSize(-1, job({{"type", "Streaming"},
                             {"download_url", QString::fromStdString(g_peers->base("http") + "/big.bin")},
                             {"download_folder", folder}}));
    d.stop();
    EXPECT_TRUE(d.getIsIdle());
    testsupport::runUntil([] { return false; }, 1500);
    EXPECT_EQ(r.completed, 0);
    EXPECT_TRUE(r.progress.empty());
    EXPECT_FALSE(exists(dest + "/big.bin"));

    // A new start releases the running job first; a runner deleted mid-job is never called.
    auto* gone = new Downloader;
    gone->delegate = &r;
    gone->startWithSize(-1, job({{"type", "Streaming"},
                                 {"download_url", QString::fromStdString(g_peers->base("http") + "/big.bin")},
                                 {"download_folder", folder}}));
    delete gone;
    testsupport::runUntil([] { return false; }, 1500);
    EXPECT_EQ(r.completed, 0);
}

// A queue of twenty jobs driven the way the Download Center drives the runner: one at a time, the next started
// when the last completes, in queue order.
TEST_F(Explorer, QueuedJobsRunOneAtATimeInOrder) {
    class Chain : public DownloaderDelegate {
    public:
        void downloadComplete(QVariantMap& job) override {
            order.push_back(job["name"].toString().toStdString());
            EXPECT_EQ(runner->status(), 0);
            if (next < jobs.size()) runner->startWithSize(jobs[next].second, jobs[next].first), ++next;
        }
        Downloader* runner = nullptr;
        std::vector<std::pair<std::shared_ptr<QVariantMap>, int64_t>> jobs;
        size_t next = 0;
        std::vector<std::string> order;
    } chain;
    mkdir((g_peers->data() + "/queue").c_str(), 0777);
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "job " + std::to_string(i) + ".bin";
        writeFile(g_peers->data() + "/queue/" + name, std::string(1000 + i, 'a' + i % 26));
        want.push_back(name);
        const bool ftp = i % 2 == 0;
        chain.jobs.push_back({job({{"type", ftp ? "FTP" : "WEBDAV"},
                                   {"address", "127.0.0.1"},
                                   {"port", g_peers->port(ftp ? "vsftpd" : "nginx")},
                                   {"user", QString::fromStdString(g_peers->user())},
                                   {"password", QString::fromStdString(g_peers->password())},
                                   {"current", ftp ? "queue" : "auth/queue"},
                                   {"encoding", 0},
                                   {"passive", 2},
                                   {"name", QString::fromStdString(name)},
                                   {"download_folder", QString::fromStdString(dest)}}),
                              1000 + i});
    }
    Downloader d;
    d.delegate = &chain;
    chain.runner = &d;
    chain.next = 1;
    d.startWithSize(chain.jobs[0].second, chain.jobs[0].first);
    ASSERT_TRUE(testsupport::runUntil([&] { return chain.order.size() == 20 || d.isFailed(); }, 60000));
    EXPECT_EQ(chain.order, want);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(readFile(dest + "/" + want[i]).size(), 1000u + i);
}

// Opt-in (KESTREL_BIG_DOWNLOADS=1): a file past 2 GiB, sparse on the server, through the WebDAV runner.
TEST_F(Explorer, DownloadPastTwoGigabytes) {
    if (!std::getenv("KESTREL_BIG_DOWNLOADS")) GTEST_SKIP() << "set KESTREL_BIG_DOWNLOADS=1 to run";
    const std::string src = g_peers->data() + "/huge.bin";
    const int64_t size = (int64_t(1) << 31) + 12345;
    writeFile(src, "head");
    ASSERT_EQ(truncate(src.c_str(), size - 4), 0);
    { std::ofstream(src, std::ios::binary | std::ios::app) << "tail"; }
    Downloader d;
    Recorder r;
    ASSERT_TRUE(runJob(d, r, size,
                       job({{"type", "WEBDAV"},
                            {"address", "127.0.0.1"},
                            {"port", g_peers->port("nginx")},
                            {"current", ""},
                            {"name", "huge.bin"},
                            {"download_folder", QString::fromStdString(dest)}})))
        << "or it took longer than the wait";
    std::string a, b;
    testsupport::runCommand("sha256sum < '" + src + "'", &a);
    testsupport::runCommand("sha256sum < '" + dest + "/huge.bin'", &b);
    EXPECT_EQ(a, b);
    unlink(src.c_str());
}

class ListRecorder : public NetDriveHandlerDelegate {
public:
    void updateListFromHandler(const QVariantList& entries) override { lists.push_back(entries); }
    void updateStatus(const QString& text) override { statuses.push_back(text); }
    std::vector<QVariantList> lists;
    std::vector<QString> statuses;
};

TEST_F(Explorer, BrowsingHandleDeliversListsOnTheMainThread) {
    writeFile(g_peers->data() + "/names/.dotfile", "x");
    for (int kind : {0, 1}) {
        ListRecorder rec;
        NetDriveHandler n;
        n.delegate = &rec;
        NetDriveClientForm form;
        form.clientType = kind;
        form.address = kind == 0 ? "ftp://127.0.0.1/names" : "https://127.0.0.1/names";
        form.port = g_peers->port(kind == 0 ? "vsftpd" : "nginx_tls");
        form.user = QString::fromStdString(g_peers->user());
        form.password = QString::fromStdString(g_peers->password());
        n.startFromClientView(form);
        ASSERT_TRUE(testsupport::runUntil([&] { return !rec.lists.empty(); }, 20000)) << kind;
        std::set<std::string> names;
        for (const auto& e : rec.lists[0])
            names.insert(e.toMap()["name"].toString().toStdString());
        EXPECT_EQ(names, folderNames(g_peers->data() + "/names")) << "dot names are left out";
        n.navigate("names/sub folder");
        ASSERT_TRUE(testsupport::runUntil([&] { return rec.lists.size() == 2; }, 20000));
        EXPECT_TRUE(rec.lists[1].isEmpty());
        EXPECT_FALSE(rec.statuses.empty());
    }
    // A handler that goes away while its listing runs is never called.
    ListRecorder rec;
    auto* n = new NetDriveHandler;
    n->delegate = &rec;
    NetDriveClientForm form;
    form.clientType = 1;
    form.address = "127.0.0.1";
    form.port = g_peers->port("nginx");
    form.prefix = "many";
    n->startFromClientView(form);
    delete n;
    testsupport::runUntil([] { return false; }, 1000);
    EXPECT_TRUE(rec.lists.empty());
    unlink((g_peers->data() + "/names/.dotfile").c_str());
}

std::string pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

bool hasStatus(const ListRecorder& rec, const char* key) {
    return std::find(rec.statuses.begin(), rec.statuses.end(), QString::fromStdString(status(key))) !=
           rec.statuses.end();
}

// A folder that cannot be listed (WebDAV: PROPFIND answers 503; FTP: the user may not enter it) leaves the list of its
// parent on screen, and the handle stays there too: a download of an entry on screen fetches the parent's file and a
// play names the parent's folder. A request dropped while a listing runs leaves the handle at the folder being read.
TEST_F(Explorer, AFailedListingLeavesTheHandleAtTheFolderOnScreen) {
    const std::string root = g_peers->data() + "/flaky";
    const std::string parentBytes = pattern(70000, 1), lockedBytes = pattern(70000, 2);
    for (const char* d : {"", "/parent", "/parent/other", "/parent/locked"}) {
        mkdir((root + d).c_str(), 0777);
        chmod((root + d).c_str(), 0777);
    }
    writeFile(root + "/parent/a.bin", parentBytes);
    writeFile(root + "/parent/locked/a.bin", lockedBytes);
    writeFile(root + "/parent/other/b.bin", "b");
    chmod((root + "/parent/locked").c_str(), 0700); // the FTP user may not enter it; nginx (root) still reads it
    const std::string marker = g_peers->dir() + "/flaky-503";

    struct Row {
        const char* name;
        int clientType;
        const char* failure; // the status the failed listing shows
    };
    for (const Row& row : {Row{"FTP", 0, "Streamopenerror"}, Row{"WebDAV", 1, "Networkreaderror"}}) {
        SCOPED_TRACE(row.name);
        const std::string folder = dest + "/" + row.name;
        mkdir(folder.c_str(), 0777);
        ListRecorder rec;
        auto n = std::make_shared<NetDriveHandler>();
        n->delegate = &rec;
        NetDriveClientForm form;
        form.clientType = row.clientType;
        form.address = row.clientType == 0 ? "ftp://127.0.0.1/flaky/parent" : "127.0.0.1";
        form.prefix = "flaky/parent";
        form.port = g_peers->port(row.clientType == 0 ? "vsftpd" : "nginx");
        if (row.clientType == 0) {
            form.user = QString::fromStdString(g_peers->user());
            form.password = QString::fromStdString(g_peers->password());
        }
        n->startFromClientView(form);
        ASSERT_TRUE(testsupport::runUntil([&] { return rec.lists.size() == 1; }, 20000));
        ASSERT_EQ(n->getCurrent().toStdString(), "flaky/parent");

        std::ofstream(marker) << "503";
        n->navigate("flaky/parent/locked");
        ASSERT_TRUE(testsupport::runUntil([&] { return hasStatus(rec, row.failure); }, 20000));
        unlink(marker.c_str()); // the folder could be listed now: nothing may have read it meanwhile
        EXPECT_EQ(rec.lists.size(), 1u) << "the parent's entries stay on screen";
        EXPECT_EQ(n->getCurrent().toStdString(), "flaky/parent");
        const hub::HandleFacts facts = hub::factsOf(n.get());
        EXPECT_TRUE(hub::playPath(facts).endsWith(":" + QString::number(form.port) + "/flaky/parent/"))
            << hub::playPath(facts).toStdString();

        // The download the screen makes of "a.bin" from the list it shows.
        QVariantList picked;
        for (const QVariant& e : rec.lists[0])
            if (e.toMap()["name"].toString() == "a.bin") picked << e;
        ASSERT_EQ(picked.size(), 1);
        const QList<QVariantMap> jobs = hub::downloadElements(facts, picked, QString::fromStdString(folder));
        ASSERT_EQ(jobs.size(), 1);
        Downloader d;
        Recorder r;
        ASSERT_TRUE(runJob(d, r, jobs[0]["size"].toLongLong(), std::make_shared<QVariantMap>(jobs[0])));
        EXPECT_TRUE(readFile(folder + "/a.bin") == parentBytes) << "the parent's file, not the failed folder's";

        // A listing asked for while another runs is dropped: the handle stays at the folder being read.
        n->navigate("flaky/parent/other");
        n->navigate("flaky/parent/locked");
        ASSERT_TRUE(testsupport::runUntil([&] { return rec.lists.size() == 2; }, 20000));
        EXPECT_EQ(n->getCurrent().toStdString(), "flaky/parent/other");
        ASSERT_EQ(rec.lists[1].size(), 1);
        EXPECT_EQ(rec.lists[1][0].toMap()["name"].toString().toStdString(), "b.bin");
        EXPECT_TRUE(hub::playPath(hub::factsOf(n.get())).endsWith("/flaky/parent/other/"));
    }
}

std::shared_ptr<QVariantMap> loginJob(const char* type, const char* current, const std::string& folder) {
    const bool ftp = std::string(type) == "FTP";
    return job({{"type", type},
                {"address", "127.0.0.1"},
                {"port", g_peers->port(ftp ? "vsftpd" : "nginx")},
                {"user", QString::fromStdString(g_peers->user())},
                {"password", QString::fromStdString(g_peers->password())},
                {"current", current},
                {"encoding", 0},
                {"passive", 2},
                {"name", "video.mp4"},
                {"download_folder", QString::fromStdString(folder)}});
}

std::shared_ptr<QVariantMap> urlJob(const char* type, const char* path, const std::string& folder) {
    return job({{"type", type},
                {"name", "video.mp4"},
                {"download_url", QString::fromStdString(g_peers->base("http") + path)},
                {"download_folder", QString::fromStdString(folder)}});
}

// A finished download never replaces a file the user has: it takes the first free name beside it, on every path a
// download takes, in a Documents on a plain folder and on exFAT through FUSE, which refuses hard links (as many NFS
// and SMB shares do). A reply without content (204, or an empty 200 where the listing said the file has bytes) is a
// failed download and leaves the user's file alone.
TEST_F(Explorer, DownloadsTakeAFreeNameAndNeedABody) {
    const std::string mine = "the user's own video\n", video = pattern(90000, 3);
    for (const char* d : {"/free", "/emptied"})
        mkdir((g_peers->data() + d).c_str(), 0777);
    writeFile(g_peers->data() + "/free/video.mp4", video);
    writeFile(g_peers->data() + "/emptied/video.mp4", "");
    struct Row {
        const char* name;
        std::function<std::shared_ptr<QVariantMap>(const std::string& folder)> job;
        int64_t size; // what the listing said
        bool completes;
    };
    const Row rows[] = {
        {"FTP", [](const std::string& f) { return loginJob("FTP", "free", f); }, 90000, true},
        {"WEBDAV", [](const std::string& f) { return loginJob("WEBDAV", "free", f); }, 90000, true},
        {"Streaming", [](const std::string& f) { return urlJob("Streaming", "/free/video.mp4", f); }, -1, true},
        {"DLNA", [](const std::string& f) { return urlJob("DLNA", "/free/video.mp4", f); }, 90000, true},
        {"Streaming 204", [](const std::string& f) { return urlJob("Streaming", "/nocontent/video.mp4", f); }, -1,
         false},
        {"WEBDAV emptied", [](const std::string& f) { return loginJob("WEBDAV", "emptied", f); }, 5000, false},
        {"DLNA emptied", [](const std::string& f) { return urlJob("DLNA", "/emptied/video.mp4", f); }, 5000, false},
    };
    const auto downloadsInto = [&](const std::string& root) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string folder = root + "/" + row.name;
            mkdir(folder.c_str(), 0777);
            writeFile(folder + "/video.mp4", mine);
            const std::string partials = platform::internalDataPath() + "/downloading";
            const std::set<std::string> before = folderNames(partials);
            for (int round = 1; round <= (row.completes ? 2 : 1); ++round) {
                Downloader d;
                Recorder r;
                EXPECT_EQ(runJob(d, r, row.size, row.job(folder)), row.completes) << "round " << round;
            }
            EXPECT_EQ(readFile(folder + "/video.mp4"), mine);
            if (row.completes) {
                EXPECT_TRUE(readFile(folder + "/video (1).mp4") == video);
                EXPECT_TRUE(readFile(folder + "/video (2).mp4") == video);
                EXPECT_EQ(folderNames(folder), (std::set<std::string>{"video.mp4", "video (1).mp4", "video (2).mp4"}));
                EXPECT_EQ(folderNames(partials), before) << "no partial file stays";
            } else {
                EXPECT_FALSE(exists(folder + "/video (1).mp4"));
            }
        }
    };
    {
        SCOPED_TRACE("plain folder");
        downloadsInto(dest);
    }
    testsupport::FuseMount exfat(testsupport::FuseMount::Exfat);
    if (!exfat.skip().empty()) GTEST_SKIP() << "downloads into exFAT left out: " << exfat.skip();
    ASSERT_TRUE(exfat.error().empty()) << exfat.error();
    SCOPED_TRACE("exFAT");
    platform::setDocumentsPathForTesting(exfat.point() + "/Documents");
    downloadsInto(exfat.point());
    platform::setDocumentsPathForTesting(tmp.path());
}

// Sets a file's modification time (seconds since 1970), so a validator made of it changes.
void setTime(const std::string& path, time_t when) {
    const timeval times[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), times);
}

// A partial file continues only the file it was fetched from. Shorter: the rest is fetched. As long and of the same
// file (the reply's validator, or the listing's size and date, kept with it): complete, nothing fetched again. As
// long but of a file that changed since, or longer: started over. Over nginx (WebDAV job) and vsftpd (FTP job).
TEST_F(Explorer, APartialFileAsLongAsTheFileIsCompleteOrStartedOver) {
    const std::string remote = g_peers->data() + "/part";
    mkdir(remote.c_str(), 0777);
    const size_t size = 300000;
    const std::string first = pattern(size, 4), changed = pattern(size, 5);
    for (const char* type : {"WEBDAV", "FTP"}) {
        SCOPED_TRACE(type);
        const bool ftp = std::string(type) == "FTP";
        const std::string log = g_peers->dir() + (ftp ? "/vsftpd.xfer" : "/nginx.access.log");
        const auto partialOf = [&](const std::string& target) {
            return ::partialOf(g_peers->base(ftp ? "ftp" : "http") + "/part/video.mp4", target,
                               g_peers->user().c_str());
        };
        const auto run = [&](const std::string& folder, int64_t listedSize) {
            Downloader d;
            Recorder r;
            return runJob(d, r, listedSize, loginJob(type, "part", folder));
        };
        // A partial file the runner itself left: every byte arrived but the job failed before it was put in place
        // (WebDAV: the job expected another size; FTP: the file could not be read yet).
        const auto leavePartial = [&](const std::string& folder) {
            writeFile(remote + "/video.mp4", first);
            setTime(remote + "/video.mp4", 1700000000);
            if (ftp) {
                chmod((remote + "/video.mp4").c_str(), 0600); // root's: the FTP user cannot read it
                EXPECT_FALSE(run(folder, size));
                chmod((remote + "/video.mp4").c_str(), 0644);
                std::ofstream(partialOf(folder + "/video.mp4"), std::ios::binary | std::ios::app) << first;
            } else {
                EXPECT_FALSE(run(folder, size + 1));
            }
            ASSERT_TRUE(readFile(partialOf(folder + "/video.mp4")) == first);
        };
        struct Case {
            const char* name;
            std::function<void(const std::string& folder)> prepare;
            const std::string* want;
            bool fetches; // the server sends file bytes again
        };
        const Case cases[] = {
            {"shorter",
             [&](const std::string& f) {
                 writeFile(remote + "/video.mp4", first);
                 writeFile(partialOf(f + "/video.mp4"), first.substr(0, 100000));
             },
             &first, true},
            {"as long, same file", leavePartial, &first, false},
            {"as long, file changed since",
             [&](const std::string& f) {
                 leavePartial(f);
                 writeFile(remote + "/video.mp4", changed);
                 setTime(remote + "/video.mp4", 1710000000); // another day: the listing shows dates this old by the day
             },
             &changed, true},
            {"longer",
             [&](const std::string& f) {
                 writeFile(remote + "/video.mp4", first);
                 writeFile(partialOf(f + "/video.mp4"), first + std::string(100000, 'x'));
             },
             &first, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string folder = dest + "/" + type + " " + c.name;
            mkdir(folder.c_str(), 0777);
            c.prepare(folder);
            const size_t seen = readFile(log).size();
            ASSERT_TRUE(run(folder, size));
            EXPECT_TRUE(readFile(folder + "/video.mp4") == *c.want);
            EXPECT_FALSE(exists(partialOf(folder + "/video.mp4")));
            const std::string since = readFile(log).substr(seen);
            // nginx logs: METHOD URI "RANGE" STATUS BYTES.
            const bool fetched =
                ftp ? since.find("RETR") != std::string::npos
                    : since.find("\" 200 ") != std::string::npos || since.find("\" 206 ") != std::string::npos;
            EXPECT_EQ(fetched, c.fetches) << since;
        }
    }
}

TEST_F(Explorer, ExGetReportsItsEndState) {
    std::string out;
    const std::string tool = testsupport::toolPath("ex-get");
    const std::string env = "KESTREL_CA_FILE=" + g_peers->ca() + " ";
    EXPECT_EQ(testsupport::runCommand(env + tool + " '" + g_peers->base("https") + "/big.bin' " + dest, &out), 0)
        << out;
    EXPECT_NE(out.find("complete 1572864"), std::string::npos) << out;
    EXPECT_EQ(readFile(dest + "/big.bin"), payload());
    EXPECT_NE(testsupport::runCommand(tool + " '" + g_peers->base("http") + "/missing.bin' " + dest, &out), 0);
    EXPECT_NE(out.find("failed"), std::string::npos) << out;
}

} // namespace
