// The grid's thumbnail worker when no per-file record can be made (memory short): it takes the record lock and lets
// it go once per record it got, never releasing a lock it does not hold (that would free another thread's).
#include "FolderView/FileView.h"
#include "shell/FileInfo.h"
#include "support/FailingAllocations.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QImage>
#include <QStringList>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace {

QStringList g_logged;
std::mutex g_loggedLock;

void keep(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard lock(g_loggedLock);
    g_logged << message;
}

class NoFrames : public FileViewDelegate {
public:
    std::atomic<int> asked{0};
    QImage getThumbnailFromCodec(const QString&, int) override {
        ++asked;
        return QImage();
    }
};

} // namespace

TEST(ThumbnailWorker, ReleasesTheRecordLockOnlyWhenItGotARecord) {
    testsupport::TempDocuments docs;
    QFile clip(QString::fromStdString(docs.path() + "/clip.mkv"));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("x");
    clip.close();
    FileView::playerScreenExists() = [] { return false; };
    NoFrames frames;
    FileView view(QRect(0, 0, 320, 480), nullptr);
    view.setFileDelegate(&frames);
    FolderList list{std::make_shared<FolderListEntry>(FolderListEntry{"clip.mkv", 1, kFileTypeRegular, {}, {}})};
    view.setFilelist(&list);
    view.setThumbnailDirectory(QString());
    view.setMode(1);

    const QtMessageHandler previous = qInstallMessageHandler(keep);
    {
        // The store is empty: its first record needs a block of 16.
        testsupport::FailingArrayAllocations noRecords(kFileInfoGrowth * sizeof(FileInfo));
        view.refreshThumbnailList(0);
        EXPECT_TRUE(testsupport::runUntil([&] { return !view.isWorkerRunning(); }, 60000));
    }
    qInstallMessageHandler(previous);
    EXPECT_GE(frames.asked, 1) << "the worker went through the file";
    {
        std::lock_guard lock(g_loggedLock);
        EXPECT_FALSE(g_logged.join('\n').contains("record lock")) << g_logged.join('\n').toStdString();
    }
    // The lock is free, and records are made again.
    FileInfo* info = CreateFileInfoWithLock("clip.mkv", 0);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(ReleaseFileInfoWithUnlock());
}
