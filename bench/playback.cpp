// playback: what playing a file costs in the real `kestrel` program against mpv, watched from outside, in one run.
//
//   playback [--runs N] [--seconds S] [--media DIR] [--only CASE,...] [--players P,...] [--cores N]
//
// Run it under an X display with room for a 1920x1080 window (xvfb-run -a -s "-screen 0 1920x1200x24"
// build/bench/playback). It needs the ffmpeg CLI (the clips and the observer), mpv (the reference), pulseaudio (the
// null sink) and xdotool (the pause key).
//
// Players (P): kestrel-default (the program as a new user gets it: a fresh home, no settings, so the decoding mode
// is the automatic one), kestrel-software and kestrel-system (the same, with the software or the hardware decoding
// mode stored; the latter plays an .mp4 through the system player and the .mkv of the fresh/resumed rows in hybrid
// mode, the system player showing the loopback stream, and is left out unless asked for; the rows of the
// "h264-1080p-in-mkv" clip, the 1080p clip as Matroska, show it in hybrid mode), mpv-x11
// (--vo=x11) and mpv-gpu (--vo=gpu on an X11 EGL context: Mesa's software GL under Xvfb). All of them run on N cores
// (default 4: the first N of the cores the bench was started on, e.g. by taskset, set by affinity before the exec;
// the observer and the other helpers get the rest), send their sound to the null sink of a private PulseAudio
// server, and draw in a window of the same size at the top left of the screen. The runs alternate the players, the
// order turning from run to run. Kestrel's speed is set as a user sets it: after its first picture, clicks on the
// player screen's speed button and the popup's "+" (found through the widget map the program writes when
// KESTREL_WIDGET_MAP is set, for those runs only), then the popup is closed and the bars left to hide before the watch
// begins.
//
// The clips (made once into DIR by the ffmpeg CLI, default a temporary folder) carry their frame index as a row of
// 16 black and white blocks across the middle of the picture (a white and a black reference block, 12 bits, a parity
// block and its inverse), which survives any scaling, and the number drawn as text for eyes. An observer (ffmpeg's
// x11grab at 100 grabs a second of a few rows through the middle of the picture, on the cores the players do not
// use) reads the index back from every grab; a grab that catches a blend of two pictures fails the parity and counts
// as no grab. Nothing is read from a player's own counters.
//
// Cases (CASE matches any part of a row's name, e.g. "h264-1080p", "2x", "psnr", "first"):
//  - play <clip> <window> <speed>: after 3 s of playing, S s (default 8) are watched:
//      CPU s per media s: utime + stime of the player's whole process tree (all threads, every child, children
//        that ended) from /proc, over the media seconds the observer saw go by;
//      peak RSS MB: VmHWM of the process and of its children;
//      never shown %: pictures between the first and the last one seen that no grab saw;
//      holds > 2 periods: pictures that stayed on screen longer than two picture periods (at the speed), and the
//        longest stay in ms.
//  - psnr <clip> <window>: paused after 3 s of playing; the picture on screen against the same source frame (its
//    index read from the screen) scaled by ffmpeg (lanczos, accurate rounding, full chroma interpolation, BT.709),
//    over the picture with the bands where a player puts its controls (the top and bottom eighth of the window, and
//    its right-hand eighth) masked; the best of the placements one pixel around the centred one.
//  - paused <clip> <window>: paused by the user (the space key; mpv's pause property) after 3 s of playing; the
//    wake-ups per second of the whole process tree (voluntary and involuntary context switches of every thread, from
//    /proc/PID/task/*/status) over S s from the pause, and over S s from 6 s after it (run it with --seconds 20).
//    The threads that woke most over each are printed as the bench goes. "paused h264-1080p-in-mkv" is the same
//    clip as Matroska, which kestrel-system plays in hybrid mode.
//  - first picture: seconds from the fork until the window shows a picture of the clip, whatever processes the
//    program starts before it; "fresh" and "resumed at 12 s" open a 40 s H.264 MKV without and with a stored
//    position of 12 s, and wait for a picture at or past 9.5 s for the latter (its key picture lies at most 2 s
//    before it), in a home that has the system player's plugin registry from an earlier start (Kestrel only: mpv
//    keeps no position unless told); "handed over" gives the same MKV to a running window (Kestrel started without
//    a file, then a second `kestrel FILE`; mpv started idle, then its loadfile command) in such a home, timed from
//    the hand-over.
//  - sync <clip> 1x, 1x->1.5x (and 2x, 0.8x, 0.7x, 0.5x), after a seek, after a 4 s pause: the sound against the
//    picture, from outside: the clips (an MP4, which kestrel-system plays through the system player, and an MKV,
//    which it plays in hybrid mode) click at every whole second, on a picture boundary; the null sink's monitor is
//    recorded (parec) and each click's playback is timed against the picture on screen then (a line through the
//    grabs of the 1.2 s around it, so that pictures shown unevenly count by where they stand on average; after an
//    action only those from the action on, and after a new speed only those on the click's side of where the picture
//    took it up, which a player may do some time after it is asked: the bend of the old pace into the new that fits
//    the grabs best), both on the steady clock. Watched for S s after 3 s of playing, or from
//    what is done then: a speed change (Kestrel's popup, from its last press of "+" or "-", so the first click after
//    the change counts; mpv's speed property), a seek to 60 % (Kestrel's seek bar dragged along its track; mpv's seek
//    command), a pause of 4 s (the space key; mpv's pause property). Rows: the most the sound came ahead of and
//    behind the picture, and the mean (positive: behind). KESTREL_BENCH_TRACE prints every click's offset;
//    KESTREL_BENCH_DUMP=PREFIX writes each sync case's grabs and clicks to PREFIX-PLAYER-CLIP-ACT.txt (ACT: 1x, 1.5x,
//    seek0.6, pause4, ...), and the player's output beside them (.log).
//  - steps <mp4|mkv> +N and -N: from 1x, "+" pressed N times quickly, and from 2x, "-" (Kestrel's speed popup,
//    opened after the first picture, one xdotool run with 120 ms between the presses; mpv's "add speed 0.1" or
//    "add speed -0.1" as often and as far apart; for -N both are brought to 2x first, Kestrel by ten quick presses of
//    "+", and played on 3 s), watched from the first press to S s after the last, on a 640x360 clip whose sound is a
//    sweep (its pitch tells its media time, which the tempo processors keep). kestrel-system plays the .mp4 through the
//    system player, the .mkv in hybrid mode. Rows: the picture's longest stay; the sound passed over (media time the
//    sweep jumped forward between runs of sound that follow on, less a piece at twice the speed) and heard twice, the
//    longest silence, all from the recording of the null sink's monitor; and the speed the picture plays at over the
//    last 3 s watched. KESTREL_BENCH_DUMP=PREFIX writes the grabs and the heard media times to
//    PREFIX-PLAYER-CLIP-stepsN.txt.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// ---- processes ----

int g_cores = 4;

struct Proc {
    pid_t pid = -1;
    std::string outPath;       // its standard output and error
    Clock::time_point started; // just before the fork
};

// The cores the bench was started on (taskset): the players and helpers share them out.
std::vector<int> g_allowed;

void pinTo(int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = first; i < first + count && i < static_cast<int>(g_allowed.size()); ++i)
        CPU_SET(g_allowed[i], &set);
    if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

// env entries "NAME=value" are set, "NAME" alone unset. The players get the first g_cores of the bench's cores, helpers
// the rest (or the players' too, where there are no more).
Proc spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath,
           bool player = true, int stdoutFd = -1) {
    Proc p;
    p.outPath = outPath;
    p.started = Clock::now();
    p.pid = fork();
    if (p.pid == 0) {
        setpgid(0, 0);
        if (player)
            pinTo(0, g_cores);
        else
            pinTo(static_cast<int>(g_allowed.size()) > g_cores ? g_cores : 0, static_cast<int>(g_allowed.size()));
        for (const std::string& e : env) {
            if (e.find('=') == std::string::npos)
                unsetenv(e.c_str());
            else
                putenv(const_cast<char*>(e.c_str()));
        }
        if (FILE* out = std::fopen(outPath.c_str(), "w")) {
            dup2(fileno(out), 2);
            dup2(stdoutFd >= 0 ? stdoutFd : fileno(out), 1);
        }
        if (FILE* in = std::fopen("/dev/null", "r")) dup2(fileno(in), 0);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(p.pid, p.pid);
    return p;
}

// Ends the process as a user would (SIGTERM: the players close their file and quit), killing its group if it hangs.
void stop(Proc& p) {
    if (p.pid <= 0) return;
    kill(p.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(p.pid, &status, WNOHANG) == 0; ++i)
        sleepFor(0.05);
    if (waitpid(p.pid, &status, WNOHANG) == 0) {
        kill(-p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
    }
    kill(-p.pid, SIGKILL); // anything it left behind
    p.pid = -1;
}

struct ProcStat {
    pid_t ppid = 0;
    double cpu = 0; // utime + stime + cutime + cstime, seconds
    double hwmMB = 0;
};

std::map<pid_t, ProcStat> allProcs() {
    std::map<pid_t, ProcStat> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> f;
        std::string field;
        while (rest >> field && f.size() < 16)
            f.push_back(field);
        if (f.size() < 15) continue;
        ProcStat s;
        s.ppid = std::atoi(f[1].c_str());
        s.cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str()) + std::atof(f[13].c_str()) +
                 std::atof(f[14].c_str())) /
                tick;
        out[std::atoi(e->d_name)] = s;
    }
    closedir(d);
    return out;
}

std::vector<pid_t> tree(pid_t root, const std::map<pid_t, ProcStat>& procs) {
    std::vector<pid_t> out = {root};
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, s] : procs)
            if (s.ppid == out[i]) out.push_back(pid);
    return out;
}

// CPU seconds of the process and all its descendants, living or ended.
double treeCpu(pid_t root) {
    const auto procs = allProcs();
    double cpu = 0;
    for (pid_t p : tree(root, procs))
        if (auto it = procs.find(p); it != procs.end()) cpu += it->second.cpu;
    return cpu;
}

double treePeakRssMB(pid_t root) {
    const auto procs = allProcs();
    double mb = 0;
    for (pid_t p : tree(root, procs)) {
        const std::string status = readFile("/proc/" + std::to_string(p) + "/status");
        const size_t at = status.find("VmHWM:");
        if (at != std::string::npos) mb += std::atof(status.c_str() + at + 6) / 1024.0;
    }
    return mb;
}

// Context switches (voluntary and involuntary) of every thread of the process and its descendants, by thread: a
// thread that sleeps without a time-out does not move. Keyed by "pid/tid name".
std::map<std::string, long> treeSwitches(pid_t root) {
    std::map<std::string, long> out;
    for (pid_t p : tree(root, allProcs())) {
        const std::string dir = "/proc/" + std::to_string(p) + "/task";
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string task = dir + "/" + e->d_name;
            std::string name = readFile(task + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            const std::string status = readFile(task + "/status");
            long sum = 0;
            for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
                const size_t at = status.find(key);
                if (at != std::string::npos) sum += std::atol(status.c_str() + at + std::strlen(key));
            }
            out[std::to_string(p) + "/" + e->d_name + " " + name] = sum;
        }
        closedir(d);
    }
    return out;
}

// Wake-ups between two readings: the switches of the threads that lived through both (a thread that came or went
// meanwhile counts from zero or to its last reading).
long switchesBetween(const std::map<std::string, long>& a, const std::map<std::string, long>& b,
                     std::vector<std::pair<long, std::string>>* movers = nullptr) {
    long sum = 0;
    for (const auto& [task, n] : b) {
        const auto it = a.find(task);
        const long moved = n - (it == a.end() ? 0 : it->second);
        sum += moved;
        if (movers && moved > 0) movers->push_back({moved, task});
    }
    if (movers) std::sort(movers->rbegin(), movers->rend());
    return sum;
}

// ---- the frame index in the picture ----

constexpr int kBlocks = 16, kBits = 12;

// The ffmpeg filter chain that draws the index of each picture into it (after the noise, so the blocks stay clean),
// across the left `span` of the picture's width.
std::string indexFilter(double span = 1) {
    const std::string w = "iw*" + std::to_string(span);
    std::string sum;
    for (int b = 0; b < kBits; ++b)
        sum += (b ? "+" : "") + std::string("mod(floor(n/") + std::to_string(1 << b) + ")\\,2)";
    auto box = [&w](int k, const std::string& color, const std::string& enable) {
        std::string s = ",drawbox=x=" + w + "*" + std::to_string(k) + "/16:y=ih*0.44:w=" + w +
                        "/16+1:h=ih*0.12:color=" + color + ":t=fill";
        if (!enable.empty()) s += ":enable='" + enable + "'";
        return s;
    };
    std::string f = "drawbox=x=0:y=ih*0.44:w=" + w + ":h=ih*0.12:color=black:t=fill";
    f += box(0, "white", "");
    for (int b = 0; b < kBits; ++b)
        f += box(b + 1, "white", "mod(floor(n/" + std::to_string(1 << b) + ")\\,2)");
    f += box(13, "white", "mod(" + sum + "\\,2)");
    f += box(14, "white", "eq(mod(" + sum + "\\,2)\\,0)");
    f += ",drawtext=text='%{n}':x=w/40:y=h/20:fontsize=h/14:fontcolor=white:box=1:boxcolor=black@0.6";
    return f;
}

// Reads the index from grey rows through the blocks; -1 when they do not hold a whole, single picture.
int decodeIndex(const std::vector<double>& columnMeans) {
    const int width = static_cast<int>(columnMeans.size());
    if (width < kBlocks * 4) return -1;
    double v[kBlocks];
    for (int k = 0; k < kBlocks; ++k) {
        const int x0 = static_cast<int>((k + 0.3) * width / kBlocks),
                  x1 = static_cast<int>((k + 0.7) * width / kBlocks);
        double s = 0;
        for (int x = x0; x < x1; ++x)
            s += columnMeans[x];
        v[k] = s / std::max(1, x1 - x0);
    }
    const double white = v[0], black = v[15], range = white - black;
    if (range < 80) return -1;
    const double mid = (white + black) / 2;
    int bits[kBlocks];
    for (int k = 0; k < kBlocks; ++k) {
        if (std::fabs(v[k] - mid) < 0.3 * range) return -1; // a blend of two pictures, or something over it
        bits[k] = v[k] > mid;
    }
    int index = 0, parity = 0;
    for (int b = 0; b < kBits; ++b) {
        index |= bits[b + 1] << b;
        parity ^= bits[b + 1];
    }
    if (bits[13] != parity || bits[14] == parity) return -1;
    return index;
}

// Column means of `rows` rows of 32-bit BGRX pixels, as grey.
std::vector<double> columnsOf(const uint8_t* p, int width, int rows, int stride) {
    std::vector<double> c(width, 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* q = p + y * stride + 4 * x;
            c[x] += (0.0722 * q[0] + 0.7152 * q[1] + 0.2126 * q[2]) / rows;
        }
    return c;
}

// ---- the X server ----

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The picture of a vw x vh video fitted into r, centred.
Rect fit(const Rect& r, int vw, int vh) {
    Rect p;
    if (r.w * vh <= r.h * vw) {
        p.w = r.w;
        p.h = static_cast<int>(std::lround(static_cast<double>(r.w) * vh / vw));
    } else {
        p.h = r.h;
        p.w = static_cast<int>(std::lround(static_cast<double>(r.h) * vw / vh));
    }
    p.x = r.x + (r.w - p.w) / 2;
    p.y = r.y + (r.h - p.h) / 2;
    return p;
}

class Display {
public:
    Display() {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~Display() { xcb_disconnect(m_c); }
    bool ok() const { return m_root != 0; }

    // The largest mapped window of the process (by _NET_WM_PID), in root coordinates; w = 0 when none.
    Rect windowOf(pid_t pid) {
        m_pidAtom = atom("_NET_WM_PID");
        xcb_window_t best = 0;
        int bestArea = 0;
        search(m_root, pid, &best, &bestArea);
        Rect r;
        if (!best) return r;
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, best), nullptr);
        xcb_translate_coordinates_reply_t* t =
            xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, best, m_root, 0, 0), nullptr);
        if (g && t) r = {t->dst_x, t->dst_y, g->width, g->height};
        std::free(g);
        std::free(t);
        m_window = best;
        return r;
    }
    xcb_window_t lastWindow() const { return m_window; }
    int screenWidth() const { return xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->width_in_pixels; }
    int screenHeight() const { return xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->height_in_pixels; }

    // BGRX pixels of a part of the screen; empty when it cannot be read.
    std::vector<uint8_t> grab(const Rect& r) {
        std::vector<uint8_t> out;
        if (r.w <= 0 || r.h <= 0) return out;
        // In bands: one reply is limited in size.
        const int band = std::max(1, (1 << 20) / (r.w * 4));
        for (int y = 0; y < r.h; y += band) {
            const int h = std::min(band, r.h - y);
            xcb_get_image_reply_t* img = xcb_get_image_reply(
                m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, r.x, r.y + y, r.w, h, ~0u), nullptr);
            if (!img || xcb_get_image_data_length(img) < r.w * h * 4) {
                std::free(img);
                return {};
            }
            const uint8_t* p = xcb_get_image_data(img);
            out.insert(out.end(), p, p + r.w * h * 4);
            std::free(img);
        }
        return out;
    }

    // The index shown in the picture rectangle, -1 when none.
    int indexIn(const Rect& pic) {
        const Rect rows{pic.x, pic.y + pic.h / 2 - 2, pic.w, 4};
        const std::vector<uint8_t> px = grab(rows);
        if (px.empty()) return -1;
        return decodeIndex(columnsOf(px.data(), rows.w, rows.h, rows.w * 4));
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }
    void search(xcb_window_t w, pid_t pid, xcb_window_t* best, int* bestArea) {
        xcb_get_property_reply_t* prop =
            xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (prop && xcb_get_property_value_length(prop) == 4 &&
            *static_cast<uint32_t*>(xcb_get_property_value(prop)) == static_cast<uint32_t>(pid)) {
            xcb_get_window_attributes_reply_t* a =
                xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr);
            xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr);
            if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && g->width * g->height > *bestArea) {
                *best = w;
                *bestArea = g->width * g->height;
            }
            std::free(a);
            std::free(g);
        }
        std::free(prop);
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
        if (!tree) return;
        xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            search(children[i], pid, best, bestArea);
        std::free(tree);
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = 0;
    xcb_window_t m_window = 0;
};

// ---- the observer: x11grab of a few rows through the picture ----

struct Grab {
    double t; // steady seconds
    int index;
};

class Observer {
public:
    Observer(const Rect& pic, int fps, const std::string& logPath) {
        m_rows = {pic.x, pic.y + pic.h / 2 - 2, pic.w & ~1, 4};
        int fds[2];
        if (pipe(fds) != 0) return;
        const char* display = std::getenv("DISPLAY");
        char input[128];
        std::snprintf(input, sizeof input, "%s+%d,%d", display ? display : ":0", m_rows.x, m_rows.y);
        m_proc = spawn({"ffmpeg",
                        "-nostdin",
                        "-v",
                        "error",
                        "-f",
                        "x11grab",
                        "-draw_mouse",
                        "0",
                        "-framerate",
                        std::to_string(fps),
                        "-video_size",
                        std::to_string(m_rows.w) + "x" + std::to_string(m_rows.h),
                        "-i",
                        input,
                        "-fps_mode",
                        "passthrough",
                        "-f",
                        "rawvideo",
                        "-pix_fmt",
                        "bgr0",
                        "-flush_packets",
                        "1",
                        "pipe:1"},
                       {}, logPath, false, fds[1]);
        close(fds[1]);
        m_fd = fds[0];
        m_thread = std::thread([this] { readLoop(); });
    }
    ~Observer() { finish(); }

    void finish() {
        if (m_proc.pid > 0) stop(m_proc);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    std::vector<Grab> grabs() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_grabs;
    }

private:
    void readLoop() {
        const size_t frame = static_cast<size_t>(m_rows.w) * m_rows.h * 4;
        std::vector<uint8_t> buf(frame);
        size_t have = 0;
        for (;;) {
            const ssize_t n = read(m_fd, buf.data() + have, frame - have);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
            if (have < frame) continue;
            have = 0;
            const double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
            const int index = decodeIndex(columnsOf(buf.data(), m_rows.w, m_rows.h, m_rows.w * 4));
            std::lock_guard<std::mutex> guard(m_lock);
            m_grabs.push_back({t, index});
        }
    }

    Rect m_rows;
    Proc m_proc;
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_lock; // m_grabs
    std::vector<Grab> m_grabs;
};

double nowSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct Watched {
    double mediaSeconds = NAN, neverShownPct = NAN, longestHoldMs = NAN, grabRate = NAN;
    int holds = 0, seen = 0, missing = 0;
};

// What the grabs between t0 and t1 saw of pictures of `fps` played at `speed`.
Watched analyse(const std::vector<Grab>& all, double t0, double t1, double fps, double speed) {
    Watched w;
    std::vector<Grab> g;
    int valid = 0;
    for (const Grab& x : all)
        if (x.t >= t0 && x.t <= t1) {
            g.push_back(x);
            valid += x.index >= 0;
        }
    if (valid < 2) return w;
    w.grabRate = g.size() / (t1 - t0);
    std::set<int> seen;
    int first = -1, last = -1;
    for (const Grab& x : g)
        if (x.index >= 0) {
            if (first < 0) first = x.index;
            // A seek or a loop backwards would end the span; none happens here.
            if (x.index >= last) last = x.index;
            seen.insert(x.index);
        }
    const int span = last - first + 1;
    w.seen = static_cast<int>(seen.size());
    w.missing = span - w.seen;
    w.neverShownPct = 100.0 * w.missing / span;
    w.mediaSeconds = (last - first) / fps;
    // Stays: from the first grab of a picture to the first grab of the next one; the first and last are cut short.
    const double period = 1.0 / (fps * speed);
    double longest = 0;
    int current = -2;
    double from = 0;
    bool firstStay = true;
    for (const Grab& x : g) {
        if (x.index < 0 || x.index == current) continue;
        if (current >= 0 && !firstStay) {
            const double stay = x.t - from;
            longest = std::max(longest, stay);
            if (stay > 2 * period) ++w.holds;
        }
        if (current >= 0) firstStay = false;
        current = x.index;
        from = x.t;
    }
    w.longestHoldMs = longest * 1000;
    return w;
}

// ---- the sound: a private PulseAudio server with a null sink ----

struct Pulse {
    Proc proc;
    std::string socket;
    bool start(const std::string& dir) {
        run("mkdir -p " + quote(dir));
        socket = dir + "/native";
        proc = spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
                      "--use-pid-file=no", "--log-level=error",
                      "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                      "--load=module-null-sink sink_name=bench", "--load=module-always-sink"},
                     {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "XDG_CONFIG_HOME=" + dir}, dir + "/log.txt", false);
        for (int i = 0; i < 100; ++i) {
            if (exists(socket) && run("PULSE_SERVER=unix:" + quote(socket) + " pactl info >/dev/null 2>&1") == 0)
                return true;
            sleepFor(0.1);
        }
        return false;
    }
};

// ---- the sound as the sink played it: its monitor recorded by parec ----

class Recorder {
public:
    static constexpr int kRate = 48000;

    Recorder(const std::string& pulseSocket, const std::string& logPath) {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_proc = spawn({"parec", "--raw", "--format=s16le", "--rate=" + std::to_string(kRate), "--channels=1",
                        "--latency-msec=5", "-d", "bench.monitor"},
                       {"PULSE_SERVER=unix:" + pulseSocket}, logPath, false, fds[1]);
        close(fds[1]);
        m_fd = fds[0];
        m_thread = std::thread([this] { readLoop(); });
    }
    ~Recorder() { finish(); }

    void finish() {
        if (m_proc.pid > 0) stop(m_proc);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // Steady seconds at which the sink played each click's first loud sample.
    std::vector<double> onsets() const {
        std::vector<double> out;
        double lastLoud = -1;
        for (size_t i = 0; i < m_samples.size(); ++i) {
            if (std::abs(m_samples[i]) < 3000) continue;
            const double t = m_anchor + static_cast<double>(i) / kRate;
            if (lastLoud < 0 || t - lastLoud > 0.2) out.push_back(t);
            lastLoud = t;
        }
        return out;
    }

    // The samples the sink played from t0 to t1 (steady seconds); `first` gets the time of the first one.
    std::vector<int16_t> between(double t0, double t1, double* first) const {
        const auto from = static_cast<int64_t>(std::max(0.0, (t0 - m_anchor) * kRate));
        const auto to = std::min<int64_t>(static_cast<int64_t>(m_samples.size()),
                                          static_cast<int64_t>(std::max(0.0, (t1 - m_anchor) * kRate)));
        *first = m_anchor + static_cast<double>(from) / kRate;
        if (to <= from) return {};
        return std::vector<int16_t>(m_samples.begin() + from, m_samples.begin() + to);
    }

private:
    void readLoop() {
        std::vector<int16_t> buf(1024);
        for (;;) {
            const ssize_t n = read(m_fd, buf.data(), buf.size() * 2);
            if (n <= 0) break;
            const double t = nowSecondsSteady();
            m_samples.insert(m_samples.end(), buf.begin(), buf.begin() + n / 2);
            // The chunk that came soonest after it was played dates the stream: sample i at anchor + i / rate.
            m_anchor = std::min(m_anchor, t - static_cast<double>(m_samples.size()) / kRate);
        }
    }
    static double nowSecondsSteady() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

    Proc m_proc;
    int m_fd = -1;
    std::thread m_thread;
    std::vector<int16_t> m_samples;
    double m_anchor = 1e300;
};

// ---- the clips ----

struct Clip {
    std::string name, path;
    int w = 1920, h = 1080;
    double fps = 25, seconds = 0;
    // The part of the width the index lies across, from the left (where the player's popups and side panel leave it
    // in sight).
    double span = 1;
    Rect indexRect(const Rect& pic) const { return {pic.x, pic.y, static_cast<int>(pic.w * span), pic.h}; }
};

bool make(const std::string& path, const std::string& work, int w, int h, double seconds, const std::string& video,
          const std::string& audio = "sine=f=440:r=48000", double span = 1) {
    if (exists(path)) return true;
    std::fprintf(stderr, "making %s\n", path.c_str());
    const std::string script = work + "/filter.txt";
    std::ofstream(script) << "noise=alls=14:allf=t+u," << indexFilter(span);
    const std::string ext = path.substr(path.rfind('.'));
    const std::string part = path + ".part" + ext;
    char d[32];
    std::snprintf(d, sizeof d, "%.0f", seconds);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" +
                            std::to_string(h) + ":r=25:d=" + d + " -f lavfi -i " + audio + ":d=" + d +
                            " -filter_script:v " + quote(script) + " " + video +
                            " -colorspace bt709 -color_primaries bt709 -color_trc bt709 -c:a aac -b:a 128k -ac 2 "
                            "-shortest " +
                            quote(part) + " && mv " + quote(part) + " " + quote(path);
    return run(cmd) == 0;
}

// ---- the players ----

enum class Who { KestrelDefault, KestrelSoftware, KestrelSystem, MpvX11, MpvGpu };
const char* whoName(Who w) {
    switch (w) {
    case Who::KestrelDefault:
        return "kestrel-default";
    case Who::KestrelSoftware:
        return "kestrel-software";
    case Who::KestrelSystem:
        return "kestrel-system";
    case Who::MpvX11:
        return "mpv-x11";
    case Who::MpvGpu:
        return "mpv-gpu";
    }
    return "";
}
bool isKestrel(Who w) {
    return w == Who::KestrelDefault || w == Who::KestrelSoftware || w == Who::KestrelSystem;
}

struct Setup {
    std::string kestrel, storeTool, work, pulse;
    std::string gstRegistry; // a made registry to give each home, or none (a new user's first start)
    double seconds = 8;
};

struct Player {
    Proc proc;
    std::string home, ipcSocket;
    Who who;
    std::vector<std::string> env; // Kestrel's, for a second start that hands over to it
};

std::vector<std::string> soundEnv(const Setup& s) {
    return {"PULSE_SERVER=unix:" + s.pulse, "SDL_AUDIODRIVER=pulseaudio"};
}

// Kestrel in a fresh home: nothing but the window's place (so it opens at the size asked for) and, for the software
// player, the decoding mode. `resumeAt` > 0 stores that position for the clip.
Player startKestrel(const Setup& s, Who who, const Clip& clip, int w, int h, double speed, const std::string& tag,
                    double resumeAt = 0, bool open = true) {
    Player p;
    p.who = who;
    p.home = s.work + "/home-" + tag;
    run("rm -rf " + quote(p.home) + " && mkdir -p " + quote(p.home + "/.config/kestrel"));
    const std::string docs = p.home + "/.local/share/kestrel/Documents";
    if (who != Who::KestrelDefault || resumeAt > 0) run("mkdir -p " + quote(docs));
    if (who != Who::KestrelDefault)
        run(quote(s.storeTool) + " " + quote(docs) + " set decodeMode " + (who == Who::KestrelSoftware ? "2" : "1") +
            " >/dev/null 2>&1");
    if (resumeAt > 0)
        run(quote(s.storeTool) + " " + quote(docs) + " fileinfo add " + quote(clip.path) + " playPosition " +
            std::to_string(resumeAt) + " duration " + std::to_string(clip.seconds) + " >/dev/null 2>&1");
    if (!s.gstRegistry.empty()) {
        // A user who comes back: the system player's plugin registry was made on an earlier start.
        run("mkdir -p " + quote(p.home + "/.cache/gstreamer-1.0") + " && cp " + quote(s.gstRegistry) + " " +
            quote(p.home + "/.cache/gstreamer-1.0/"));
    }
    std::ofstream(p.home + "/.config/kestrel/defaults.ini")
        << "[General]\nWindowPlacementPad=@Rect(0 0 " << w << " " << h << ")\n";
    std::vector<std::string> env = {"HOME=" + p.home,      "KESTREL_DOCUMENTS",
                                    "XDG_CONFIG_HOME",     "XDG_DATA_HOME",
                                    "XDG_CACHE_HOME",      "KESTREL_DEVICE",
                                    "QT_QPA_PLATFORM=xcb", "KESTREL_HANDOVER_NAME=" + p.home + "/handover.sock"};
    for (const std::string& e : soundEnv(s))
        env.push_back(e);
    // The loopback stream of hybrid mode on a free port: with the fixed one taken (another program, a test run beside
    // the bench), the program would fall back to software mode and the row would measure that.
    env.push_back("KESTREL_HLS_PORT=0");
    // Another speed is set on the player screen by clicks, found through the program's widget map.
    if (speed != 1.0) env.push_back("KESTREL_WIDGET_MAP=" + p.home + "/map.json");
    std::vector<std::string> args = {s.kestrel};
    if (open) args.push_back(clip.path);
    p.proc = spawn(args, env, p.home + "/out.txt");
    p.env = env;
    return p;
}

Player startMpv(const Setup& s, Who who, const Clip& clip, int w, int h, double speed, const std::string& tag,
                double startAt = 0, bool open = true) {
    Player p;
    p.who = who;
    p.home = s.work + "/mpv-" + tag;
    run("rm -rf " + quote(p.home) + " && mkdir -p " + quote(p.home));
    p.ipcSocket = p.home + "/ipc.sock";
    std::vector<std::string> args = {"mpv",
                                     "--no-config",
                                     "--really-quiet",
                                     "--hwdec=no",
                                     "--ao=pulse",
                                     "--osc=no",
                                     "--geometry=" + std::to_string(w) + "x" + std::to_string(h) + "+0+0",
                                     "--speed=" + std::to_string(speed),
                                     "--input-ipc-server=" + p.ipcSocket};
    if (who == Who::MpvX11) {
        args.push_back("--vo=x11");
    } else {
        args.push_back("--vo=gpu");
        args.push_back("--gpu-context=x11egl"); // Mesa's software renderer draws it under Xvfb
    }
    if (startAt > 0) args.push_back("--start=" + std::to_string(startAt));
    if (open)
        args.push_back(clip.path);
    else
        args.insert(args.end(), {"--idle=yes", "--force-window=yes"});
    std::vector<std::string> env = {"HOME=" + p.home};
    for (const std::string& e : soundEnv(s))
        env.push_back(e);
    p.proc = spawn(args, env, p.home + "/out.txt");
    return p;
}

Player start(const Setup& s, Who who, const Clip& clip, int w, int h, double speed, const std::string& tag) {
    return isKestrel(who) ? startKestrel(s, who, clip, w, h, speed, tag) : startMpv(s, who, clip, w, h, speed, tag);
}

// Waits for a picture of the clip at or past `minIndex` in the player's window; gives its rectangle and the seconds
// since the fork (NAN on time-out).
double waitPicture(Player& p, const Clip& clip, Rect* pic, int minIndex = 0, double timeout = 40) {
    Display x;
    while (since(p.proc.started) < timeout) {
        const Rect win = x.windowOf(p.proc.pid);
        if (win.w > 0) {
            const Rect r = fit(win, clip.w, clip.h);
            const int index = x.indexIn(clip.indexRect(r));
            static const bool trace = std::getenv("KESTREL_BENCH_TRACE") != nullptr;
            static int shown = -2;
            if (trace && index != shown) {
                std::fprintf(stderr, "  %.3f s: picture %d\n", since(p.proc.started), index);
                shown = index;
            }
            if (index >= minIndex) {
                if (pic) *pic = r;
                return since(p.proc.started);
            }
        }
        sleepFor(0.002);
    }
    return NAN;
}

std::string mpvIpc(const std::string& socketPath, const std::string& request);

// A file handed to a running window: Kestrel started without a file (its library showing), then `kestrel FILE` as a
// second start, which hands the file over; mpv started idle with a window, then its loadfile command. Seconds from
// the hand-over until the running window shows a picture of the clip (NAN on time-out).
double handOverToPicture(const Setup& s, Who who, const Clip& clip, const std::string& tag) {
    Player p = isKestrel(who) ? startKestrel(s, who, clip, 768, 1024, 1, tag, 0, false)
                              : startMpv(s, who, clip, 768, 1024, 1, tag, 0, false);
    Display x;
    while (since(p.proc.started) < 40 && x.windowOf(p.proc.pid).w <= 0)
        sleepFor(0.05);
    sleepFor(2); // the window has settled
    p.proc.started = Clock::now();
    if (isKestrel(who)) {
        Proc second = spawn({s.kestrel, clip.path}, p.env, p.home + "/handover.txt");
        int status = 0;
        waitpid(second.pid, &status, 0);
    } else {
        mpvIpc(p.ipcSocket, R"({"command":["loadfile",")" + clip.path + R"("]})");
    }
    const double t = waitPicture(p, clip, nullptr);
    stop(p.proc);
    return t;
}

std::string mpvIpc(const std::string& socketPath, const std::string& request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return {};
    }
    const std::string line = request + "\n";
    std::string reply;
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            reply += c;
    }
    close(fd);
    return reply;
}

// ---- the real program's speed, set on its player screen as a user sets it ----

// One named widget of the program's widget map (KESTREL_WIDGET_MAP): its visible rectangle and text.
struct MapWidget {
    bool found = false;
    int x = 0, y = 0, w = 0, h = 0;
    std::string text;
};

MapWidget mapFind(const std::string& mapPath, const std::string& name) {
    MapWidget m;
    const std::string map = readFile(mapPath);
    // Compact JSON, one flat object per widget; its keys come in order (name before text before visible).
    const size_t at = map.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return m;
    const size_t open = map.rfind('{', at), close = map.find('}', at);
    if (open == std::string::npos || close == std::string::npos) return m;
    const std::string o = map.substr(open, close - open);
    const size_t v = o.find("\"visible\":[");
    if (v == std::string::npos || std::sscanf(o.c_str() + v + 11, "%d,%d,%d,%d", &m.x, &m.y, &m.w, &m.h) != 4) return m;
    const size_t t = o.find("\"text\":\"");
    if (t != std::string::npos) m.text = o.substr(t + 8, o.find('"', t + 8) - (t + 8));
    m.found = m.w > 4 && m.h > 4;
    return m;
}

void clickAt(int x, int y) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Opens the speed popup from the right-hand panel, presses "+" (or "-") until the popup says `speed`, closes the
// popup and waits for the bars to hide themselves (5 s after they last showed). False when the screen never got
// there. `changed`, when given, receives the time of the last press.
bool setKestrelSpeed(Player& p, double speed, bool settle = true, double* changed = nullptr) {
    const std::string map = p.home + "/map.json";
    char want[16];
    std::snprintf(want, sizeof want, "%.2fx", speed);
    const auto started = Clock::now();
    auto shownSpeed = [&map] {
        const MapWidget popup = mapFind(map, "label");
        return popup.found ? popup.text : std::string();
    };
    while (since(started) < 60) {
        const MapWidget plus = mapFind(map, "speedIncrease");
        if (plus.found) {
            const std::string before = shownSpeed();
            if (before == want) break;
            const MapWidget minus = mapFind(map, "speedDecrease");
            const MapWidget& press = std::atof(before.c_str()) > speed && minus.found ? minus : plus;
            clickAt(press.x + press.w / 2, press.y + press.h / 2);
            if (changed) *changed = nowSeconds();
            // One step at a time: the next press once the popup shows this one.
            const auto pressed = Clock::now();
            while (shownSpeed() == before && since(pressed) < 3)
                sleepFor(0.05);
            continue;
        }
        const MapWidget button = mapFind(map, "speedButton");
        if (button.found) clickAt(button.x + button.w / 2, button.y + button.h / 2);
        const auto clicked = Clock::now();
        while (!mapFind(map, "speedIncrease").found && since(clicked) < 3)
            sleepFor(0.05);
        if (!mapFind(map, "speedIncrease").found) {
            // The bars were hidden: a tap on the picture shows them.
            Display x;
            const Rect win = x.windowOf(p.proc.pid);
            clickAt(win.x + win.w / 3, win.y + win.h / 2);
            sleepFor(0.5);
        }
    }
    if (shownSpeed() != want) return false;
    // A tap beside the popup closes it.
    Display x;
    const Rect win = x.windowOf(p.proc.pid);
    clickAt(win.x + win.w / 4, win.y + win.h / 2);
    const auto closing = Clock::now();
    while (mapFind(map, "speedIncrease").found && since(closing) < 5)
        sleepFor(0.05);
    if (settle) sleepFor(6);
    return !mapFind(map, "speedIncrease").found;
}

// Pauses or plays on as the user does: Kestrel's space key (which toggles), mpv's pause property.
void setPaused(Player& p, bool paused) {
    if (isKestrel(p.who)) {
        Display x;
        x.windowOf(p.proc.pid);
        run("xdotool key --window " + std::to_string(x.lastWindow()) + " space");
    } else {
        mpvIpc(p.ipcSocket, std::string(R"({"command":["set_property","pause",)") + (paused ? "true" : "false") + "]}");
    }
}

// Moves the position to `fraction` of the clip as a user does: Kestrel's seek bar dragged along its track (the bars
// shown first by a tap on the picture), mpv's seek command. Gives the time the drag ended (NAN when the bar was
// never found).
double seekPlayer(Player& p, const Clip& clip, double fraction) {
    if (!isKestrel(p.who)) {
        mpvIpc(p.ipcSocket, R"({"command":["seek",)" + std::to_string(fraction * clip.seconds) + R"(,"absolute"]})");
        return nowSeconds();
    }
    const std::string map = p.home + "/map.json";
    const auto started = Clock::now();
    MapWidget thumb = mapFind(map, "thumbImage"), track = mapFind(map, "backImage");
    while ((!thumb.found || !track.found) && since(started) < 20) {
        Display x;
        const Rect win = x.windowOf(p.proc.pid);
        clickAt(win.x + win.w / 3, win.y + win.h / 2);
        sleepFor(0.5);
        thumb = mapFind(map, "thumbImage");
        track = mapFind(map, "backImage");
    }
    if (!thumb.found || !track.found) return NAN;
    const int y = thumb.y + thumb.h / 2, x0 = thumb.x + thumb.w / 2;
    const int x1 = track.x + static_cast<int>(fraction * track.w);
    std::string drag = "xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y) + " mousedown 1";
    for (int i = 1; i <= 8; ++i)
        drag += " sleep 0.05 mousemove " + std::to_string(x0 + (x1 - x0) * i / 8) + " " + std::to_string(y);
    run(drag + " mouseup 1");
    return nowSeconds();
}

// ---- measurements ----

struct Series {
    std::vector<double> v;
    void add(double x) {
        if (!std::isnan(x)) v.push_back(x);
    }
    double median() const {
        if (v.empty()) return NAN;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
    std::string text(int decimals) const {
        if (v.empty()) return "-";
        char b[96];
        if (v.size() == 1) {
            std::snprintf(b, sizeof b, "%.*f", decimals, v[0]);
        } else {
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            std::snprintf(b, sizeof b, "%.*f (%.*f-%.*f)", decimals, median(), decimals, *lo, decimals, *hi);
        }
        return b;
    }
};

struct PlayFigures {
    double cpuPerMedia = NAN, rss = NAN;
    Watched watched;
};

PlayFigures measurePlay(const Setup& s, Player& p, const Clip& clip, double speed) {
    PlayFigures f;
    Rect pic;
    if (std::isnan(waitPicture(p, clip, &pic))) {
        std::fprintf(stderr, "  %s: no picture (%s)\n", whoName(p.who), p.proc.outPath.c_str());
        stop(p.proc);
        return f;
    }
    if (isKestrel(p.who) && speed != 1.0 && !setKestrelSpeed(p, speed)) {
        std::fprintf(stderr, "  %s: the speed could not be set (%s)\n", whoName(p.who), p.proc.outPath.c_str());
        stop(p.proc);
        return f;
    }
    Observer obs(pic, 100, p.home + "/observer.txt");
    sleepFor(3);
    const double c0 = treeCpu(p.proc.pid), t0 = nowSeconds();
    sleepFor(s.seconds);
    const double c1 = treeCpu(p.proc.pid), t1 = nowSeconds();
    f.rss = treePeakRssMB(p.proc.pid);
    obs.finish();
    stop(p.proc);
    f.watched = analyse(obs.grabs(), t0, t1, clip.fps, speed);
    if (f.watched.mediaSeconds > 0) f.cpuPerMedia = (c1 - c0) / f.watched.mediaSeconds;
    return f;
}

// The start: pictures and sound from the first picture on, watched from before the program starts (the observer
// reads the place the window opens at, the top left of the screen, and the recorder runs already). `resumeAt` > 0
// stores that position for Kestrel and starts mpv there.
struct StartFigures {
    double neverShown = NAN, longestHoldMs = NAN, holds = NAN, firstSoundMs = NAN, worstSoundMs = NAN;
};

StartFigures measureStart(const Setup& s, Who who, const Clip& clip, double resumeAt, const std::string& tag) {
    StartFigures f;
    const Rect predicted = fit({0, 0, clip.w, clip.h}, clip.w, clip.h);
    const std::string logDir = s.work + "/start-" + whoName(who) + "-" + tag;
    run("mkdir -p " + quote(logDir));
    Observer obs(predicted, 100, logDir + "/observer.txt");
    Recorder rec(s.pulse, logDir + "/recorder.txt");
    sleepFor(1); // both take their first samples before the program starts
    Player p;
    if (isKestrel(who)) {
        p = startKestrel(s, who, clip, clip.w, clip.h, 1, tag, resumeAt);
    } else {
        p = startMpv(s, who, clip, clip.w, clip.h, 1, tag, resumeAt);
    }
    Rect pic;
    if (std::isnan(waitPicture(p, clip, &pic))) {
        std::fprintf(stderr, "  %s: no picture (%s)\n", whoName(p.who), p.proc.outPath.c_str());
        stop(p.proc);
        return f;
    }
    if (pic.x != predicted.x || pic.y != predicted.y || pic.w != predicted.w || pic.h != predicted.h)
        std::fprintf(stderr, "  %s: the picture is not where it was looked for\n", whoName(p.who));
    sleepFor(4);
    obs.finish();
    rec.finish();
    stop(p.proc);
    run("cp " + quote(p.proc.outPath) + " " + quote(logDir + "/player.log"));
    const std::vector<Grab> grabs = obs.grabs();
    const std::vector<double> onsets = rec.onsets();
    // The first picture and the first second of pictures after it.
    const Grab* first = nullptr;
    for (const Grab& g : grabs)
        if (g.index >= 0) {
            first = &g;
            break;
        }
    if (!first) return f;
    const int n = static_cast<int>(clip.fps);
    std::set<int> seen;
    for (const Grab& g : grabs)
        if (g.index >= first->index && g.index <= first->index + n) seen.insert(g.index);
    f.neverShown = n + 1 - static_cast<double>(seen.size());
    // Stays within the first two seconds, from the second picture on.
    const double period = 1.0 / clip.fps;
    int current = first->index;
    double from = first->t;
    bool firstStay = true;
    f.longestHoldMs = 0;
    f.holds = 0;
    std::string shown = std::to_string(first->index);
    for (const Grab& g : grabs) {
        if (g.t < first->t || g.index < 0 || g.index == current) continue;
        if (g.index > first->index + 2 * n) break;
        if (!firstStay) {
            const double stay = g.t - from;
            f.longestHoldMs = std::max(f.longestHoldMs, stay * 1000);
            if (stay > 2 * period) ++f.holds;
        }
        firstStay = false;
        current = g.index;
        from = g.t;
        if (g.index <= first->index + n) shown += " " + std::to_string(g.index);
    }
    // Each click of the first two seconds against its picture (positive: the sound came after).
    const int firstClick = (first->index + n - 1) / n * n;
    std::string clicks;
    for (double tA : onsets) {
        if (tA < first->t - 1) continue;
        int at = -1; // the picture showing when the click was heard
        for (const Grab& g : grabs)
            if (g.t <= tA && g.index >= 0) at = g.index;
        if (at < 0) at = first->index;
        const int click = std::max(firstClick, static_cast<int>(std::lround(static_cast<double>(at) / n)) * n);
        if (click > firstClick + n) break;
        // When the picture of the click was due by the pictures that came after it: the median over it and the
        // next few shown of (first grab - their distance from it in periods), so that a first picture shown as a
        // still before playing starts, or one never shown, counts from where the playing put it.
        std::vector<double> due;
        for (int j = click; j <= click + 5; ++j)
            for (const Grab& g : grabs)
                if (g.index == j) {
                    due.push_back(g.t - 0.005 - (j - click) * period); // half a grab period: it came between two
                    break;
                }
        if (due.empty()) continue;
        std::sort(due.begin(), due.end());
        const double tPic = due[due.size() / 2];
        const double ms = (tA - tPic) * 1000;
        if (std::isnan(f.firstSoundMs)) f.firstSoundMs = ms;
        if (std::isnan(f.worstSoundMs) || std::fabs(ms) > std::fabs(f.worstSoundMs)) f.worstSoundMs = ms;
        clicks += " " + std::to_string(click) + ":" + std::to_string(static_cast<int>(std::lround(ms)));
    }
    if (std::getenv("KESTREL_BENCH_TRACE"))
        std::fprintf(stderr, "  %s: shown %s; clicks%s\n", whoName(who), shown.c_str(), clicks.c_str());
    std::ofstream dump(logDir + "/timeline.txt");
    for (const Grab& g : grabs)
        if (g.index >= 0) dump << "g " << std::fixed << g.t - first->t << " " << g.index << "\n";
    for (double t : onsets)
        dump << "a " << std::fixed << t - first->t << "\n";
    return f;
}

// Paused by the user after 3 s of playing: the wake-ups of the whole process (every thread of it and of its
// children) per second, over the S s from the pause on, and over S s from 6 s after it (once a pause has lasted a few
// seconds the sound device is given up). The threads that woke most in the latter are printed as it goes.
struct PausedFigures {
    double fromPause = NAN, settled = NAN;
};

PausedFigures measurePaused(const Setup& s, Player& p, const Clip& clip) {
    PausedFigures f;
    if (std::isnan(waitPicture(p, clip, nullptr))) {
        std::fprintf(stderr, "  %s: no picture (%s)\n", whoName(p.who), p.proc.outPath.c_str());
        stop(p.proc);
        return f;
    }
    sleepFor(3);
    setPaused(p, true);
    const auto paused = Clock::now();
    const auto a = treeSwitches(p.proc.pid);
    sleepFor(6);
    const auto b = treeSwitches(p.proc.pid);
    sleepFor(std::max(0.0, s.seconds - 6));
    const auto c = treeSwitches(p.proc.pid);
    const double fromPause = since(paused);
    sleepFor(6);
    const auto d = treeSwitches(p.proc.pid);
    const double settled = since(paused) - 6;
    std::vector<std::pair<long, std::string>> early, movers;
    f.fromPause = switchesBetween(a, c, &early) / fromPause;
    f.settled = switchesBetween(b, d, &movers) / settled;
    auto list = [](const std::vector<std::pair<long, std::string>>& m) {
        std::string text;
        for (size_t i = 0; i < m.size() && i < 6; ++i)
            text += " " + m[i].second + ": " + std::to_string(m[i].first) + ";";
        return text.empty() ? std::string(" none") : text;
    };
    std::fprintf(stderr, "  %s woke from the pause:%s\n", whoName(p.who), list(early).c_str());
    std::fprintf(stderr, "  %s woke from 6 s on:%s\n", whoName(p.who), list(movers).c_str());
    stop(p.proc);
    return f;
}

// Sound against picture: each click's playback at the sink against the picture on screen then (the clip clicks at
// every whole second, on a picture boundary). Positive: the sound came after the picture. After 3 s of playing, what
// the case does (nothing, a new speed, a seek, a pause) is done and the clicks are measured from then on.
enum class SyncAct { Watch, Speed, Seek, Pause };

struct SyncFigures {
    Series offsets; // ms, one per click
    double aheadMs = NAN, behindMs = NAN, meanMs = NAN;
};

// Where a picture that played at `before` pictures a second took up `after`, from the grabs: the pictures from a
// while before the ask on lie on a line of the one pace up to there and of the other after it (a player may take a
// new speed some time after it is asked for). The bend that fits them best, within 1.5 s of the ask.
double pictureBend(const std::vector<Grab>& grabs, double asked, double before, double after) {
    std::vector<const Grab*> near;
    for (const Grab& g : grabs)
        if (g.index >= 0 && g.t >= asked - 0.5 && g.t <= asked + 2.5) near.push_back(&g);
    if (near.size() < 20) return NAN;
    double best = NAN, bestError = INFINITY;
    for (double bend = asked - 0.2; bend <= asked + 1.5; bend += 0.002) {
        // The line's offset that fits best is the mean of what is left; the error, what is left about it.
        double sum = 0, sumSquares = 0;
        for (const Grab* g : near) {
            const double left = g->index - (g->t < bend ? before * (g->t - bend) : after * (g->t - bend));
            sum += left;
            sumSquares += left * left;
        }
        const double error = sumSquares - sum * sum / near.size();
        if (error < bestError) {
            bestError = error;
            best = bend;
        }
    }
    return best;
}

SyncFigures measureSync(const Setup& s, Player& p, const Clip& clip, SyncAct act, double value) {
    const double change = act == SyncAct::Speed ? value : 0;
    SyncFigures f;
    Rect pic;
    if (std::isnan(waitPicture(p, clip, &pic))) {
        std::fprintf(stderr, "  %s: no picture (%s)\n", whoName(p.who), p.proc.outPath.c_str());
        stop(p.proc);
        return f;
    }
    Observer obs(pic, 100, p.home + "/observer.txt");
    Recorder rec(s.pulse, p.home + "/recorder.txt");
    sleepFor(3);
    double from = nowSeconds();
    if (act == SyncAct::Seek) {
        from = seekPlayer(p, clip, value);
        if (std::isnan(from)) {
            std::fprintf(stderr, "  %s: the seek bar was not found (%s)\n", whoName(p.who), p.proc.outPath.c_str());
            stop(p.proc);
            return f;
        }
    } else if (act == SyncAct::Pause) {
        setPaused(p, true);
        sleepFor(value);
        setPaused(p, false);
        from = nowSeconds();
    } else if (change > 0) {
        if (isKestrel(p.who)) {
            if (!setKestrelSpeed(p, change, false, &from)) {
                std::fprintf(stderr, "  %s: the speed could not be set (%s)\n", whoName(p.who), p.proc.outPath.c_str());
                stop(p.proc);
                return f;
            }
        } else {
            mpvIpc(p.ipcSocket, R"({"command":["set_property","speed",)" + std::to_string(change) + "]}");
            from = nowSeconds();
        }
    }
    sleepFor(s.seconds);
    const double to = nowSeconds();
    obs.finish();
    rec.finish();
    stop(p.proc);
    const std::vector<Grab> grabs = obs.grabs();
    if (const char* dump = std::getenv("KESTREL_BENCH_DUMP")) {
        char speed[32];
        if (act == SyncAct::Seek)
            std::snprintf(speed, sizeof speed, "-seek%g", value);
        else if (act == SyncAct::Pause)
            std::snprintf(speed, sizeof speed, "-pause%g", value);
        else
            std::snprintf(speed, sizeof speed, "-%gx", change > 0 ? change : 1.0);
        const std::string prefix = std::string(dump) + "-" + whoName(p.who) + "-" + clip.name + speed;
        run("cp " + quote(p.proc.outPath) + " " + quote(prefix + ".log"));
        std::ofstream out(prefix + ".txt");
        for (const Grab& g : grabs)
            out << "g " << std::fixed << g.t << " " << g.index << "\n";
        for (double t : rec.onsets())
            out << "a " << std::fixed << t << "\n";
        out << "from " << from << " to " << to << "\n";
    }
    const int perClick = static_cast<int>(clip.fps);
    // A new speed: where the picture took it up (the line through the pictures would bend there).
    const double bend = change > 0 && change != 1 ? pictureBend(grabs, from, clip.fps, clip.fps * change) : NAN;
    if (std::getenv("KESTREL_BENCH_TRACE") && !std::isnan(bend))
        std::fprintf(stderr, "  %s: the picture took %gx %.0f ms after the ask\n", whoName(p.who), change,
                     (bend - from) * 1000);
    double sum = 0;
    for (double tA : rec.onsets()) {
        if (tA < from || tA > to) continue;
        // Where the picture stood when the click was heard: a line through the pictures grabbed within 0.6 s either
        // way (a picture shows from its grab on, so the line runs half a picture below the steps), which a player
        // that shows pictures unevenly is measured by too.
        double n = 0, st = 0, si = 0, stt = 0, sti = 0;
        int lowest = 1 << 30, highest = -1;
        // Only pictures on the click's side of the change: the line would bend over it. A new speed's change is where
        // the picture took it up, the others' where they were done.
        auto sameSide = [&](double t) {
            if (std::isnan(bend)) return t >= from;
            return tA >= bend ? t >= bend : t < bend;
        };
        for (const Grab& g : grabs)
            if (g.index >= 0 && std::fabs(g.t - tA) <= 0.6 && sameSide(g.t)) {
                const double t = g.t - tA;
                n += 1;
                st += t;
                si += g.index;
                stt += t * t;
                sti += t * g.index;
                lowest = std::min(lowest, g.index);
                highest = std::max(highest, g.index);
            }
        if (n < 20 || highest - lowest < 3) continue;                   // the picture hidden or standing still
        const double slope = (n * sti - st * si) / (n * stt - st * st); // pictures per second
        const double at = (si - slope * st) / n + 0.5;                  // the picture showing at tA
        if (slope <= 0) continue;
        // The click is that of the nearest whole second.
        const int click = static_cast<int>(std::lround(at / perClick)) * perClick;
        const double ms = (at - click) / slope * 1000; // positive: the picture was ahead, the sound behind
        f.offsets.add(ms);
        sum += ms;
    }
    if (!f.offsets.v.empty()) {
        const auto [lo, hi] = std::minmax_element(f.offsets.v.begin(), f.offsets.v.end());
        f.aheadMs = -*lo;
        f.behindMs = *hi;
        f.meanMs = sum / f.offsets.v.size();
    }
    if (std::getenv("KESTREL_BENCH_TRACE")) {
        std::fprintf(stderr, "  %s:", whoName(p.who));
        for (double v : f.offsets.v)
            std::fprintf(stderr, " %.0f", v);
        std::fprintf(stderr, "\n");
    }
    return f;
}

// Speed steps: "+" pressed N times quickly from 1x, as a quick hand does (Kestrel's popup, one xdotool run with 120
// ms between the presses; mpv's "add speed 0.1" as often, as far apart). The clips' sound is a sweep whose pitch
// tells its media time (the tempo processors keep the pitch), so that the recording says which sound was heard
// when.
constexpr double kSweepFrom = 300, kSweepPerSecond = 60; // Hz, and Hz per second of media

std::string sweepAudio() {
    char a[128];
    std::snprintf(a, sizeof a, "aevalsrc='0.5*sin(2*PI*(%g*t+%g*t*t))':s=48000", kSweepFrom, kSweepPerSecond / 2);
    return a;
}

// The media time of the sweep in a piece of the recording, from the median period between its rising zero
// crossings (a splice of the tempo processor bends one or two of them); NAN for silence or too few crossings.
double sweepTime(const int16_t* x, int n) {
    double energy = 0;
    for (int i = 0; i < n; ++i)
        energy += static_cast<double>(x[i]) * x[i];
    if (std::sqrt(energy / std::max(1, n)) < 1000) return NAN;
    std::vector<double> ups;
    for (int i = 1; i < n; ++i)
        if (x[i - 1] < 0 && x[i] >= 0) ups.push_back(i - 1 + static_cast<double>(-x[i - 1]) / (x[i] - x[i - 1]));
    if (ups.size() < 4) return NAN;
    std::vector<double> periods;
    for (size_t i = 1; i < ups.size(); ++i)
        periods.push_back(ups[i] - ups[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    const double f = Recorder::kRate / periods[periods.size() / 2];
    return (f - kSweepFrom) / kSweepPerSecond;
}

struct StepFigures {
    double holdMs = NAN, passedMs = NAN, repeatedMs = NAN, silenceMs = NAN, reached = NAN;
};

bool openKestrelSpeedPopup(Player& p, MapWidget* plus) {
    const std::string map = p.home + "/map.json";
    const auto started = Clock::now();
    while (since(started) < 60) {
        *plus = mapFind(map, "speedIncrease");
        if (plus->found) return true;
        const MapWidget button = mapFind(map, "speedButton");
        if (button.found) {
            clickAt(button.x + button.w / 2, button.y + button.h / 2);
        } else {
            Display x;
            const Rect win = x.windowOf(p.proc.pid);
            clickAt(win.x + win.w / 3, win.y + win.h / 2);
        }
        const auto clicked = Clock::now();
        while (!mapFind(map, "speedIncrease").found && since(clicked) < 3)
            sleepFor(0.05);
    }
    return false;
}

StepFigures measureSteps(const Setup& s, Player& p, const Clip& clip, int presses) {
    StepFigures f;
    Rect pic;
    if (std::isnan(waitPicture(p, clip, &pic))) {
        std::fprintf(stderr, "  %s: no picture (%s)\n", whoName(p.who), p.proc.outPath.c_str());
        stop(p.proc);
        return f;
    }
    MapWidget plus, button;
    if (isKestrel(p.who) && !openKestrelSpeedPopup(p, &plus)) {
        std::fprintf(stderr, "  %s: no speed popup (%s)\n", whoName(p.who), p.proc.outPath.c_str());
        stop(p.proc);
        return f;
    }
    button = plus;
    // "-" steps start from 2x.
    const double from = presses > 0 ? 1 : 2;
    if (presses < 0) {
        if (isKestrel(p.who)) {
            const std::string map = p.home + "/map.json";
            button = mapFind(map, "speedDecrease");
            run("xdotool mousemove " + std::to_string(plus.x + plus.w / 2) + " " + std::to_string(plus.y + plus.h / 2) +
                " click --repeat 10 --delay 120 1");
            const auto pressed = Clock::now();
            while (mapFind(map, "label").text != "2.00x" && since(pressed) < 10)
                sleepFor(0.05);
            if (!button.found || mapFind(map, "label").text != "2.00x") {
                std::fprintf(stderr, "  %s: not at 2x (%s)\n", whoName(p.who), p.proc.outPath.c_str());
                stop(p.proc);
                return f;
            }
        } else {
            mpvIpc(p.ipcSocket, R"({"command":["set_property","speed",2.0]})");
        }
        sleepFor(3);
    }
    Observer obs(clip.indexRect(pic), 100, p.home + "/observer.txt");
    Recorder rec(s.pulse, p.home + "/recorder.txt");
    sleepFor(3);
    const double first = nowSeconds();
    if (isKestrel(p.who)) {
        run("xdotool mousemove " + std::to_string(button.x + button.w / 2) + " " +
            std::to_string(button.y + button.h / 2) + " click --repeat " + std::to_string(std::abs(presses)) +
            " --delay 120 1");
    } else {
        for (int i = 0; i < std::abs(presses); ++i) {
            if (i) sleepFor(0.12);
            mpvIpc(p.ipcSocket,
                   presses > 0 ? R"({"command":["add","speed",0.1]})" : R"({"command":["add","speed",-0.1]})");
        }
    }
    const double last = nowSeconds();
    sleepFor(s.seconds);
    const double to = nowSeconds();
    obs.finish();
    rec.finish();
    stop(p.proc);
    const std::vector<Grab> grabs = obs.grabs();
    // The picture: its longest stay from the first press on; the speed it plays at over the last 3 s watched.
    f.holdMs = analyse(grabs, first, to, clip.fps, from + 0.1 * presses).longestHoldMs;
    {
        double n = 0, st = 0, si = 0, stt = 0, sti = 0;
        for (const Grab& g : grabs)
            if (g.index >= 0 && g.t >= to - 3) {
                const double t = g.t - to;
                n += 1, st += t, si += g.index, stt += t * t, sti += t * g.index;
            }
        if (n > 20) f.reached = (n * sti - st * si) / (n * stt - st * st) / clip.fps;
    }
    // The sound from 1 s before the first press: media times of 20 ms pieces 10 ms apart, outliers taken out by a
    // median of five. A run of sound follows on while its pieces do and its media time moves forward by less than
    // 0.1 s a piece (the tempo processors splice 40-80 ms apart); between runs, the media time it jumped forward is
    // sound passed over (less a piece at twice the speed), backward sound heard twice, and the time between them
    // silence.
    double t0 = 0;
    const std::vector<int16_t> x = rec.between(first - 1, to, &t0);
    const int piece = Recorder::kRate / 50, step = Recorder::kRate / 100;
    std::vector<std::pair<double, double>> heard; // (steady time, media time)
    for (int i = 0; i + piece <= static_cast<int>(x.size()); i += step) {
        const double m = sweepTime(x.data() + i, piece);
        if (!std::isnan(m)) heard.push_back({t0 + (i + piece / 2.0) / Recorder::kRate, m});
    }
    if (heard.size() < 10) return f;
    std::vector<double> smooth(heard.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        std::vector<double> around;
        for (size_t j = i >= 2 ? i - 2 : 0; j <= std::min(heard.size() - 1, i + 2); ++j)
            around.push_back(heard[j].second);
        std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
        smooth[i] = around[around.size() / 2];
    }
    double passed = 0, repeated = 0, silence = 0;
    const double stepSeconds = static_cast<double>(step) / Recorder::kRate;
    for (size_t i = 1; i < heard.size(); ++i) {
        const double dt = heard[i].first - heard[i - 1].first, dm = smooth[i] - smooth[i - 1];
        if (dt < 1.5 * stepSeconds && dm >= -0.02 && dm < 0.1) continue;
        silence = std::max(silence, dt - stepSeconds);
        if (dm > 0)
            passed += std::max(0.0, dm - 2 * stepSeconds);
        else
            repeated += -dm;
    }
    f.passedMs = passed * 1000;
    f.repeatedMs = repeated * 1000;
    f.silenceMs = silence * 1000;
    if (const char* dump = std::getenv("KESTREL_BENCH_DUMP")) {
        const std::string prefix =
            std::string(dump) + "-" + whoName(p.who) + "-" + clip.name + "-steps" + std::to_string(presses);
        run("cp " + quote(p.proc.outPath) + " " + quote(prefix + ".log"));
        std::ofstream out(prefix + ".txt");
        out << std::fixed << "presses " << first << " " << last << "\n";
        for (const Grab& g : grabs)
            out << "g " << g.t << " " << g.index << "\n";
        for (size_t i = 0; i < heard.size(); ++i)
            out << "s " << heard[i].first << " " << heard[i].second << " " << smooth[i] << "\n";
    }
    return f;
}

// PSNR (RGB) of the screen's picture against ffmpeg's scaling of the same source frame, best of +-1 px placements.
double measurePsnr(const Setup& s, Player& p, const Clip& clip, const std::string& shotName) {
    Rect pic;
    if (std::isnan(waitPicture(p, clip, &pic))) {
        stop(p.proc);
        return NAN;
    }
    sleepFor(3);
    setPaused(p, true);
    Display x;
    // Paused once the index stays the same for a second.
    int index = -1, stableFor = 0;
    const auto waitStart = Clock::now();
    while (stableFor < 50 && since(waitStart) < 20) {
        const int i = x.indexIn(pic);
        stableFor = (i >= 0 && i == index) ? stableFor + 1 : 0;
        index = i;
        sleepFor(0.02);
    }
    sleepFor(0.5);
    const Rect win = x.windowOf(p.proc.pid);
    // One pixel around the picture, inside the screen.
    Rect area{std::max(0, pic.x - 1), std::max(0, pic.y - 1), 0, 0};
    area.w = std::min(pic.x + pic.w + 1, x.screenWidth()) - area.x;
    area.h = std::min(pic.y + pic.h + 1, x.screenHeight()) - area.y;
    const int ox = pic.x - area.x, oy = pic.y - area.y;
    const std::vector<uint8_t> screen = x.grab(area);
    stop(p.proc);
    if (stableFor < 50 || screen.empty()) return NAN;
    const std::string ref = p.home + "/ref.rgb";
    char filter[512];
    std::snprintf(filter, sizeof filter,
                  "select=eq(n\\,%d),scale=%d:%d:flags=lanczos+accurate_rnd+full_chroma_int:in_color_matrix=bt709:"
                  "in_range=tv:out_range=pc,format=rgb24",
                  index, pic.w, pic.h);
    if (run("ffmpeg -nostdin -v error -y -i " + quote(clip.path) + " -vf '" + filter + "' -frames:v 1 -f rawvideo " +
            quote(ref)) != 0)
        return NAN;
    const std::string r = readFile(ref);
    if (r.size() != static_cast<size_t>(pic.w) * pic.h * 3) return NAN;
    {
        // For eyes: the screen's picture as a PPM beside the reference.
        std::ofstream ppm(s.work + "/" + shotName + ".ppm", std::ios::binary);
        ppm << "P6\n" << area.w << " " << area.h << "\n255\n";
        for (size_t i = 0; i < screen.size(); i += 4)
            ppm << screen[i + 2] << screen[i + 1] << screen[i];
    }
    // The player's controls lie in bands at the top and bottom of its window.
    const int maskTop = win.y + win.h / 8, maskBottom = win.y + win.h - win.h / 8;
    const int maskRight = win.x + win.w - win.w / 8; // Kestrel's right-hand panel
    double best = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            double se = 0;
            long n = 0;
            for (int y = 0; y < pic.h; ++y) {
                const int sy = pic.y + y + dy;
                if (sy < maskTop || sy >= maskBottom || y + oy + dy < 0 || y + oy + dy >= area.h) continue;
                const uint8_t* srow = screen.data() + static_cast<size_t>(y + oy + dy) * area.w * 4;
                const auto* rrow = reinterpret_cast<const uint8_t*>(r.data()) + static_cast<size_t>(y) * pic.w * 3;
                for (int xx = 0; xx < pic.w; ++xx) {
                    if (xx + ox + dx < 0 || xx + ox + dx >= area.w || pic.x + xx + dx >= maskRight) continue;
                    const uint8_t* q = srow + (xx + ox + dx) * 4;
                    const uint8_t* o = rrow + xx * 3;
                    const double dr = q[2] - o[0], dg = q[1] - o[1], db = q[0] - o[2];
                    se += dr * dr + dg * dg + db * db;
                    n += 3;
                }
            }
            if (n == 0) continue;
            const double mse = se / n;
            best = std::max(best, mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0);
        }
    return best;
}

// ---- the table ----

struct Row {
    std::string name;
    int decimals;
    std::map<Who, Series> cells;
};

const Who kAll[] = {Who::KestrelDefault, Who::KestrelSoftware, Who::KestrelSystem, Who::MpvX11, Who::MpvGpu};

void printTable(const std::vector<Row>& rows) {
    std::printf("\n%-52s", "case (median, and min-max over runs)");
    for (Who w : kAll)
        std::printf(" %-20s", whoName(w));
    std::printf("\n");
    for (const Row& r : rows) {
        std::printf("%-52s", r.name.c_str());
        for (Who w : kAll) {
            auto it = r.cells.find(w);
            std::printf(" %-20s", it == r.cells.end() ? "" : it->second.text(r.decimals).c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Setup s;
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int i = 0; i < CPU_SETSIZE; ++i)
                if (CPU_ISSET(i, &set)) g_allowed.push_back(i);
    }
    int runs = 1;
    std::string media, only, players = "kestrel-default,kestrel-software,mpv-x11,mpv-gpu";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            s.seconds = std::max(2.0, std::atof(argv[++i]));
        else if (a == "--media" && i + 1 < argc)
            media = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--players" && i + 1 < argc)
            players = argv[++i];
        else if (a == "--cores" && i + 1 < argc)
            g_cores = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: playback [--runs N] [--seconds S] [--media DIR] [--only CASE,...] "
                                 "[--players kestrel-default,kestrel-software,mpv-x11,mpv-gpu] [--cores N]\n");
            return 2;
        }
    }
    const std::string self = argv[0];
    const std::string dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    s.kestrel = dir + "/../kestrel";
    s.storeTool = dir + "/../tests/tools/store-tool";
    for (const std::string& p : {s.kestrel, s.storeTool})
        if (access(p.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "playback: %s not built\n", p.c_str());
            return 1;
        }
    if (!Display().ok()) {
        std::fprintf(stderr, "playback: no X display (run it under xvfb-run)\n");
        return 1;
    }
    char tmpl[] = "/tmp/kestrel-bench-playback-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    s.work = tmpl;
    if (media.empty()) media = s.work + "/media";
    run("mkdir -p " + quote(media));

    std::vector<Who> who;
    for (Who w : kAll)
        if (("," + players + ",").find(std::string(",") + whoName(w) + ",") != std::string::npos) who.push_back(w);
    auto selected = [&only](const std::string& name) {
        if (only.empty()) return true;
        std::istringstream parts(only);
        std::string part;
        while (std::getline(parts, part, ','))
            if (!part.empty() && name.find(part) != std::string::npos) return true;
        return false;
    };

    // Long enough for setting the speed, then 3 + S seconds of playing at 2x; the length is in the names.
    const double d = std::ceil(2 * (3 + s.seconds) + 30);
    const std::string dn = std::to_string(static_cast<int>(d));
    Clip h264{"h264-1080p", media + "/h264-1080p-" + dn + "s.mp4", 1920, 1080, 25, d};
    Clip h264k{"h264-4k", media + "/h264-2160p-" + dn + "s.mp4", 3840, 2160, 25, d};
    Clip hevc{"hevc10-1080p", media + "/hevc10-1080p-" + dn + "s.mp4", 1920, 1080, 25, d};
    Clip resume{"h264-1080p-mkv", media + "/h264-1080p-40s.mkv", 1920, 1080, 25, 40};
    // Its streams as MP4, which kestrel-system plays through the system player itself.
    Clip resumeMp4{"h264-1080p-mp4", media + "/h264-1080p-40s.mp4", 1920, 1080, 25, 40};
    // The same clip as Matroska: kestrel-system plays it in hybrid mode (the .mp4 in the system-player mode).
    Clip h264mkv{"h264-1080p-in-mkv", media + "/h264-1080p-" + dn + "s.mkv", 1920, 1080, 25, d};
    struct PlayCase {
        const Clip* clip;
        int w, h;
        double speed;
        std::string name;
    };
    std::vector<PlayCase> plays;
    for (const auto& [clip, w, h, speed] :
         std::vector<std::tuple<const Clip*, int, int, double>>{{&h264, 768, 1024, 1},
                                                                {&h264mkv, 768, 1024, 1},
                                                                {&h264, 1920, 1080, 1},
                                                                {&h264, 768, 1024, 2},
                                                                {&h264, 1920, 1080, 2},
                                                                {&h264k, 768, 1024, 1},
                                                                {&h264k, 1920, 1080, 1},
                                                                {&hevc, 768, 1024, 1},
                                                                {&hevc, 1920, 1080, 1}}) {
        char name[96];
        std::snprintf(name, sizeof name, "play %s %dx%d %gx", clip->name.c_str(), w, h, speed);
        plays.push_back({clip, w, h, speed, name});
    }
    struct PsnrCase {
        const Clip* clip;
        int w, h;
        std::string name;
    };
    std::vector<PsnrCase> psnrs = {{&h264, 768, 1024, "psnr h264-1080p 768x1024"},
                                   {&h264mkv, 768, 1024, "psnr h264-1080p-in-mkv 768x1024"},
                                   {&h264k, 768, 1024, "psnr h264-4k 768x1024"},
                                   {&h264, 1920, 1080, "psnr h264-1080p 1920x1080"},
                                   {&h264k, 1920, 1080, "psnr h264-4k 1920x1080"}};
    // Sound against picture: a click every second on a picture boundary, in an MP4 (the system player plays it in
    // the hardware mode) and an MKV (hybrid mode there).
    Clip syncMp4{"sync-mp4", media + "/sync-360p-60s.mp4", 640, 360, 25, 60};
    Clip syncMkv{"sync-mkv", media + "/sync-360p-60s.mkv", 640, 360, 25, 60};
    struct SyncCase {
        const Clip* clip;
        SyncAct act;
        double value;
        std::string name;
    };
    std::vector<SyncCase> syncs;
    for (const auto& [clip, ext] : {std::pair<const Clip*, std::string>{&syncMp4, "mp4"}, {&syncMkv, "mkv"}}) {
        syncs.push_back({clip, SyncAct::Watch, 0, "sync " + ext + " 1x"});
        for (double speed : {1.5, 2.0, 0.8, 0.7, 0.5}) {
            char name[48];
            std::snprintf(name, sizeof name, "sync %s 1x->%gx", ext.c_str(), speed);
            syncs.push_back({clip, SyncAct::Speed, speed, name});
        }
        syncs.push_back({clip, SyncAct::Seek, 0.6, "sync " + ext + " after a seek"});
        syncs.push_back({clip, SyncAct::Pause, 4, "sync " + ext + " after a 4 s pause"});
    }
    // Paused: the .mp4 (kestrel-system: the system player) and the same clip as Matroska (kestrel-system: hybrid).
    struct PausedCase {
        const Clip* clip;
        std::string name;
    };
    std::vector<PausedCase> pauses = {{&h264, "paused h264-1080p 768x1024"},
                                      {&h264mkv, "paused h264-1080p-in-mkv 768x1024"}};
    struct StartCase {
        const Clip* clip;
        double at;
        std::string name;
    };
    std::vector<StartCase> starts = {{&syncMkv, 0, "start sync-mkv fresh"},
                                     {&syncMkv, 12, "start sync-mkv resumed at 12 s"},
                                     {&syncMp4, 0, "start sync-mp4 fresh"},
                                     {&syncMp4, 12, "start sync-mp4 resumed at 12 s"}};
    // Speed steps: a clip as small as the sync ones (at 1080p on a loaded machine the system player's one decoding
    // thread fell behind at 1.5x whatever the steps), with the sweep; key pictures 2 s apart, from the one before
    // which the system player's seek decodes.
    Clip stepsMp4{"steps-mp4", media + "/steps-360p-60s.mp4", 640, 360, 25, 60, 0.5};
    Clip stepsMkv{"steps-mkv", media + "/steps-360p-60s.mkv", 640, 360, 25, 60, 0.5};
    struct StepCase {
        const Clip* clip;
        int presses;
        std::string name;
    };
    std::vector<StepCase> steps;
    for (const Clip* c : {&stepsMp4, &stepsMkv})
        for (int n : {1, 5, 10, -10})
            steps.push_back({c, n, "steps " + c->name.substr(6) + (n > 0 ? " +" : " ") + std::to_string(n)});
    const bool firstPictures = selected("first picture h264-1080p 768x1024"),
               resumed = selected("first picture resumed at 12 s h264-1080p-mkv"),
               handedOver = selected("first picture handed over h264-1080p-mkv");

    // Only the clips the chosen cases play are made.
    std::set<const Clip*> needed;
    for (const PlayCase& c : plays)
        if (selected(c.name)) needed.insert(c.clip);
    for (const PsnrCase& c : psnrs)
        if (selected(c.name)) needed.insert(c.clip);
    for (const SyncCase& c : syncs)
        if (selected(c.name)) needed.insert(c.clip);
    for (const StartCase& c : starts)
        if (selected(c.name)) needed.insert(c.clip);
    for (const StepCase& c : steps)
        if (selected(c.name)) needed.insert(c.clip);
    for (const PausedCase& c : pauses)
        if (selected(c.name)) needed.insert(c.clip);
    if (firstPictures) needed.insert(&h264);
    if (resumed || handedOver) needed.insert(&resume);
    const std::string x264 = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 ";
    for (const Clip* c : needed) {
        const std::string video =
            c == &h264k  ? x264 + "-b:v 20000k -maxrate 24000k -bufsize 36000k"
            : c == &hevc ? std::string("-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -b:v 5000k -tag:v hvc1 "
                                       "-x265-params log-level=error:keyint=50")
                         : x264 + "-b:v 6700k -maxrate 8000k -bufsize 12000k";
        const bool clicks = c == &syncMp4 || c == &syncMkv;
        const std::string audio = clicks ? "aevalsrc='if(lt(mod(t\\,1)\\,0.04)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000"
                                  : c == &stepsMp4 || c == &stepsMkv ? sweepAudio()
                                                                     : "sine=f=440:r=48000";
        const bool small = clicks || c == &stepsMp4 || c == &stepsMkv;
        if (!make(c->path, s.work, c->w, c->h, c->seconds, small ? x264 + "-b:v 2000k" : video, audio, c->span)) {
            std::fprintf(stderr, "playback: ffmpeg could not make %s\n", c->path.c_str());
            return 1;
        }
    }
    if ((resumed || handedOver) && !exists(resumeMp4.path))
        run("ffmpeg -nostdin -v error -y -i " + quote(resume.path) + " -c copy " + quote(resumeMp4.path));

    Pulse pulse;
    if (!pulse.start(s.work + "/pulse")) {
        std::fprintf(stderr, "playback: the PulseAudio null sink did not start (%s/pulse/log.txt)\n", s.work.c_str());
        stop(pulse.proc);
        return 1;
    }
    s.pulse = pulse.socket;

    std::vector<Row> rows;
    auto row = [&rows](const std::string& name, int decimals) -> Row& {
        for (Row& r : rows)
            if (r.name == name) return r;
        rows.push_back({name, decimals, {}});
        return rows.back();
    };
    int turn = 0;
    // The players in turn, the first one moving on with every case and run.
    auto order = [&who, &turn]() {
        std::vector<Who> o = who;
        if (!o.empty()) std::rotate(o.begin(), o.begin() + (turn++ % o.size()), o.end());
        return o;
    };
    for (int r = 0; r < runs; ++r) {
        std::fprintf(stderr, "run %d of %d\n", r + 1, runs);
        const std::string tag = std::to_string(r);
        for (const PlayCase& c : plays) {
            if (!selected(c.name)) continue;
            std::fprintf(stderr, "%s\n", c.name.c_str());
            for (Who w : order()) {
                Player p = start(s, w, *c.clip, c.w, c.h, c.speed, tag);
                const PlayFigures f = measurePlay(s, p, *c.clip, c.speed);
                row(c.name + ": CPU s per media s", 2).cells[w].add(f.cpuPerMedia);
                row(c.name + ": peak RSS MB", 0).cells[w].add(f.rss);
                row(c.name + ": never shown %", 1).cells[w].add(f.watched.neverShownPct);
                row(c.name + ": holds > 2 periods", 0).cells[w].add(f.watched.holds);
                row(c.name + ": longest hold ms", 0).cells[w].add(f.watched.longestHoldMs);
                row(c.name + ": observer grabs/s", 0).cells[w].add(f.watched.grabRate);
            }
        }
        for (const PsnrCase& c : psnrs) {
            if (!selected(c.name)) continue;
            std::fprintf(stderr, "%s\n", c.name.c_str());
            for (Who w : order()) {
                Player p = start(s, w, *c.clip, c.w, c.h, 1, tag);
                std::string shot = c.name + "-" + whoName(w);
                std::replace(shot.begin(), shot.end(), ' ', '-');
                row(c.name + ": PSNR dB", 1).cells[w].add(measurePsnr(s, p, *c.clip, shot));
            }
        }
        for (const SyncCase& c : syncs) {
            if (!selected(c.name)) continue;
            std::fprintf(stderr, "%s\n", c.name.c_str());
            for (Who w : order()) {
                // Kestrel is given a speed only for its widget map (its popup and seek bar are found through it); both
                // start at 1x.
                const bool map = isKestrel(w) && (c.act == SyncAct::Speed || c.act == SyncAct::Seek);
                Player p = start(s, w, *c.clip, c.clip->w, c.clip->h, map ? 2 : 1, tag);
                const SyncFigures f = measureSync(s, p, *c.clip, c.act, c.value);
                row(c.name + ": sound ahead, most ms", 0).cells[w].add(f.aheadMs);
                row(c.name + ": sound behind, most ms", 0).cells[w].add(f.behindMs);
                row(c.name + ": sound behind, mean ms", 0).cells[w].add(f.meanMs);
                row(c.name + ": clicks", 0).cells[w].add(static_cast<double>(f.offsets.v.size()));
            }
        }
        for (const StartCase& c : starts) {
            if (!selected(c.name)) continue;
            std::fprintf(stderr, "%s\n", c.name.c_str());
            for (Who w : order()) {
                const StartFigures f = measureStart(s, w, *c.clip, c.at, tag + (c.at > 0 ? "-resumed" : "-fresh"));
                row(c.name + ": never shown of the first 26", 0).cells[w].add(f.neverShown);
                row(c.name + ": holds > 2 periods, first 2 s", 0).cells[w].add(f.holds);
                row(c.name + ": longest hold ms, first 2 s", 0).cells[w].add(f.longestHoldMs);
                row(c.name + ": first click behind its picture ms", 0).cells[w].add(f.firstSoundMs);
                row(c.name + ": worst click of the first 2, ms", 0).cells[w].add(f.worstSoundMs);
            }
        }
        for (const PausedCase& c : pauses) {
            if (!selected(c.name)) continue;
            std::fprintf(stderr, "%s\n", c.name.c_str());
            for (Who w : order()) {
                Player p = start(s, w, *c.clip, 768, 1024, 1, tag);
                const PausedFigures f = measurePaused(s, p, *c.clip);
                row(c.name + ": wake-ups/s from the pause", 2).cells[w].add(f.fromPause);
                row(c.name + ": wake-ups/s from 6 s on", 2).cells[w].add(f.settled);
            }
        }
        for (const StepCase& c : steps) {
            if (!selected(c.name)) continue;
            std::fprintf(stderr, "%s\n", c.name.c_str());
            for (Who w : order()) {
                // Kestrel is given a speed only for its widget map (its popup is found through it); both start at 1x.
                Player p = start(s, w, *c.clip, 768, 1024, isKestrel(w) ? 2 : 1, tag);
                const StepFigures f = measureSteps(s, p, *c.clip, c.presses);
                row(c.name + ": longest picture hold ms", 0).cells[w].add(f.holdMs);
                row(c.name + ": sound passed over ms", 0).cells[w].add(f.passedMs);
                row(c.name + ": sound heard twice ms", 0).cells[w].add(f.repeatedMs);
                row(c.name + ": longest silence ms", 0).cells[w].add(f.silenceMs);
                row(c.name + ": speed reached", 2).cells[w].add(f.reached);
            }
        }
        if (firstPictures) {
            std::fprintf(stderr, "first picture\n");
            for (Who w : order()) {
                Player p = start(s, w, h264, 768, 1024, 1, tag);
                row("first picture h264-1080p 768x1024: s", 3).cells[w].add(waitPicture(p, h264, nullptr));
                stop(p.proc);
            }
        }
        if (resumed) {
            std::fprintf(stderr, "first picture, fresh and resumed\n");
            // A file with a stored position belongs to a user who has started the program before.
            const std::string cache = s.work + "/gst-cache";
            if (s.gstRegistry.empty()) {
                run("XDG_CACHE_HOME=" + quote(cache) + " gst-inspect-1.0 --version >/dev/null 2>&1");
                s.gstRegistry = cache + "/gstreamer-1.0/registry.x86_64.bin";
            }
            for (Who w : order()) {
                if (!isKestrel(w)) continue;
                for (const Clip* c : {&resume, &resumeMp4})
                    for (double at : {0.0, 12.0}) {
                        Player p = startKestrel(s, w, *c, 768, 1024, 1, tag, at);
                        // A start at the key picture before the position (at most 2 s before it) counts.
                        const int minIndex = at > 0 ? static_cast<int>((at - 2.5) * c->fps) : 0;
                        const std::string name =
                            (at > 0 ? "first picture resumed at 12 s " : "first picture fresh ") + c->name + ": s";
                        row(name, 3).cells[w].add(waitPicture(p, *c, nullptr, minIndex));
                        stop(p.proc);
                    }
            }
            s.gstRegistry.clear();
        }
        if (handedOver) {
            std::fprintf(stderr, "first picture, handed over\n");
            // A running window belongs to a user who has started the program before.
            const std::string cache = s.work + "/gst-cache";
            run("XDG_CACHE_HOME=" + quote(cache) + " gst-inspect-1.0 --version >/dev/null 2>&1");
            s.gstRegistry = cache + "/gstreamer-1.0/registry.x86_64.bin";
            for (const Clip* c : {&resume, &resumeMp4})
                for (Who w : order())
                    row("first picture handed over " + c->name + ": s", 3)
                        .cells[w]
                        .add(handOverToPicture(s, w, *c, tag + "-handover"));
            s.gstRegistry.clear();
        }
        printTable(rows);
    }
    stop(pulse.proc);
    std::fprintf(stderr, "paused pictures (PPM) are in %s\n", s.work.c_str());
    run("rm -rf " + quote(s.work) + "/home-* " + quote(s.work) + "/mpv-*");
    return 0;
}
