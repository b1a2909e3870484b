// library-scroll: the library screen on a folder of many files, against `ls -l` of the same folder.
//
//   library-scroll [--files N] [--clips C] [--device phone|pad]
//
// Makes a Documents folder of N files (default 5000) in a temporary folder: C of them (default 200) are short real
// clips (hard links to one clip made with the ffmpeg CLI), the rest small files with media names. It reports:
//   - the time from creating the library screen (listing included) to the first painted row,
//   - the longest stall of the main thread while the list scrolls to its end, one screen per step,
//   - the longest stall while the grid is looked through a screen at a time over the clips, resting on each screen
//     until its thumbnails are made, with the time that took and the JPEGs made,
//   - the best of 3 runs of `ls -l` on the folder, as a floor for the listing time.
// A stall is the longest gap between ticks of a 1 ms timer on the main thread.
#include "FolderView/FolderUtils.h"
#include "FolderView/LocalFolderExplorer.h"
#include "platform/foundation/Device.h"
#include "platform/ui/Window.h"
#include "shell/ShellStores.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Longest gap between ticks of a fast timer on the main thread.
class StallMeter : public QObject {
public:
    StallMeter() {
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last >= 0) m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start() {
        m_longest = 0;
        m_last = -1;
        m_clock.start();
        m_timer.start();
    }
    double stop() {
        m_timer.stop();
        return m_longest / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_longest = 0;
};

class PaintProbe : public QObject {
public:
    qint64 firstPaint = -1;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && firstPaint < 0 && qobject_cast<NormalCell*>(watched))
            firstPaint = clock.nsecsElapsed();
        return false;
    }
};

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char** argv) {
    int files = 5000, clips = 200;
    std::string device = "phone";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--files" && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else if (a == "--clips" && i + 1 < argc)
            clips = std::atoi(argv[++i]);
        else if (a == "--device" && i + 1 < argc)
            device = argv[++i];
        else {
            std::fprintf(stderr, "usage: library-scroll [--files N] [--clips C] [--device phone|pad]\n");
            return 2;
        }
    }
    clips = std::min(clips, files);
    QTemporaryDir home;
    const QString docs = home.filePath("Documents");
    QDir().mkpath(docs);
    qputenv("KESTREL_DOCUMENTS", docs.toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("KESTREL_DEVICE", device.c_str());
    QApplication app(argc, argv);
    platform::Device::current().reset();
    av_log_set_level(AV_LOG_QUIET);

    const QString clip = home.filePath("clip.mkv");
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=4 -c:v libx264 "
                             "-g 25 -pix_fmt yuv420p '" +
                             clip.toStdString() + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    for (int i = 0; i < files; ++i) {
        const QString path = QStringLiteral("%1/item%2.mkv").arg(docs).arg(i, 5, 10, QLatin1Char('0'));
        if (i < clips) {
            if (::link(QFile::encodeName(clip).constData(), QFile::encodeName(path).constData()) != 0)
                QFile::copy(clip, path);
        } else {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write("x");
        }
    }
    shell::stores::readInformation();

    double lsBest = 1e9;
    for (int r = 0; r < 3; ++r) {
        QElapsedTimer t;
        t.start();
        std::system(("ls -l '" + docs.toStdString() + "' > /dev/null").c_str());
        lsBest = std::min(lsBest, t.nsecsElapsed() / 1e6);
    }

    platform::Window window;
    platform::ViewController rootController;
    window.setRootViewController(&rootController);
    window.show();
    spin(300);

    PaintProbe probe;
    app.installEventFilter(&probe);
    probe.clock.start();
    auto* explorer = new LocalFolderExplorer(&rootController);
    while (probe.firstPaint < 0 && probe.clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double firstPaint = probe.firstPaint / 1e6;
    app.removeEventFilter(&probe);

    StallMeter meter;
    FileView* view = explorer->fileView();
    meter.start();
    QElapsedTimer scrollClock;
    scrollClock.start();
    const int end = view->contentSize().height() - view->viewport()->height();
    for (int y = 0; y < end; y += view->viewport()->height()) {
        view->setContentOffset(QPoint(0, y));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    view->setContentOffset(QPoint(0, end));
    QCoreApplication::processEvents();
    const double scrollStall = meter.stop();
    const double scrollTime = scrollClock.nsecsElapsed() / 1e6;

    // Grid: walk over the clips' rows, staying on each long enough for its window to be taken.
    explorer->toggleDisplayMode();
    const QString cache = FolderUtils::thumbnailCacheRoot();
    auto jpegs = [&] { return QDir(cache).entryList({QStringLiteral("*.jpg")}, QDir::Files).size(); };
    meter.start();
    QElapsedTimer thumbClock;
    thumbClock.start();
    const int perRow = std::max(1, view->cellForRow());
    const int rowHeight = view->rectForRow({0, 0}).height();
    // A screen at a time, resting on each until its thumbnails are done, as someone looking through the grid.
    const int visibleRows = std::max(1, view->viewport()->height() / std::max(1, rowHeight));
    for (int row = 0; row <= (clips - 1) / perRow && thumbClock.elapsed() < 120000; row += visibleRows) {
        view->setContentOffset(QPoint(0, row * rowHeight));
        spin(20);
        QElapsedTimer rest;
        rest.start();
        while (view->isWorkerRunning() && rest.elapsed() < 10000)
            spin(10);
    }
    const double thumbStall = meter.stop();
    const double thumbTime = thumbClock.nsecsElapsed() / 1e6;
    const int made = static_cast<int>(jpegs());

    std::printf("library-scroll: %d files (%d clips), %s profile\n", files, clips, device.c_str());
    std::printf("  ls -l (best of 3)                 %8.1f ms\n", lsBest);
    std::printf("  first painted row                 %8.1f ms  (%.1fx ls -l)\n", firstPaint, firstPaint / lsBest);
    std::printf("  scroll to the end                 %8.1f ms, longest main-thread stall %6.1f ms\n", scrollTime,
                scrollStall);
    std::printf("  grid thumbnails made              %8d in %.1f ms, longest main-thread stall %6.1f ms\n", made,
                thumbTime, thumbStall);
    delete explorer;
    return 0;
}
