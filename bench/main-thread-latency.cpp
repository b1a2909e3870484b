// main-thread-latency: how long the playing program's main thread keeps the user waiting, seen from outside.
//
//   main-thread-latency CLIP [--seconds S] [--window WxH] [--speed X] [--runs N]
//
// Run it under an X display with no window manager (xvfb-run -a -s "-screen 0 1920x1200x24"
// build/bench/main-thread-latency CLIP). It plays CLIP in the software mode (at 1x the real `kestrel` program, at
// other speeds play-probe, which runs the same playback object in a window: the program sets its speed on the player
// screen only) in a window of 768x1024 unless told otherwise, on 4 cores (taskset -c 0-3), sound to SDL's dummy
// driver. (mpv answers no window-manager ping, so there is no reference column; the yardstick is the display period.)
//
// The observer is an X client of its own, on the cores the player does not use: it sends the window the window
// manager's ping (_NET_WM_PING), which the program answers from its main thread, where its frame loop and the user's
// input run; it waits for the answer and sends the next ping 2 ms later. The answer's delay is how long the program
// left an event waiting at that moment. After 3 s of playing, for S seconds (default 15), it reports the median, the
// 99th percentile and the longest delay of each run, against one display period (16.7 ms at 60 Hz).
//
// On a busy machine a delay also holds the time the main thread was ready but waited for a core. The kernel counts
// that per thread (/proc/PID/task/PID/schedstat: time run, time waited on a run queue); the observer reads it before
// each ping and after its answer, and reports the same figures for the delay less that wait ("net"), the largest
// time the main thread ran during one ping ("ran"): the longest turn as far as the program itself held the thread,
// and how the longest delay divides into running, waiting for a core and the rest (the thread asleep: waiting for
// the X server, a lock or a file).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "WindowPing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        if (FILE* out = std::fopen(outPath.c_str(), "w")) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

using windowping::atom;
using windowping::findWindow;

struct Stats {
    double median = 0, p99 = 0, longest = 0; // ms
};

struct Result {
    Stats delay, net;
    double ran = 0;                                      // ms
    double worstRan = 0, worstQueued = 0, worstRest = 0; // the longest delay, divided (ms)
    int pings = 0, unanswered = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2] * 1000;
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)] * 1000;
    s.longest = v.back() * 1000;
    return s;
}

// Seconds the thread has run and has waited on a run queue, from the kernel's count; false when it cannot be read.
bool schedTimes(const std::string& path, double* ran, double* waited) {
    std::ifstream f(path);
    long long run = 0, wait = 0;
    if (!(f >> run >> wait)) return false;
    *ran = run * 1e-9;
    *waited = wait * 1e-9;
    return true;
}

void pinTo(int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = first; i < first + count && i < n; ++i)
        CPU_SET(i, &set);
    if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

// Pings the window of `pid` for `seconds` after `warmUp` seconds of playing.
Result observe(pid_t pid, double warmUp, double seconds) {
    Result r;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return r;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The answer goes to the root window, to clients that watch its structure.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID"), protocols = atom(c, "WM_PROTOCOLS"),
                     ping = atom(c, "_NET_WM_PING");
    const auto start = Clock::now();
    xcb_window_t window = 0;
    while (!window && since(start) < 30) {
        window = findWindow(c, root, pid, pidAtom);
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!window) {
        std::fprintf(stderr, "main-thread-latency: no window of process %d\n", pid);
        xcb_disconnect(c);
        return r;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    std::vector<double> delays, net;
    const std::string sched = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat";
    uint32_t serial = 1;
    const auto begin = Clock::now();
    while (since(begin) < seconds) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = protocols;
        e.data.data32[0] = ping;
        e.data.data32[1] = ++serial; // stands in for the time stamp: the answer carries it back
        e.data.data32[2] = window;
        double ran0 = 0, waited0 = 0, ran1 = 0, waited1 = 0;
        const bool counted = schedTimes(sched, &ran0, &waited0);
        const auto sent = Clock::now();
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(c);
        bool answered = false;
        while (!answered && since(sent) < 2.0) {
            xcb_generic_event_t* ev = xcb_poll_for_event(c);
            if (!ev) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
                if (m->data.data32[0] == ping && m->data.data32[1] == serial) answered = true;
            }
            std::free(ev);
        }
        const double delay = answered ? since(sent) : 2.0;
        ++r.pings;
        if (!answered) ++r.unanswered;
        delays.push_back(delay);
        if (counted && schedTimes(sched, &ran1, &waited1)) {
            const double ran = ran1 - ran0, queued = waited1 - waited0;
            net.push_back(std::max(0.0, delay - queued));
            r.ran = std::max(r.ran, ran * 1000);
            if (delay * 1000 >= r.delay.longest) {
                r.delay.longest = delay * 1000; // overwritten by stats() below with the same value
                r.worstRan = ran * 1000;
                r.worstQueued = queued * 1000;
                r.worstRest = std::max(0.0, delay - ran - queued) * 1000;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    xcb_disconnect(c);
    r.delay = stats(delays);
    r.net = stats(net);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    std::string clip;
    double seconds = 15;
    int width = 768, height = 1024, runs = 3;
    double speed = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--seconds") {
            seconds = std::atof(next().c_str());
        } else if (a == "--window") {
            const std::string v = next();
            if (std::sscanf(v.c_str(), "%dx%d", &width, &height) != 2) return 2;
        } else if (a == "--speed") {
            speed = std::atof(next().c_str());
        } else if (a == "--runs") {
            runs = std::atoi(next().c_str());
        } else {
            clip = a;
        }
    }
    if (clip.empty() || !getenv("DISPLAY")) {
        std::fprintf(stderr, "usage: main-thread-latency CLIP [--seconds S] [--window WxH] [--speed X] [--runs N] "
                             "(under an X display)\n");
        return 2;
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string dir =
        n > 0 ? std::string(self, static_cast<size_t>(n)).substr(0, std::string(self).rfind('/')) : std::string(".");
    const std::string build = dir + "/..";
    char work[] = "/tmp/main-thread-latency.XXXXXX";
    if (!mkdtemp(work)) return 1;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);

    // The player runs on cores 0-3, the observer beside it.
    pinTo(4, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 4);
    std::printf("%-6s %10s %10s %10s %10s %10s %10s %10s %22s %8s\n", "run", "median ms", "p99 ms", "longest ms",
                "net med", "net p99", "net max", "ran max", "longest: ran/queue/rest", "pings");
    for (int run = 1; run <= runs; ++run) {
        const std::string home = std::string(work) + "/run" + std::to_string(run);
        std::system(("mkdir -p " + quote(home + "/Documents") + " " + quote(home + "/config/kestrel")).c_str());
        pid_t pid;
        if (speed == 1.0) {
            std::system((quote(build + "/tests/tools/store-tool") + " " + quote(home + "/Documents") +
                         " set decodeMode 2 >/dev/null 2>&1")
                            .c_str());
            std::ofstream(home + "/config/kestrel/defaults.ini")
                << "[General]\nWindowPlacementPad=@Rect(0 0 " << width << " " << height << ")\n";
            pid = spawn({"taskset", "-c", "0-3", build + "/kestrel", clip},
                        {"HOME=" + home, "KESTREL_DOCUMENTS=" + home + "/Documents",
                         "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                         "XDG_CACHE_HOME=" + home + "/cache", "KESTREL_HANDOVER_NAME=" + home + "/handover.sock",
                         "KESTREL_DEVICE=pad", "SDL_AUDIODRIVER=dummy", "QT_QPA_PLATFORM=xcb"},
                        home + "/out.txt");
        } else {
            pid =
                spawn({"taskset", "-c", "0-3", build + "/tests/tools/play-probe", clip, "--speed",
                       std::to_string(speed), "--seconds", std::to_string(seconds + 10), "--window", size},
                      {"SDL_AUDIODRIVER=dummy", "KESTREL_DOCUMENTS=" + home, "QT_QPA_PLATFORM=xcb"}, home + "/out.txt");
        }
        // taskset execs the player: the pid is the player's.
        const Result r = observe(pid, 3.0, seconds);
        stop(pid);
        char worst[64];
        std::snprintf(worst, sizeof worst, "%.1f/%.1f/%.1f", r.worstRan, r.worstQueued, r.worstRest);
        std::printf("%-6d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %22s %8d%s\n", run, r.delay.median,
                    r.delay.p99, r.delay.longest, r.net.median, r.net.p99, r.net.longest, r.ran, worst, r.pings,
                    r.unanswered ? " (some unanswered)" : "");
        std::fflush(stdout);
    }
    std::system(("rm -rf " + quote(work)).c_str());
    return 0;
}
