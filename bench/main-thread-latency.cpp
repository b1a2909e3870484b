// main-thread-latency: how long the playing program's main thread keeps the user waiting, seen from outside.
//
//   main-thread-latency CLIP [--seconds S] [--window WxH] [--speed X] [--runs N] [--handover [--playing]]
//                            [--decode-mode N] [--cores LIST]
//
// Run it under an X display with no window manager (xvfb-run -a -s "-screen 0 1920x1200x24"
// build/bench/main-thread-latency CLIP). It plays CLIP in the software mode (at 1x the real `kestrel` program, at
// other speeds play-probe, which runs the same playback object in a window: the program sets its speed on the player
// screen only) in a window of 768x1024 unless told otherwise, on cores 0-3 (--cores takes another list, as taskset
// does), sound to SDL's dummy driver. (mpv answers no window-manager ping, so there is no reference column; the
// yardstick is the display period.)
//
// The observer is an X client of its own, on the cores the player does not use: it sends the window the window
// manager's ping (_NET_WM_PING), which the program answers from its main thread, where its frame loop and the user's
// input run; it waits for the answer and sends the next ping 2 ms later. The answer's delay is how long the program
// left an event waiting at that moment. After 3 s of playing, for S seconds (default 15), it reports the median, the
// 99th percentile and the longest delay of each run, against one display period (16.7 ms at 60 Hz).
//
// With --handover the program starts without a file (its library in the window) and, after the warm-up, a second
// `kestrel CLIP` hands the clip to it through the hand-over socket, as a user's second start does; the pings are
// watched from that start for S seconds (default 15), over the open, the first picture and the start of playing.
// With --playing as well, the program starts on CLIP and plays it; the hand-over gives it the clip under another
// name, so the playing file is closed and the new one opened in the same window.
// The figure to hold against is the 50 ms a user may wait for an answer. --decode-mode N stores that decoding mode
// (0 automatic, 1 hardware: the system player, or hybrid for a file it does not take whole, 2 software, the
// default); it applies to the program at 1x.
//
// On a busy machine a delay also holds the time the main thread was ready but waited for a core. The kernel counts
// that per thread (/proc/PID/task/PID/schedstat: time run, time waited on a run queue); the observer reads it before
// each ping and after its answer, and reports the same figures for the delay less that wait ("net"), the largest
// time the main thread ran during one ping ("ran"): the longest turn as far as the program itself held the thread,
// and how the longest delay divides into running, waiting for a core and the rest (the thread asleep: waiting for
// the X server, a lock or a file). A ping reaches the main thread through Qt's X event reader thread, which on a
// machine whose cores the program's decoding fills can wait for a core as long, and so can the X server, which holds
// the ping and every round trip the main thread makes: "net2" is the longest delay less the waits for a core of the
// two threads and of the X server's, and the last column says when its ping was sent, in seconds from the start of
// the watch (with --handover, from the second start). Below a run, where the main thread was seen asleep most during
// that ping (its system call and kernel wait, sampled from /proc).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "WindowPing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

struct Stats {
    double median = 0, p99 = 0, longest = 0; // ms
};

struct Result {
    Stats delay, net;
    double ran = 0;                                      // ms
    double worstRan = 0, worstQueued = 0, worstRest = 0; // the longest delay, divided (ms)
    double net2 =
        0; // the longest delay less the waits for a core of the main thread, the X event reader and the X server (ms)
    double net2At = 0;       // when its ping was sent, seconds into the watch
    std::string net2SleptIn; // where the main thread was seen asleep during that ping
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

// Pings the window of `pid` for `seconds` after `warmUp` seconds; `atBegin` runs as the watch begins.
Result observe(pid_t pid, double warmUp, double seconds, const std::function<void()>& atBegin = {}) {
    Result r;
    windowping::Observer observer;
    if (!observer.start(pid)) {
        std::fprintf(stderr, "main-thread-latency: no window of process %d\n", pid);
        return r;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    const auto begin = Clock::now();
    if (atBegin) atBegin();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto end = Clock::now();
    observer.stop();
    std::vector<double> delays, net;
    for (const windowping::Observer::Sample& s : observer.between(begin, end)) {
        const double delay = s.delayMs / 1000, ran = s.cpuMs / 1000, queued = s.queuedMs / 1000;
        ++r.pings;
        if (s.delayMs >= 5000) ++r.unanswered; // the observer gives up on an answer after 5 s
        delays.push_back(delay);
        net.push_back(std::max(0.0, delay - queued));
        const double net2 = std::max(0.0, s.delayMs - s.queuedMs - s.readerQueuedMs - s.serverQueuedMs);
        if (net2 >= r.net2) {
            r.net2 = net2;
            r.net2At = std::chrono::duration<double>(s.sent - begin).count();
            r.net2SleptIn = s.sleptIn;
        }
        r.ran = std::max(r.ran, s.cpuMs);
        if (s.delayMs >= r.delay.longest) {
            r.delay.longest = s.delayMs; // overwritten by stats() below with the same value
            r.worstRan = s.cpuMs;
            r.worstQueued = s.queuedMs;
            r.worstRest = std::max(0.0, delay - ran - queued) * 1000;
        }
    }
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
    bool handover = false;
    bool playing = false;
    int decodeMode = 2;
    std::string cores = "0-3";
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
        } else if (a == "--handover") {
            handover = true;
        } else if (a == "--playing") {
            playing = true;
        } else if (a == "--decode-mode") {
            decodeMode = std::atoi(next().c_str());
        } else if (a == "--cores") {
            cores = next();
        } else {
            clip = a;
        }
    }
    if (clip.empty() || !getenv("DISPLAY")) {
        std::fprintf(stderr, "usage: main-thread-latency CLIP [--seconds S] [--window WxH] [--speed X] [--runs N] "
                             "[--handover [--playing]] [--decode-mode N] (under an X display)\n");
        return 2;
    }
    if (char* absolute = realpath(clip.c_str(), nullptr)) {
        clip = absolute;
        std::free(absolute);
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string dir =
        n > 0 ? std::string(self, static_cast<size_t>(n)).substr(0, std::string(self).rfind('/')) : std::string(".");
    const std::string build = dir + "/..";
    char work[] = "/tmp/main-thread-latency.XXXXXX";
    if (!mkdtemp(work)) return 1;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);

    // The player runs on its cores, the observer beside it.
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        for (int i = 0; i < n && i < CPU_SETSIZE; ++i)
            CPU_SET(i, &set);
        for (size_t at = 0; at < cores.size();) {
            size_t end = cores.find(',', at);
            if (end == std::string::npos) end = cores.size();
            int a = -1, b = -1;
            const std::string part = cores.substr(at, end - at);
            if (std::sscanf(part.c_str(), "%d-%d", &a, &b) != 2) b = a = std::atoi(part.c_str());
            for (int i = a; i <= b; ++i)
                if (i >= 0 && i < CPU_SETSIZE) CPU_CLR(i, &set);
            at = end + 1;
        }
        if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
    }
    std::printf("%-6s %10s %10s %10s %10s %10s %10s %10s %22s %8s %9s %6s\n", "run", "median ms", "p99 ms",
                "longest ms", "net med", "net p99", "net max", "ran max", "longest: ran/queue/rest", "pings",
                "net2 max", "at s");
    std::printf(
        "       (net2's ping: where the main thread slept most, from /proc; poll: its events had not reached it)\n");
    for (int run = 1; run <= runs; ++run) {
        const std::string home = std::string(work) + "/run" + std::to_string(run);
        std::system(("mkdir -p " + quote(home + "/Documents") + " " + quote(home + "/config/kestrel")).c_str());
        pid_t pid;
        pid_t second = -1;
        std::function<void()> atBegin;
        if (speed == 1.0 || handover) {
            std::system((quote(build + "/tests/tools/store-tool") + " " + quote(home + "/Documents") +
                         " set decodeMode " + std::to_string(decodeMode) + " >/dev/null 2>&1")
                            .c_str());
            std::ofstream(home + "/config/kestrel/defaults.ini")
                << "[General]\nWindowPlacementPad=@Rect(0 0 " << width << " " << height << ")\n";
            const std::vector<std::string> env = {"HOME=" + home,
                                                  "KESTREL_DOCUMENTS=" + home + "/Documents",
                                                  "XDG_CONFIG_HOME=" + home + "/config",
                                                  "XDG_DATA_HOME=" + home + "/data",
                                                  "XDG_CACHE_HOME=" + home + "/cache",
                                                  "KESTREL_HANDOVER_NAME=" + home + "/handover.sock",
                                                  "KESTREL_DEVICE=pad",
                                                  "SDL_AUDIODRIVER=dummy",
                                                  "QT_QPA_PLATFORM=xcb"};
            if (handover) {
                std::string handed = clip;
                if (playing) {
                    const size_t dot = clip.rfind('.');
                    handed = home + "/again" + (dot == std::string::npos ? std::string() : clip.substr(dot));
                    std::system(("ln -sf " + quote(clip) + " " + quote(handed)).c_str());
                    pid = spawn({"taskset", "-c", cores, build + "/kestrel", clip}, env, home + "/out.txt");
                } else {
                    pid = spawn({"taskset", "-c", cores, build + "/kestrel"}, env, home + "/out.txt");
                }
                atBegin = [&second, build, handed, env, home, cores] {
                    second = spawn({"taskset", "-c", cores, build + "/kestrel", handed}, env, home + "/second.txt");
                };
            } else {
                pid = spawn({"taskset", "-c", cores, build + "/kestrel", clip}, env, home + "/out.txt");
            }
        } else {
            pid =
                spawn({"taskset", "-c", cores, build + "/tests/tools/play-probe", clip, "--speed",
                       std::to_string(speed), "--seconds", std::to_string(seconds + 10), "--window", size},
                      {"SDL_AUDIODRIVER=dummy", "KESTREL_DOCUMENTS=" + home, "QT_QPA_PLATFORM=xcb"}, home + "/out.txt");
        }
        // taskset execs the player: the pid is the player's.
        const Result r = observe(pid, 3.0, seconds, atBegin);
        stop(second);
        stop(pid);
        char worst[64];
        std::snprintf(worst, sizeof worst, "%.1f/%.1f/%.1f", r.worstRan, r.worstQueued, r.worstRest);
        std::printf("%-6d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %22s %8d %9.1f %6.2f%s\n", run,
                    r.delay.median, r.delay.p99, r.delay.longest, r.net.median, r.net.p99, r.net.longest, r.ran, worst,
                    r.pings, r.net2, r.net2At, r.unanswered ? " (some unanswered)" : "");
        if (!r.net2SleptIn.empty()) std::printf("       slept in %s\n", r.net2SleptIn.c_str());
        std::fflush(stdout);
    }
    std::system(("rm -rf " + quote(work)).c_str());
    return 0;
}
