// Twenty jobs queued in the Download Center against a slowed nginx WebDAV server: they run one at a time in list
// order, and cancelling any of them (running, queued or paused) stops its transfer at once. A cancelled job's
// partial ".downloading" file stays where it was (a later job of the same name resumes it); none becomes a
// finished file.
#include "WIFIView/DownloadController.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

namespace {

int64_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(DownloadCenterQueue, TwentyJobsRunInOrderAndCancelCleanly) {
    if (geteuid() != 0) GTEST_SKIP() << "the servers need root";
    testsupport::PeerServers peers({"nginx"});
    ASSERT_TRUE(peers.ok());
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
    const auto partial = [&](const QString& n) { return dest + "/" + n.toStdString() + ".downloading"; };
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

        // Its transfer has stopped: the partial file no longer grows, while at most one other file does.
        std::map<QString, int64_t> before;
        for (const QString& n : names)
            before[n] = fileSize(partial(n));
        testsupport::runUntil([] { return false; }, 700);
        int growing = 0;
        for (const QString& n : names) {
            if (fileSize(partial(n)) != before[n]) {
                ++growing;
                EXPECT_NE(n, name) << "a cancelled transfer went on";
            }
        }
        EXPECT_LE(growing, 1);
    }
    EXPECT_EQ(cancelled.size(), 20);
    for (const QString& n : names) {
        EXPECT_EQ(fileSize(dest + "/" + n.toStdString()), -1) << "no cancelled job leaves a finished file";
    }
    // The partial files that stay are prefixes of the server's file, ready to be resumed.
    for (const QString& n : names) {
        const int64_t size = fileSize(partial(n));
        if (size <= 0) continue;
        std::ifstream in(partial(n), std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, bytes.substr(0, got.size())) << n.toStdString();
    }
}

} // namespace
