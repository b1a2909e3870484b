// The Download Center's queue rules, row texts and foreground watchdog, driven through a stand-in runner.
#include "WIFIView/DownloadController.h"
#include "shell/ShellStores.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// Runs nothing: records what the Download Center asks and lets the test report progress and completion.
class FakeRunner : public Downloader {
public:
    void startWithSize(int64_t size, std::shared_ptr<QVariantMap> info) override {
        current = info;
        running = true;
        started << info->value("name").toString();
        info->insert("status", "Downloading");
        shell::stores::setKeepAlive(1);
    }
    void stop() override {
        running = false;
        ++stops;
    }
    bool getIsIdle() override { return !running; }
    bool getIsDownload() override { return running; }
    bool isFailed() const override { return failed; }
    void progress(int64_t bytes) { delegate->downloadUpdate_downloadedSize(*current, bytes); }
    void finish() {
        running = false;
        delegate->downloadComplete(*current);
    }

    std::shared_ptr<QVariantMap> current;
    bool running = false;
    bool failed = false;
    int stops = 0;
    QStringList started;
};

class Finished : public shell::DownloadControllerDelegate {
public:
    void finishAllDownload() override { ++finished; }
    void closeDownloadView() override { ++closed; }
    int finished = 0, closed = 0;
};

QVariantMap job(const QString& name, qlonglong size = 1000) {
    return {{"name", name}, {"size", size}, {"type", "FTP"}};
}

struct Center {
    Center() {
        host.view()->resize(800, 600);
        auto r = std::make_unique<FakeRunner>();
        runner = r.get();
        center = std::make_unique<DownloadController>(&host, "DownloadController", std::move(r));
        center->setDelegate(&delegate);
        center->view()->resize(800, 600);
    }
    QStringList statuses() const {
        QStringList out;
        for (const QVariantMap& j : center->jobs())
            out << j.value("name").toString() + ":" + j.value("status").toString();
        return out;
    }
    platform::ViewController host;
    Finished delegate;
    FakeRunner* runner;
    std::unique_ptr<DownloadController> center;
};

TEST(DownloadCenter, JobsRunOneAtATimeInArrivalOrder) {
    Center c;
    for (const char* n : {"a", "b", "c"})
        c.center->addNewDownloadElement(job(n));
    EXPECT_EQ(c.statuses(), QStringList({"a:Downloading", "b:Ready", "c:Ready"}));
    // Continue a paused job while others wait: completion still takes the first ready job in list order.
    c.center->toggleRow(0); // pause a -> b starts
    EXPECT_EQ(c.statuses(), QStringList({"a:Waiting", "b:Downloading", "c:Ready"}));
    c.center->toggleRow(0); // continue a: only queued
    EXPECT_EQ(c.statuses(), QStringList({"a:Ready", "b:Downloading", "c:Ready"}));
    c.runner->finish();
    EXPECT_EQ(c.statuses(), QStringList({"a:Downloading", "b:Complete", "c:Ready"}));
    c.runner->finish();
    c.runner->finish();
    EXPECT_EQ(c.runner->started, QStringList({"a", "b", "a", "c"}));
    EXPECT_EQ(c.delegate.finished, 1);
    EXPECT_EQ(shell::stores::keepAlive(), 0);
}

TEST(DownloadCenter, DeletingAndPausingFollowTheStatus) {
    Center c;
    for (const char* n : {"a", "b", "c", "d"})
        c.center->addNewDownloadElement(job(n));
    c.center->toggleRow(0); // a waits, b runs
    c.center->deleteRow(0); // deleting a waiting job leaves the transfer alone
    EXPECT_EQ(c.runner->stops, 1);
    EXPECT_EQ(c.statuses(), QStringList({"b:Downloading", "c:Ready", "d:Ready"}));
    c.center->deleteRow(0); // deleting the running job starts the next ready one
    EXPECT_EQ(c.runner->stops, 2);
    EXPECT_EQ(c.statuses(), QStringList({"c:Downloading", "d:Ready"}));
    c.center->toggleRow(1); // toggling a ready job changes nothing
    EXPECT_EQ(c.statuses(), QStringList({"c:Downloading", "d:Ready"}));
    c.center->deleteRow(5); // out of range: nothing
    c.center->toggleRow(-1);
    EXPECT_EQ(c.center->jobs().size(), 2);
}

TEST(DownloadCenter, AWaitingJobKeepsTheQueueAliveAfterTheLastCompletion) {
    Center c;
    c.center->addNewDownloadElement(job("a"));
    c.center->addNewDownloadElement(job("b"));
    c.runner->progress(10);
    c.center->toggleRow(0); // a waits with bytes missing; b runs
    c.runner->finish();
    EXPECT_EQ(c.statuses(), QStringList({"a:Waiting", "b:Complete"}));
    EXPECT_EQ(c.delegate.finished, 0);
    EXPECT_EQ(shell::stores::keepAlive(), 1);
}

TEST(DownloadCenter, ProgressRedrawsOnlyWhileShownAndExitEmptiesEverything) {
    Center c;
    c.center->addNewDownloadElement(job("movie.mkv", 10 * 1048576));
    c.center->addNewDownloadElement(job("b"));
    c.center->view()->show();
    c.runner->progress(512 * 1024);
    EXPECT_EQ(c.center->jobs()[0].value("download_size").toLongLong(), 512 * 1024);
    auto* cell = qobject_cast<DownloadCell*>(c.center->table()->cellForRow({0, 0}));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->progressLabel()->text(), "0.0%(0.0/10.0)"); // hidden tab: not redrawn
    c.center->setEnableDisplayUpdate(true);
    c.runner->progress(512 * 1024);
    EXPECT_EQ(cell->progressLabel()->text(), "5.0%(512.0/10.0)");
    EXPECT_FALSE(cell->button()->isHidden());
    c.center->exitButtonPressed();
    EXPECT_TRUE(c.center->jobs().isEmpty());
    EXPECT_FALSE(c.runner->running);
    EXPECT_EQ(c.delegate.closed, 1);
}

TEST(DownloadCenter, RowTexts) {
    struct Case {
        QVariantMap job;
        QString title, progress;
        float value;
    } cases[] = {
        {{{"name", "a.mp4"}, {"size", 1048576}, {"download_size", 1048576}}, "a.mp4", "100.0%(1024.0/1024.0)", 1},
        {{{"name", "a.mp4"}, {"size", 1048577}, {"download_size", 0}}, "a.mp4", "0.0%(0.0/1.0)", 0},
        {{{"name", "a.mp4"}, {"size", 10 * 1048576}, {"download_size", 512 * 1024}},
         "a.mp4",
         "5.0%(512.0/10.0)",
         0.05f},
        // Unknown size: the amount alone and no bar, never a division by zero.
        {{{"name", "x"}, {"size", 0}, {"download_size", 2048}}, "x", "2.0KByte", -1},
        {{{"type", "Streaming"}, {"download_url", "http://h/v.mp4"}, {"download_size", 3 * 1048576}},
         "http://h/v.mp4",
         "3.0MByte",
         -1},
        // A stream's address is shown without its login.
        {{{"type", "Streaming"}, {"download_url", "http://alice:s3cret@h/v.mp4"}, {"download_size", 0}},
         "http://h/v.mp4",
         "0.0KByte",
         -1},
    };
    for (const Case& k : cases) {
        const DownloadRowTexts t = downloadRowTexts(k.job);
        EXPECT_EQ(t.title, k.title);
        EXPECT_EQ(t.progressStr, k.progress);
        EXPECT_FLOAT_EQ(t.progressValue, k.value);
    }
    DownloadCell cell;
    cell.resize(600, 67);
    cell.setTransInfo("v", -1, "3.0MByte", "Complete"); // a finished stream shows a full bar
    EXPECT_EQ(cell.progressLabel()->text(), "100.0%(3.0MByte)");
    EXPECT_FLOAT_EQ(cell.progressValue(), 1);
    EXPECT_TRUE(cell.button()->isHidden());
    cell.setTransInfo("a.mp4", 0.5f, "50.0%(1/2)", "Waiting"); // a reused row takes the new job's bar
    EXPECT_FALSE(cell.bar()->isHidden());
    EXPECT_FALSE(cell.button()->isHidden());
}

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(DownloadCenter, ForegroundWatchdogRestartsFailedOrStalledTransfers) {
    Center c;
    c.center->addNewDownloadElement(job("a"));
    c.center->addNewDownloadElement(job("b"));
    c.runner->failed = true;
    c.center->restart(); // failed: restarted at once
    EXPECT_EQ(c.runner->started, QStringList({"a", "a"}));
    c.runner->failed = false;
    c.center->restart(); // a report within the second leaves it running
    c.runner->progress(5);
    spin(1300);
    EXPECT_EQ(c.runner->started.size(), 2);
    c.center->restart(); // silent for a second: restarted
    for (int i = 0; i < 100 && c.runner->started.size() < 3; ++i)
        spin(100);
    EXPECT_EQ(c.runner->started, QStringList({"a", "a", "a"}));
    c.runner->running = false;
    c.center->restart(); // nothing runs: nothing to watch
    spin(1300);
    EXPECT_EQ(c.runner->started.size(), 3);
}

} // namespace
