// library-scroll: the library screen on a folder of many files, against `ls -l` of the same folder.
//
//   library-scroll [--files N] [--clips C] [--device phone|pad]
//   library-scroll --real [--files N] [--clips C] [--device phone|pad] [--kestrel PROGRAM] [--reference PROGRAM]
//                  [--rounds R] [--burners B]                           (under an X display, e.g. xvfb-run)
//
// Makes a Documents folder of N files (default 5000) in a temporary folder: C of them (default all) are short real
// clips (hard links to one clip made with the ffmpeg CLI), the rest small files with media names. It reports:
//   - the time from creating the library screen (listing included) to the first painted row, three times, each
//     after a run of `ls -l` on the folder, and the ratios to it (min/median/max),
//   - the longest stall of the main thread while the list scrolls to its end, one screen per step,
//   - while the grid is looked through a screen at a time over the clips, resting on each screen until its
//     thumbnails are made: the JPEGs made and the time that took, the bytes the process wrote (as write calls and as
//     bytes sent to the disk, from /proc/self/io), its fsync, fdatasync and rename calls, and the longest stall.
// A stall is the longest gap between ticks of a 1 ms timer on the main thread.
// Targets for 5000 files: under 50 MB written for all thumbnails, no stall of 50 ms or more, the first row within
// 2x `ls -l`.
//
// With --real it measures the real program instead (build/kestrel, or PROGRAM), from outside: a fresh HOME whose
// default Documents (~/.local/share/kestrel/Documents) holds the files, the tablet profile (or the phone's, with its
// window size), no window manager. An X client of the bench pings the window (_NET_WM_PING, answered from the
// program's main thread) all the time, while xdotool opens the library in list mode, scrolls the list, switches to
// the grid and scrolls it slowly over the clips while their thumbnails are made, refreshes the grid, switches back to
// the list and to the grid again, and scrolls the grid quickly (a notch every 25 ms). Per step it reports the
// longest answer, the 99th percentile and the median; with the longest, the main thread's time on a CPU and waiting
// for one meanwhile (the kernel's scheduler statistics: a wait for a CPU is the machine's load, not the program), and
// the most the main thread ran while one answer waited (its longest turn, as far as the program held the thread).
// The program's widget map (KESTREL_WIDGET_MAP, written from its main thread every 250 ms) tells where to click and
// when the first rows are on screen. B CPU burners (default 4: processes that spin at the bench's own priority) run
// beside the program all the while, as other programs on a busy desktop would. With --reference the reference program
// (say, an earlier build) runs too, taking turns with PROGRAM for R rounds (default 2) on the same files, each from an
// empty thumbnail cache. Target: no answer of 50 ms or more at 20,000 files with four burners beside it.
#include "WindowPing.h"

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
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Counted on their way to the C library: the program's own code is linked into this executable, so its calls land
// here.
namespace {
std::atomic<long> g_fsyncs{0}, g_fdatasyncs{0}, g_renames{0};
template <typename F> F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    ++g_fsyncs;
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    ++g_fdatasyncs;
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    ++g_renames;
    return next(from, to);
}

namespace {

// The process's write counters: bytes handed to write calls, and bytes sent on to the storage.
struct WriteCounters {
    long long wchar = 0, writeBytes = 0;
    long fsyncs = 0, fdatasyncs = 0, renames = 0;
    static WriteCounters now() {
        WriteCounters c;
        std::ifstream io("/proc/self/io");
        std::string key;
        long long value = 0;
        while (io >> key >> value) {
            if (key == "wchar:") c.wchar = value;
            if (key == "write_bytes:") c.writeBytes = value;
        }
        c.fsyncs = g_fsyncs;
        c.fdatasyncs = g_fdatasyncs;
        c.renames = g_renames;
        return c;
    }
    WriteCounters operator-(const WriteCounters& o) const {
        return {wchar - o.wchar, writeBytes - o.writeBytes, fsyncs - o.fsyncs, fdatasyncs - o.fdatasyncs,
                renames - o.renames};
    }
};

double mib(long long bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

// Longest gap between ticks of a fast timer on the main thread, with what the main thread did within that gap: its
// CPU time, the time it was ready but waited for a CPU (the scheduler's run-queue time), and its waits (voluntary
// context switches). A gap spent working shows as CPU time, one lost to other programs on a busy machine as run-queue
// time, and one spent blocked (on a lock, the disk or the X server) as waits with neither.
class StallMeter : public QObject {
public:
    StallMeter() {
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const Usage usage = Usage::now();
            if (m_last >= 0 && now - m_last > m_longest) {
                m_longest = now - m_last;
                m_longestCpu = usage.cpuNs - m_lastUsage.cpuNs;
                m_longestQueued = usage.queuedNs - m_lastUsage.queuedNs;
                m_longestWaits = usage.waits - m_lastUsage.waits;
            }
            m_last = now;
            m_lastUsage = usage;
        });
    }
    void start() {
        m_longest = m_longestCpu = m_longestQueued = m_longestWaits = 0;
        m_last = -1;
        m_clock.start();
        m_timer.start();
    }
    double stop() {
        m_timer.stop();
        return m_longest / 1e6;
    }
    QString detail() const {
        return QStringLiteral("(%1 ms on the CPU, %2 ms waiting for one, %3 waits)")
            .arg(m_longestCpu / 1e6, 0, 'f', 1)
            .arg(m_longestQueued / 1e6, 0, 'f', 1)
            .arg(m_longestWaits);
    }

private:
    struct Usage {
        qint64 cpuNs = 0, queuedNs = 0, waits = 0;
        static Usage now() {
            Usage u;
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            u.cpuNs = ts.tv_sec * 1000000000LL + ts.tv_nsec;
            // schedstat: time on the CPU, time waiting on a run queue, time slices (all since the thread began).
            std::ifstream sched("/proc/thread-self/schedstat");
            long long onCpu = 0, queued = 0;
            if (sched >> onCpu >> queued) u.queuedNs = queued;
            rusage ru{};
            getrusage(RUSAGE_THREAD, &ru);
            u.waits = ru.ru_nvcsw;
            return u;
        }
    };
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_longest = 0, m_longestCpu = 0, m_longestQueued = 0, m_longestWaits = 0;
    Usage m_lastUsage;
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

// --- the real program, seen from outside ---------------------------------------------------------------------------

namespace real {

using windowping::Clock;

struct Spot {
    int x = 0, y = 0;
    bool found = false;
};

// Where a named widget (with that text, when given) is on screen, from the program's widget map.
Spot spotOf(const QString& map, const QString& name, const QString& text = QString()) {
    QFile f(map);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QJsonArray all = QJsonDocument::fromJson(f.readAll()).array();
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        if (o.value("window").toBool() || o.value("name").toString() != name) continue;
        if (!text.isNull() && o.value("text").toString() != text) continue;
        const QJsonArray r = o.value("visible").toArray();
        if (r.size() < 4 || r[2].toInt() <= 4 || r[3].toInt() <= 4) continue;
        return {r[0].toInt() + r[2].toInt() / 2, r[1].toInt() + r[3].toInt() / 2, true};
    }
    return {};
}

Spot waitFor(const QString& map, const QString& name, const QString& text, double seconds) {
    const auto begin = Clock::now();
    for (;;) {
        const Spot s = spotOf(map, name, text);
        if (s.found || Clock::now() - begin > std::chrono::duration<double>(seconds)) return s;
        usleep(20000);
    }
}

void xdotool(const std::string& args) {
    std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
}

// Moves the pointer there. (xdotool's --sync waits for a motion, which never comes when the pointer is there
// already: step aside first.)
void pointTo(const Spot& s) {
    xdotool("mousemove --sync " + std::to_string(s.x + 3) + " " + std::to_string(s.y + 3));
    xdotool("mousemove --sync " + std::to_string(s.x) + " " + std::to_string(s.y));
}

void click(const Spot& s) {
    pointTo(s);
    xdotool("click 1");
}

// Mouse-wheel notches (button 5 down, 4 up) where the pointer is, `delayMs` apart.
void wheel(int button, int notches, int delayMs) {
    xdotool("click --repeat " + std::to_string(notches) + " --delay " + std::to_string(delayMs) + " " +
            std::to_string(button));
}

struct Step {
    std::string name;
    Clock::time_point from, to;
};

void report(const windowping::Observer& observer, const Step& step) {
    std::vector<windowping::Observer::Sample> d = observer.between(step.from, step.to);
    if (d.empty()) {
        std::printf("  %-42s no answers\n", step.name.c_str());
        return;
    }
    std::sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.delayMs < b.delayMs; });
    const auto& longest = d.back();
    // The longest the main thread ran while one answer waited: its longest turn, whatever the machine's load.
    double ran = 0;
    for (const auto& s : d)
        ran = std::max(ran, s.cpuMs);
    std::printf("  %-42s longest %6.1f ms (%5.1f on a CPU, %5.1f waiting for one)  p99 %5.1f  median %4.1f ms"
                "  ran at most %5.1f ms  (%zu pings, %.1f s)\n",
                step.name.c_str(), longest.delayMs, longest.cpuMs, longest.queuedMs,
                d[std::min(d.size() - 1, d.size() * 99 / 100)].delayMs, d[d.size() / 2].delayMs, ran, d.size(),
                std::chrono::duration<double>(step.to - step.from).count());
}

// Processes that keep a core each busy until stopped, at the bench's own priority.
std::vector<pid_t> startBurners(int count) {
    std::vector<pid_t> out;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Gone with the bench, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0) out.push_back(pid);
    }
    return out;
}

void stopBurners(const std::vector<pid_t>& burners) {
    for (pid_t pid : burners)
        kill(pid, SIGKILL);
    for (pid_t pid : burners)
        waitpid(pid, nullptr, 0);
}

int run(const QString& home, const std::string& program, const std::string& device, int files, int clips,
        int burnerCount) {
    const QString map = home + "/widgets.json";
    const std::string h = home.toStdString();
    // Each run starts from an empty thumbnail cache and fresh records.
    QDir(home + "/.local/share/kestrel/Documents/.__InternalData__").removeRecursively();
    QFile::remove(map);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const char* name : {"KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "KESTREL_HANDOVER_NAME", "LD_PRELOAD"})
            unsetenv(name);
        setenv("HOME", h.c_str(), 1);
        setenv("KESTREL_DEVICE", device.c_str(), 1);
        setenv("KESTREL_WIDGET_MAP", map.toStdString().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (FILE* out = std::fopen((h + "/kestrel.out").c_str(), "w")) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::vector<pid_t> burners = startBurners(burnerCount);
    windowping::Observer observer;
    if (!observer.start(pid)) {
        stopBurners(burners);
        std::fprintf(stderr, "library-scroll: no window of %s\n", program.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    std::vector<Step> steps;
    auto settle = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    int status = 0;

    // Open the library from the welcome screen: the first rows (item00000.mkv first by name) and the window's answers
    // until 2 s after they show.
    const Spot open = waitFor(map, "btnFolderView", QString(), 60);
    if (!open.found) {
        std::fprintf(stderr, "library-scroll: no library button\n");
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return 1;
    }
    settle(1.0);
    auto t0 = Clock::now();
    click(open);
    const Spot first = waitFor(map, "title", "item00000.mkv", 300);
    const double toRows = std::chrono::duration<double>(Clock::now() - t0).count();
    settle(2.0);
    steps.push_back({"open the library (list)", t0, Clock::now()});

    const Spot list = waitFor(map, "fileView", QString(), 10);
    pointTo(list);
    t0 = Clock::now();
    wheel(5, 80, 25);
    settle(1.0);
    steps.push_back({"scroll the list (80 wheel notches)", t0, Clock::now()});
    wheel(4, 80, 5);

    const Spot toggle = waitFor(map, "btnToggleDisplayMode", QString(), 10);
    settle(1.0);
    t0 = Clock::now();
    click(toggle);
    settle(2.0);
    steps.push_back({"switch to the grid", t0, Clock::now()});

    // Over the clips a notch at a time, resting while their thumbnails are made.
    const QString cache = home + "/.local/share/kestrel/Documents/.__InternalData__/cache";
    t0 = Clock::now();
    const auto jpegs = [&] { return QDir(cache).entryList({QStringLiteral("*.jpg")}, QDir::Files).size(); };
    pointTo(list);
    for (int notch = 0; notch < 40; ++notch) {
        wheel(5, 1, 0);
        settle(0.5);
    }
    settle(2.0);
    steps.push_back({"scroll the grid while thumbnails are made", t0, Clock::now()});
    const auto made = jpegs();

    const Spot refresh = waitFor(map, "btnRefresh", QString(), 10);
    t0 = Clock::now();
    click(refresh);
    settle(3.0);
    steps.push_back({"refresh the grid", t0, Clock::now()});

    t0 = Clock::now();
    click(toggle);
    settle(2.0);
    steps.push_back({"switch back to the list", t0, Clock::now()});
    t0 = Clock::now();
    click(toggle);
    settle(2.0);
    steps.push_back({"switch to the grid again", t0, Clock::now()});
    pointTo(list);
    t0 = Clock::now();
    wheel(5, 80, 25);
    settle(1.0);
    steps.push_back({"scroll the grid (80 wheel notches)", t0, Clock::now()});

    observer.stop();
    stopBurners(burners);
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    std::printf("library-scroll --real: %d files (%d clips), %s, %s profile, %d CPU burners beside it\n", files, clips,
                program.c_str(), device == "phone" ? "phone" : "tablet", burnerCount);
    std::printf("  first rows on screen %s %.2f s after the click (widget map, written every 250 ms)\n",
                first.found ? "" : "NOT", toRows);
    for (const Step& step : steps)
        report(observer, step);
    std::printf("  thumbnails on disk after the grid: %lld\n", static_cast<long long>(made));
    return 0;
}

} // namespace real

int main(int argc, char** argv) {
    int files = 5000, clips = -1;
    std::string device;
    bool realProgram = false;
    std::string program, reference;
    int rounds = 2, burners = 4;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--files" && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else if (a == "--clips" && i + 1 < argc)
            clips = std::atoi(argv[++i]);
        else if (a == "--device" && i + 1 < argc)
            device = argv[++i];
        else if (a == "--real")
            realProgram = true;
        else if (a == "--kestrel" && i + 1 < argc)
            program = argv[++i];
        else if (a == "--reference" && i + 1 < argc)
            reference = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--burners" && i + 1 < argc)
            burners = std::max(0, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: library-scroll [--files N] [--clips C] [--device phone|pad] "
                                 "[--real [--kestrel PROGRAM] [--reference PROGRAM] [--rounds R] [--burners B]]\n");
            return 2;
        }
    }
    clips = clips < 0 ? files : std::min(clips, files);
    // In-process the phone's cells, the real program the tablet's, unless told.
    if (device.empty()) device = realProgram ? "pad" : "phone";
    QTemporaryDir home;
    // The real program finds its Documents where a user's are.
    const QString docs = realProgram ? home.filePath(".local/share/kestrel/Documents") : home.filePath("Documents");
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
    if (realProgram) {
        if (program.empty()) {
            char self[4096] = {};
            const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            const std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
            program = exe.substr(0, exe.rfind('/')) + "/../kestrel";
        }
        QDir().mkpath(home.filePath("run"));
        if (reference.empty()) return real::run(home.path(), program, device, files, clips, burners);
        // Taking turns, so that both meet the same load.
        for (int round = 0; round < rounds; ++round)
            for (const std::string& p : {program, reference})
                if (real::run(home.path(), p, device, files, clips, burners) != 0) return 1;
        return 0;
    }
    shell::stores::readInformation();

    platform::Window window;
    platform::ViewController rootController;
    window.setRootViewController(&rootController);
    window.show();
    spin(300);

    // The first row against `ls -l`, taking turns; the first screen is the one a user waits for.
    const std::string ls = "ls -l '" + docs.toStdString() + "' > /dev/null";
    std::vector<double> lsTimes, paintTimes, ratios;
    LocalFolderExplorer* explorer = nullptr;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer t;
        t.start();
        std::system(ls.c_str());
        lsTimes.push_back(t.nsecsElapsed() / 1e6);
        delete explorer;
        spin(50);
        PaintProbe probe;
        app.installEventFilter(&probe);
        probe.clock.start();
        explorer = new LocalFolderExplorer(&rootController);
        while (probe.firstPaint < 0 && probe.clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        app.removeEventFilter(&probe);
        paintTimes.push_back(probe.firstPaint / 1e6);
        ratios.push_back(paintTimes.back() / lsTimes.back());
    }
    std::vector<double> sortedRatios = ratios;
    std::sort(sortedRatios.begin(), sortedRatios.end());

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
    const QString scrollDetail = meter.detail();
    const double scrollTime = scrollClock.nsecsElapsed() / 1e6;

    // Grid: walk over the clips' rows, staying on each long enough for its window to be taken.
    explorer->toggleDisplayMode();
    const QString cache = FolderUtils::thumbnailCacheRoot();
    auto jpegs = [&] { return QDir(cache).entryList({QStringLiteral("*.jpg")}, QDir::Files).size(); };
    const WriteCounters before = WriteCounters::now();
    meter.start();
    QElapsedTimer thumbClock;
    thumbClock.start();
    const int perRow = std::max(1, view->cellForRow());
    const int rowHeight = view->rectForRow({0, 0}).height();
    // A screen at a time, resting on each until its thumbnails are done, as someone looking through the grid.
    const int visibleRows = std::max(1, view->viewport()->height() / std::max(1, rowHeight));
    for (int row = 0; row <= (clips - 1) / perRow && thumbClock.elapsed() < 1800000; row += visibleRows) {
        view->setContentOffset(QPoint(0, row * rowHeight));
        spin(20);
        QElapsedTimer rest;
        rest.start();
        while (view->isWorkerRunning() && rest.elapsed() < 10000)
            spin(10);
    }
    const double thumbStall = meter.stop();
    const QString thumbDetail = meter.detail();
    const double thumbTime = thumbClock.nsecsElapsed() / 1e6;
    const WriteCounters written = WriteCounters::now() - before;
    const int made = static_cast<int>(jpegs());
    long long jpegBytes = 0;
    for (const QFileInfo& f : QDir(cache).entryInfoList({QStringLiteral("*.jpg")}, QDir::Files))
        jpegBytes += f.size();

    std::printf("library-scroll: %d files (%d clips), %s profile\n", files, clips, device.c_str());
    for (size_t r = 0; r < ratios.size(); ++r)
        std::printf("  first painted row, round %zu      %8.1f ms, ls -l %6.1f ms  (%.2fx)\n", r + 1, paintTimes[r],
                    lsTimes[r], ratios[r]);
    std::printf("  first row / ls -l                 min %.2fx  median %.2fx  max %.2fx\n", sortedRatios.front(),
                sortedRatios[sortedRatios.size() / 2], sortedRatios.back());
    std::printf("  scroll to the end                 %8.1f ms, longest main-thread stall %6.1f ms %s\n", scrollTime,
                scrollStall, qPrintable(scrollDetail));
    std::printf("  grid thumbnails made              %8d in %.1f ms, longest main-thread stall %6.1f ms %s\n", made,
                thumbTime, thumbStall, qPrintable(thumbDetail));
    std::printf("  written while making them        %8.1f MiB in write calls (%.1f MiB of JPEGs, %.1f MiB the rest), "
                "%.1f MiB to the disk\n",
                mib(written.wchar), mib(jpegBytes), mib(written.wchar - jpegBytes), mib(written.writeBytes));
    std::printf("                                    %8ld fsync, %ld fdatasync, %ld rename\n", written.fsyncs,
                written.fdatasyncs, written.renames);
    delete explorer;
    return 0;
}
