// Twenty jobs queued in the Download Center against a slowed nginx WebDAV server: they run one at a time in list
// order, and cancelling any of them (running, queued or paused) stops its transfer at once. A cancelled job's
// partial file goes with it; none becomes a finished file. A paused job keeps its partial file, and the Download
// Center's start removes every partial file no job names but those a running job holds. A stopped runner reports
// nothing more, even for transfer reports already under way. A second job for a running file fails; a job restarted
// right after its stop resumes its partial file.
#include "WIFIView/DownloadController.h"
#include "support/Partials.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace {

int64_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// How many GET requests for that path nginx has ended. It logs a request when it ends, also when the client closed
// the connection mid-way.
int requestsEnded(const testsupport::PeerServers& peers, const std::string& path) {
    std::ifstream in(peers.dir() + "/nginx.access.log");
    const std::string request = "GET " + path + " ";
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.rfind(request, 0) == 0;
    return count;
}

// One slowed nginx WebDAV server for the whole program.
class DownloadCenterQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() == 0) s_peers = new testsupport::PeerServers({"nginx"});
    }
    static void TearDownTestSuite() {
        delete s_peers;
        s_peers = nullptr;
    }
    void SetUp() override {
        if (!s_peers) GTEST_SKIP() << "the servers need root";
        ASSERT_TRUE(s_peers->ok());
    }
    static testsupport::PeerServers* s_peers;
};
testsupport::PeerServers* DownloadCenterQueue::s_peers = nullptr;

TEST_F(DownloadCenterQueue, TwentyJobsRunInOrderAndCancelCleanly) {
    testsupport::PeerServers& peers = *s_peers;
    const std::string folder = peers.data() + "/q";
    mkdir(folder.c_str(), 0777);
    std::mt19937 rng(20);
    std::string bytes(1 << 20, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(rng());
    QStringList names;
    for (int i = 0; i < 20; ++i) {
        names << QString::asprintf("q%02d.bin", i);
        std::ofstream(folder + "/" + names.last().toStdString(), std::ios::binary) << bytes;
    }
    testsupport::TempDocuments docs;
    const std::string dest = docs.root();

    platform::ViewController host;
    host.view()->resize(800, 600);
    DownloadController center(&host, "DownloadController");
    for (const QString& n : names)
        center.addNewDownloadElement({{"type", "WEBDAV"},
                                      {"address", "127.0.0.1"},
                                      {"port", peers.port("nginx")},
                                      {"current", "slow/q"},
                                      {"name", n},
                                      {"size", qlonglong(bytes.size())},
                                      {"download_folder", QString::fromStdString(dest)}});

    const auto rowOf = [&](const QString& status) {
        const QList<QVariantMap> jobs = center.jobs();
        for (int i = 0; i < jobs.size(); ++i)
            if (jobs[i].value("status") == status) return i;
        return -1;
    };
    const auto partial = [&](const QString& n) {
        return partialOf(peers.base("http") + "/slow/q/" + n.toStdString(), dest + "/" + n.toStdString());
    };
    const auto served = [&](const QString& n) { return requestsEnded(peers, "/slow/q/" + n.toStdString()); };
    const auto started = [&](const QString& n) { return fileSize(partial(n)) >= 0; };
    std::map<QString, int64_t> sizeAtClose;
    QStringList cancelled;
    for (int step = 0; !center.jobs().isEmpty(); ++step) {
        const QList<QVariantMap> jobs = center.jobs();
        // One job runs: the first one that is neither paused nor finished.
        int expected = -1;
        for (int i = 0; i < jobs.size() && expected < 0; ++i)
            if (jobs[i].value("status") == "Ready" || jobs[i].value("status") == "Downloading") expected = i;
        ASSERT_EQ(rowOf("Downloading"), expected) << step;
        if (expected < 0) {
            // Only paused jobs are left: cancel them.
            center.deleteRow(0);
            continue;
        }
        const QString running = jobs[expected].value("name").toString();
        ASSERT_TRUE(testsupport::runUntil([&] { return fileSize(partial(running)) > 0; }, 20000))
            << running.toStdString();

        // What gets cancelled: the running job, a queued one, or the running one after a pause.
        int victim = expected;
        if (step % 3 == 1 && jobs.size() > expected + 1) victim = static_cast<int>(jobs.size()) - 1;
        if (step % 3 == 2) {
            center.toggleRow(expected);
            ASSERT_EQ(center.jobs()[expected].value("status"), "Waiting");
        }
        const QString name = center.jobs()[victim].value("name").toString();
        center.deleteRow(victim);
        cancelled << name;
        EXPECT_EQ(fileSize(partial(name)), -1) << "a deleted job's partial file stays: " << name.toStdString();

        // Its transfer has stopped once the server has seen its connection close: a transfer that went on would
        // keep that request open (or open a new one) and its partial file would grow past the size it has now.
        if (started(name)) {
            ASSERT_TRUE(testsupport::runUntil([&] { return served(name) == 1; }, 20000))
                << "the server still sends " << name.toStdString();
            sizeAtClose[name] = fileSize(partial(name));
        }
    }
    EXPECT_EQ(cancelled.size(), 20);
    // Long after each cancel (the later jobs ran meanwhile) no cancelled transfer has written more, and none was
    // asked for again.
    for (const auto& [n, size] : sizeAtClose) {
        EXPECT_EQ(fileSize(partial(n)), size) << "a cancelled transfer went on: " << n.toStdString();
        EXPECT_EQ(served(n), 1) << n.toStdString();
    }
    for (const QString& n : names) {
        EXPECT_EQ(fileSize(dest + "/" + n.toStdString()), -1) << "no cancelled job leaves a finished file";
    }
    for (const QString& n : names)
        EXPECT_EQ(fileSize(partial(n)), -1) << "a deleted job's partial file stays: " << n.toStdString();
}

TEST_F(DownloadCenterQueue, AStartRemovesPartialFilesNoJobNamesAndADeleteRemovesItsOwn) {
    testsupport::TempDocuments docs;
    // Six jobs killed in an earlier run left their partial files; a job of another program running now holds one.
    std::vector<std::string> left;
    for (int i = 0; i < 6; ++i) {
        left.push_back(partialOf("http://127.0.0.1:9/k" + std::to_string(i) + ".bin", docs.root() + "/k.bin"));
        std::ofstream(left.back(), std::ios::binary) << std::string(300000, 'k');
    }
    const std::string held = partialOf("http://127.0.0.1:9/held.bin", docs.root() + "/held.bin");
    std::ofstream(held, std::ios::binary) << std::string(1000, 'h');
    const int holder = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    platform::ViewController host;
    host.view()->resize(800, 600);
    DownloadController center(&host, "DownloadController");
    for (const std::string& p : left)
        EXPECT_EQ(fileSize(p), -1) << "a partial file no job names stays";
    EXPECT_EQ(fileSize(held), 1000) << "a running job's partial file went";
    ::close(holder);

    // A paused job keeps its partial file, to resume it; deleting the job removes it.
    const std::string folder = s_peers->data() + "/keep";
    mkdir(folder.c_str(), 0777);
    std::ofstream(folder + "/p.bin", std::ios::binary) << std::string(2 << 20, 'p');
    center.addNewDownloadElement({{"type", "WEBDAV"},
                                  {"address", "127.0.0.1"},
                                  {"port", s_peers->port("nginx")},
                                  {"current", "slow/keep"},
                                  {"name", "p.bin"},
                                  {"size", qlonglong(2 << 20)},
                                  {"download_folder", QString::fromStdString(docs.root())}});
    const std::string partial = partialOf(s_peers->base("http") + "/slow/keep/p.bin", docs.root() + "/p.bin");
    ASSERT_TRUE(testsupport::runUntil([&] { return fileSize(partial) > 0; }, 20000));
    center.toggleRow(0);
    ASSERT_EQ(center.jobs()[0].value("status"), "Waiting");
    EXPECT_GT(fileSize(partial), 0);
    center.deleteRow(0);
    EXPECT_EQ(fileSize(partial), -1);
}

struct ReportLog : DownloaderDelegate {
    int updates = 0, completions = 0;
    void downloadUpdate_downloadedSize(QVariantMap&, int64_t) override { ++updates; }
    void downloadComplete(QVariantMap&) override { ++completions; }
};

TEST_F(DownloadCenterQueue, StoppedRunnerReportsNothingMore) {
    const std::string folder = s_peers->data() + "/stop";
    mkdir(folder.c_str(), 0777);
    std::ofstream(folder + "/s.bin", std::ios::binary) << std::string(2 << 20, 'k');
    testsupport::TempDocuments docs;
    ReportLog log;
    Downloader runner;
    runner.delegate = &log;
    runner.startWithSize(
        2 << 20, std::make_shared<QVariantMap>(QVariantMap{{"type", "WEBDAV"},
                                                           {"address", "127.0.0.1"},
                                                           {"port", s_peers->port("nginx")},
                                                           {"current", "slow/stop"},
                                                           {"name", "s.bin"},
                                                           {"size", qlonglong(2 << 20)},
                                                           {"download_folder", QString::fromStdString(docs.root())}}));
    ASSERT_TRUE(testsupport::runUntil([&] { return log.updates > 0; }, 20000));
    // The main loop is busy while the transfer goes on: once the partial file grows more than 100 ms into that time,
    // a transfer report waits in the loop's queue. The stop (a delete or a pause) is handled after it, so the runner
    // is handed that report only once it has been stopped.
    const std::string partial = partialOf(s_peers->base("http") + "/slow/stop/s.bin", docs.root() + "/s.bin");
    const auto busySince = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int64_t before = fileSize(partial);
    while (fileSize(partial) == before && std::chrono::steady_clock::now() - busySince < std::chrono::minutes(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(fileSize(partial), before) << "the transfer stalled";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int atStop = -1;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            runner.stop();
            atStop = log.updates;
        },
        Qt::QueuedConnection);
    // Once the server has seen the connection close, the transfer has stopped; a marker posted after that runs after
    // every report it posted while it ran.
    ASSERT_TRUE(testsupport::runUntil([&] { return requestsEnded(*s_peers, "/slow/stop/s.bin") == 1; }, 20000));
    bool drained = false;
    QMetaObject::invokeMethod(
        qApp, [&] { drained = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(testsupport::runUntil([&] { return drained; }, 20000));
    ASSERT_GE(atStop, 0);
    EXPECT_EQ(log.updates, atStop) << "progress of a stopped job reached the delegate";
    EXPECT_EQ(log.completions, 0);
}

TEST_F(DownloadCenterQueue, ASecondRunnerIsRefusedAndARestartAfterAStopResumes) {
    const std::string folder = s_peers->data() + "/again";
    mkdir(folder.c_str(), 0777);
    const std::string bytes = std::string(1 << 20, 'a') + std::string(1 << 20, 'b');
    std::ofstream(folder + "/r.bin", std::ios::binary) << bytes;
    testsupport::TempDocuments docs;
    const auto job = [&] {
        return std::make_shared<QVariantMap>(QVariantMap{{"type", "WEBDAV"},
                                                         {"address", "127.0.0.1"},
                                                         {"port", s_peers->port("nginx")},
                                                         {"current", "slow/again"},
                                                         {"name", "r.bin"},
                                                         {"size", qlonglong(bytes.size())},
                                                         {"download_folder", QString::fromStdString(docs.root())}});
    };
    ReportLog log;
    Downloader runner;
    runner.delegate = &log;
    runner.startWithSize(qlonglong(bytes.size()), job());
    const std::string partial = partialOf(s_peers->base("http") + "/slow/again/r.bin", docs.root() + "/r.bin");
    ASSERT_TRUE(testsupport::runUntil([&] { return fileSize(partial) > 0; }, 20000));

    // A second job for the same file while the first runs fails, and the first goes on.
    ReportLog otherLog;
    Downloader other;
    other.delegate = &otherLog;
    other.startWithSize(qlonglong(bytes.size()), job());
    ASSERT_TRUE(testsupport::runUntil([&] { return other.isFailed(); }, 20000));
    const int64_t grown = fileSize(partial);
    ASSERT_TRUE(testsupport::runUntil([&] { return fileSize(partial) > grown; }, 20000)) << "the first job stopped";

    // Stopped and restarted in one turn of the loop, as a pause and resume in the Download Center: the restart
    // waits for the stopped transfer to let go of the partial file and resumes it.
    bool restarted = false;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            runner.stop();
            runner.startWithSize(qlonglong(bytes.size()), job());
            restarted = true;
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(testsupport::runUntil([&] { return log.completions == 1 || runner.isFailed(); }, 60000));
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(runner.isFailed());
    std::ifstream in(docs.root() + "/r.bin", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << "the file is not the server's";
    std::ifstream access(s_peers->dir() + "/nginx.access.log");
    bool resumed = false;
    for (std::string line; std::getline(access, line);)
        resumed |= line.rfind("GET /slow/again/r.bin \"bytes=", 0) == 0 && line.find("\" 206 ") != std::string::npos;
    EXPECT_TRUE(resumed) << "the restart fetched the whole file again";
}

} // namespace
