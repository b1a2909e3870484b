// playback: what playing a file costs in the real `kestrel` program against mpv, in one run, alternating.
//
//   playback [--runs N] [--seconds S] [--window WxH] [--media DIR] [--only CASE,...]
//
// CASE is one of playing, memory, first-picture, paused, av (default: all of them).
//
// Run it under an X display (xvfb-run -a -s "-screen 0 1920x1200x24" build/bench/playback). It needs the ffmpeg CLI
// (the clips), mpv (the reference) and xdotool (the pause key); the clips are made once into DIR (default a
// temporary folder) and reused when they are there. Both players decode in software, send their sound to a null
// sink (Kestrel: SDL's dummy driver; mpv: --ao=null) and draw in a window of the same size (default 768x1024, the
// program's own tablet window): mpv with --vo=gpu on an X11 EGL context (KESTREL_BENCH_MPV_VO overrides the --vo
// value), Kestrel with what it picks for the display. Each case runs N times (default 3), Kestrel and mpv in turn,
// and the table gives min/median/max of each and the ratio of the medians (Kestrel / mpv).
//
// Cases and figures:
//  - a 1080p H.264 clip (6.7 Mbit/s of test pattern and noise, AAC) at 1x and 2x in the window, and at 1x in a
//    1920x1080 window (Kestrel's speed is set on its player screen only, so its 2x runs the same playback object in
//    play-probe's window): CPU seconds per second of playing (the player's whole process), of its render thread
//    (Kestrel's main thread, mpv's video-output thread, each with any of Mesa's llvmpipe threads), peak RSS, and the
//    pictures that were not shown (Kestrel: the span of media it showed less the pictures shown, from its closing
//    report; mpv: its frame-drop and vo-drop-frame counts). S seconds (default 15) are measured after 3 s of playing.
//  - 1080p ProRes HQ and DNxHR HQ clips: peak RSS.
//  - first picture: seconds from the start of the process until its window shows the clip's first picture (a
//    magenta square in its middle, watched through the X server).
//  - paused: wake-ups per second (voluntary context switches of all threads) over 10 s, after 5 s of playing.
//  - A/V offset at 0.5x, 1x and 2x, mean and standard deviation in ms, on a 1080p clip with a white flash and a click
//    once a second: Kestrel's measured as play-probe measures it (each flash's presentation against its click's
//    hand-over to the audio device), mpv's its own "avsync" estimate read twice a second over its IPC socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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

// ---- processes ----

struct Proc {
    pid_t pid = -1;
    std::string outPath; // its standard output and error
    Clock::time_point started; // just before the fork: the start of the process
};

Proc spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath) {
    Proc p;
    p.outPath = outPath;
    p.started = Clock::now();
    p.pid = fork();
    if (p.pid == 0) {
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        if (FILE* out = std::fopen(outPath.c_str(), "w")) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        if (FILE* in = std::fopen("/dev/null", "r")) dup2(fileno(in), 0);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

// Ends the process as a user would (SIGTERM: both players close their file and quit), killing it if it hangs.
void stop(Proc& p) {
    if (p.pid <= 0) return;
    kill(p.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(p.pid, &status, WNOHANG) == 0; ++i)
        sleepFor(0.05);
    if (waitpid(p.pid, &status, WNOHANG) == 0) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
    }
    p.pid = -1;
}

struct Usage {
    double cpu = 0;    // seconds, all threads
    double render = 0; // seconds, the render thread and llvmpipe's
    long voluntary = 0;
};

// CPU of every thread (utime + stime) and the voluntary context switches, from /proc.
Usage usage(pid_t pid, const std::string& renderThread) {
    Usage u;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return u;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        const std::string stat = readFile(task + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> f;
        while (rest >> field)
            f.push_back(field);
        if (f.size() < 13) continue;
        const double cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
        u.cpu += cpu;
        std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        const bool main = std::to_string(pid) == e->d_name;
        if ((renderThread.empty() ? main : name == renderThread) || name.rfind("llvmpipe", 0) == 0) u.render += cpu;
        const std::string status = readFile(task + "/status");
        const size_t v = status.find("\nvoluntary_ctxt_switches:");
        if (v != std::string::npos) u.voluntary += std::atol(status.c_str() + v + 25);
    }
    closedir(d);
    return u;
}

double peakRssMB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t p = status.find("VmHWM:");
    return p == std::string::npos ? NAN : std::atof(status.c_str() + p + 6) / 1024.0;
}

// ---- the X server: windows of a process, what they show ----

class Display {
public:
    Display() {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_pidAtom = atom("_NET_WM_PID");
    }
    ~Display() { xcb_disconnect(m_c); }
    bool ok() const { return m_root != 0; }

    // The largest mapped window whose _NET_WM_PID is pid; 0 when none.
    xcb_window_t windowOf(pid_t pid) {
        xcb_window_t best = 0;
        int bestArea = 0;
        search(m_root, pid, &best, &bestArea);
        return best;
    }

    // Whether the middle of the window shows the clip's magenta square.
    bool showsMarker(xcb_window_t w) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr);
        if (!g) return false;
        const int cx = g->width / 2 - 4, cy = g->height / 2 - 4;
        std::free(g);
        xcb_get_image_reply_t* img =
            xcb_get_image_reply(m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, cx, cy, 8, 8, ~0u), nullptr);
        if (!img) return false;
        const uint8_t* p = xcb_get_image_data(img);
        const int n = xcb_get_image_data_length(img) / 4;
        long r = 0, gr = 0, b = 0;
        for (int i = 0; i < n; ++i) { // 32-bit pixels, BGRX
            b += p[4 * i];
            gr += p[4 * i + 1];
            r += p[4 * i + 2];
        }
        std::free(img);
        if (n == 0) return false;
        return r / n > 200 && gr / n < 60 && b / n > 200;
    }

private:
    // Made when missing: the server forgets its atoms whenever its last client leaves (between two players).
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
};

// ---- mpv's IPC ----

std::string ipc(const std::string& socketPath, const std::string& request) {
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
    if (write(fd, line.data(), line.size()) < 0) {
        close(fd);
        return {};
    }
    std::string reply;
    char c;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') {
            if (reply.find("\"request_id\"") != std::string::npos || reply.find("\"error\"") != std::string::npos)
                break;
            reply.clear();
            continue;
        }
        reply += c;
    }
    close(fd);
    return reply;
}

double ipcNumber(const std::string& socketPath, const char* property) {
    const std::string reply =
        ipc(socketPath, std::string(R"({"command":["get_property",")") + property + R"("],"request_id":1})");
    const size_t p = reply.find("\"data\":");
    if (p == std::string::npos || reply.find("\"error\":\"success\"") == std::string::npos) return NAN;
    return std::strtod(reply.c_str() + p + 7, nullptr);
}

// ---- the players ----

struct Setup {
    std::string kestrel, probe, storeTool, work;
    int width = 768, height = 1024;
    double seconds = 15;
};

struct Player {
    Proc proc;
    std::string home, ipcSocket;
};

// The real program on a clip, in a fresh home with the software decoding mode and a window of w x h.
Player startKestrel(const Setup& s, const std::string& clip, int w, int h, const std::string& tag) {
    Player p;
    p.home = s.work + "/home-" + tag;
    std::system(("rm -rf " + quote(p.home) + " && mkdir -p " + quote(p.home + "/Documents") + " " +
                 quote(p.home + "/config/kestrel"))
                    .c_str());
    std::system(
        (quote(s.storeTool) + " " + quote(p.home + "/Documents") + " set decodeMode 2 >/dev/null 2>&1").c_str());
    // The window opens where it was last placed.
    std::ofstream(p.home + "/config/kestrel/defaults.ini")
        << "[General]\nWindowPlacementPad=@Rect(0 0 " << w << " " << h << ")\n";
    p.proc = spawn({s.kestrel, clip},
                   {"HOME=" + p.home, "KESTREL_DOCUMENTS=" + p.home + "/Documents",
                    "XDG_CONFIG_HOME=" + p.home + "/config", "XDG_DATA_HOME=" + p.home + "/data",
                    "XDG_CACHE_HOME=" + p.home + "/cache", "KESTREL_HANDOVER_NAME=" + p.home + "/handover.sock",
                    "KESTREL_DEVICE=pad", "SDL_AUDIODRIVER=dummy", "QT_QPA_PLATFORM=xcb"},
                   p.home + "/out.txt");
    return p;
}

Player startMpv(const Setup& s, const std::string& clip, int w, int h, float speed, const std::string& tag) {
    Player p;
    p.home = s.work + "/mpv-" + tag;
    std::system(("rm -rf " + quote(p.home) + " && mkdir -p " + quote(p.home)).c_str());
    p.ipcSocket = p.home + "/ipc.sock";
    const char* vo = std::getenv("KESTREL_BENCH_MPV_VO");
    std::vector<std::string> args = {"mpv",
                                     "--no-config",
                                     "--really-quiet",
                                     "--hwdec=no",
                                     "--ao=null",
                                     "--geometry=" + std::to_string(w) + "x" + std::to_string(h) + "+0+0",
                                     "--speed=" + std::to_string(speed),
                                     "--input-ipc-server=" + p.ipcSocket};
    if (vo) {
        args.push_back(std::string("--vo=") + vo);
    } else {
        args.push_back("--vo=gpu");
        args.push_back("--gpu-context=x11egl"); // Mesa's software renderer draws it under Xvfb
    }
    args.push_back(clip);
    p.proc = spawn(args, {}, p.home + "/out.txt");
    return p;
}

// Kestrel plays what it opens; its speed is set through the player screen only, so 2x runs through play-probe
// (the same playback object in a window of the same size).
Player startProbe(const Setup& s, const std::string& clip, int w, int h, float speed, double seconds,
                  const std::string& tag) {
    Player p;
    p.home = s.work + "/probe-" + tag;
    std::system(("rm -rf " + quote(p.home) + " && mkdir -p " + quote(p.home)).c_str());
    p.proc =
        spawn({s.probe, clip, "--speed", std::to_string(speed), "--seconds", std::to_string(seconds), "--window",
               std::to_string(w) + "x" + std::to_string(h)},
              {"SDL_AUDIODRIVER=dummy", "KESTREL_DOCUMENTS=" + p.home, "QT_QPA_PLATFORM=xcb"}, p.home + "/out.txt");
    return p;
}

struct Figures {
    double cpu = NAN, render = NAN, rss = NAN, dropped = NAN;
};

// Plays for 3 s, then measures S seconds. A player that ends by itself (play-probe) is waited for, else stopped.
Figures measurePlaying(Player& p, const std::string& renderThread, double seconds, bool kestrelReport, double fps,
                       bool endsItself = false) {
    Figures f;
    sleepFor(3);
    const Usage a = usage(p.proc.pid, renderThread);
    sleepFor(seconds);
    const Usage b = usage(p.proc.pid, renderThread);
    f.cpu = (b.cpu - a.cpu) / seconds;
    f.render = (b.render - a.render) / seconds;
    f.rss = peakRssMB(p.proc.pid);
    if (!p.ipcSocket.empty()) {
        const double d1 = ipcNumber(p.ipcSocket, "frame-drop-count"),
                     d2 = ipcNumber(p.ipcSocket, "vo-drop-frame-count");
        if (!std::isnan(d1) || !std::isnan(d2)) f.dropped = (std::isnan(d1) ? 0 : d1) + (std::isnan(d2) ? 0 : d2);
    }
    if (endsItself) {
        int status = 0;
        waitpid(p.proc.pid, &status, 0);
        p.proc.pid = -1;
    }
    stop(p.proc);
    if (kestrelReport) {
        const std::string out = readFile(p.proc.outPath);
        const size_t at = out.rfind("pictures shown from");
        int shown = 0;
        double from = 0, to = 0;
        if (at != std::string::npos) {
            const size_t line = out.rfind('\n', at);
            std::sscanf(out.c_str() + (line == std::string::npos ? 0 : line + 1),
                        "playback: %d pictures shown from %lf s to %lf s", &shown, &from, &to);
        } else if (const char* q = std::strstr(out.c_str(), "pictures shown=")) {
            std::sscanf(q, "pictures shown=%d from=%lf to=%lf", &shown, &from, &to);
        }
        if (shown > 0) f.dropped = std::max(0.0, std::round((to - from) * fps) + 1 - shown);
    }
    return f;
}

double peakRssWhilePlaying(Player& p, double seconds) {
    sleepFor(seconds);
    const double rss = peakRssMB(p.proc.pid);
    stop(p.proc);
    return rss;
}

// Seconds from the fork until the window shows the marker; NAN on time-out.
double firstPicture(Player& p, Clock::time_point started) {
    Display x;
    if (!x.ok()) return NAN;
    while (since(started) < 30) {
        if (xcb_window_t w = x.windowOf(p.proc.pid); w && x.showsMarker(w)) return since(started);
        sleepFor(0.002);
    }
    return NAN;
}

double pausedWakeups(Player& p, const std::function<void()>& pause) {
    // On a busy machine a player can take seconds to open its file: its 5 s of playing count from its first picture,
    // so the pause finds it playing.
    firstPicture(p, Clock::now());
    sleepFor(5);
    pause();
    sleepFor(3);
    const long a = usage(p.proc.pid, "").voluntary;
    sleepFor(10);
    const long b = usage(p.proc.pid, "").voluntary;
    stop(p.proc);
    return (b - a) / 10.0;
}

struct Offset {
    double mean = NAN, sd = NAN;
};

Offset meanSd(const std::vector<double>& v) {
    Offset o;
    if (v.empty()) return o;
    double s = 0;
    for (double x : v)
        s += x;
    o.mean = s / v.size();
    double q = 0;
    for (double x : v)
        q += (x - o.mean) * (x - o.mean);
    o.sd = v.size() > 1 ? std::sqrt(q / (v.size() - 1)) : 0;
    return o;
}

Offset kestrelAv(const Setup& s, const std::string& clip, float speed, const std::string& tag) {
    Player p = startProbe(s, clip, s.width, s.height, speed, s.seconds / speed, tag);
    int status = 0;
    waitpid(p.proc.pid, &status, 0);
    std::vector<double> offsets;
    std::istringstream out(readFile(p.proc.outPath));
    std::string line;
    while (std::getline(out, line)) {
        double media, ms;
        if (std::sscanf(line.c_str(), "flash media=%lf offset_ms=%lf", &media, &ms) == 2) offsets.push_back(ms);
    }
    return meanSd(offsets);
}

Offset mpvAv(const Setup& s, const std::string& clip, float speed, const std::string& tag) {
    Player p = startMpv(s, clip, s.width, s.height, speed, tag);
    std::vector<double> avsync;
    const auto start = Clock::now();
    sleepFor(1.0); // the first second of media is part of the figure
    while (since(start) < 1.0 + s.seconds / speed) {
        const double a = ipcNumber(p.ipcSocket, "avsync");
        if (!std::isnan(a)) avsync.push_back(a * 1000);
        sleepFor(0.5);
    }
    stop(p.proc);
    return meanSd(avsync);
}

// ---- the clips ----

struct Clips {
    std::string h264, prores, dnxhr, flash;
};

bool make(const std::string& path, const std::string& args) {
    if (exists(path)) return true;
    std::fprintf(stderr, "making %s\n", path.c_str());
    const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + quote(path + ".part.mkv") + " && mv " +
                            quote(path + ".part.mkv") + " " + quote(path);
    return std::system(cmd.c_str()) == 0;
}

bool makeClips(const std::string& dir, double seconds, Clips* c) {
    // Long enough for 3 + S seconds of playing at 2x (a clip that ends early would measure a player that has quit);
    // the length is in the names, so clips made for another S are not reused.
    const std::string d = std::to_string(static_cast<int>(2 * seconds + 12));
    // Test pattern with moving noise, a magenta square in the middle for its first two seconds.
    const std::string pattern = "-f lavfi -i \"testsrc2=s=1920x1080:r=25:d=" + d +
                                ",noise=alls=14:allf=t+u,drawbox=x=iw/2-80:y=ih/2-80:w=160:h=160:color=magenta:"
                                "t=fill:enable='lt(t,2)'\" -f lavfi -i \"sine=f=440:r=48000:d=" +
                                d + ",aformat=channel_layouts=stereo\" ";
    c->h264 = dir + "/h264-1080p-" + d + "s.mkv";
    c->prores = dir + "/prores-hq-1080p.mkv";
    c->dnxhr = dir + "/dnxhr-hq-1080p.mkv";
    c->flash = dir + "/flash-1080p-" + d + "s.mkv";
    return make(c->h264, pattern + "-c:v libx264 -preset veryfast -b:v 6700k -maxrate 8000k -bufsize 12000k "
                                   "-pix_fmt yuv420p -g 50 -c:a aac -b:a 128k -shortest") &&
           make(c->prores, "-f lavfi -i \"testsrc2=s=1920x1080:r=25:d=14,noise=alls=14:allf=t+u\" -f lavfi -i "
                           "\"sine=f=440:r=48000:d=14\" -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le "
                           "-c:a pcm_s16le -shortest") &&
           make(c->dnxhr, "-f lavfi -i \"testsrc2=s=1920x1080:r=25:d=14,noise=alls=14:allf=t+u\" -f lavfi -i "
                          "\"sine=f=440:r=48000:d=14\" -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p "
                          "-c:a pcm_s16le -shortest") &&
           // Dark pattern, white for one picture a second, with a 10 ms click at the same instants.
           make(c->flash, "-f lavfi -i \"testsrc2=s=1920x1080:r=25:d=" + d +
                              ",noise=alls=14:allf=t+u,lutyuv=y=val/4,drawbox=c=white:t=fill:"
                              "enable='lt(mod(t\\,1)\\,0.04)'\" -f lavfi -i "
                              "\"aevalsrc='if(lt(mod(t\\,1)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" +
                              d +
                              "\" -c:v libx264 -preset veryfast -b:v 6700k -pix_fmt yuv420p -g 50 -c:a aac "
                              "-shortest");
}

// ---- the table ----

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
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char b[96];
        std::snprintf(b, sizeof b, "%.*f/%.*f/%.*f", decimals, *lo, decimals, median(), decimals, *hi);
        return b;
    }
};

struct Row {
    std::string name;
    int decimals;
    Series kestrel, mpv;
    bool comparable = true; // false: the two columns measure different things, no ratio is printed
};

void printTable(const std::vector<Row>& rows) {
    std::printf("\n%-36s %-24s %-24s %s\n", "case (min/median/max)", "kestrel", "mpv", "ratio");
    for (const Row& r : rows) {
        const double k = r.kestrel.median(), m = r.mpv.median();
        char ratio[32] = "-";
        if (r.comparable && !std::isnan(k) && !std::isnan(m) && m != 0) std::snprintf(ratio, sizeof ratio, "%.2f", k / m);
        std::printf("%-36s %-24s %-24s %s\n", r.name.c_str(), r.kestrel.text(r.decimals).c_str(),
                    r.mpv.text(r.decimals).c_str(), ratio);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Setup s;
    int runs = 3;
    std::string media;
    std::string only = "playing,memory,first-picture,paused,av";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            s.seconds = std::max(2.0, std::atof(argv[++i]));
        else if (a == "--window" && i + 1 < argc)
            std::sscanf(argv[++i], "%dx%d", &s.width, &s.height);
        else if (a == "--media" && i + 1 < argc)
            media = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: playback [--runs N] [--seconds S] [--window WxH] [--media DIR] "
                                 "[--only playing,memory,first-picture,paused,av]\n");
            return 2;
        }
    }
    // The program and play-probe sit next to the benchmarks in the build tree.
    const std::string self = argv[0];
    const std::string dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    s.kestrel = dir + "/../kestrel";
    s.probe = dir + "/../tests/tools/play-probe";
    s.storeTool = dir + "/../tests/tools/store-tool";
    for (const std::string& p : {s.kestrel, s.probe, s.storeTool})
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
    std::system(("mkdir -p " + quote(media)).c_str());
    Clips clips;
    if (!makeClips(media, s.seconds, &clips)) {
        std::fprintf(stderr, "playback: ffmpeg could not make the clips\n");
        return 1;
    }

    auto selected = [&only](const std::string& name) {
        return ("," + only + ",").find("," + name + ",") != std::string::npos;
    };
    const std::string win = std::to_string(s.width) + "x" + std::to_string(s.height);
    std::vector<Row> rows;
    auto row = [&rows](const std::string& name, int decimals) -> Row& {
        for (Row& r : rows)
            if (r.name == name) return r;
        rows.push_back({name, decimals, {}, {}});
        return rows.back();
    };
    for (int run = 0; run < runs; ++run) {
        std::fprintf(stderr, "run %d of %d\n", run + 1, runs);
        const std::string tag = std::to_string(run);
        struct PlayCase {
            std::string name;
            int w, h;
            float speed;
        } cases[] = {{"1x " + win, s.width, s.height, 1.0f},
                     {"2x " + win, s.width, s.height, 2.0f},
                     {"1x 1920x1080", 1920, 1080, 1.0f}};
        for (const PlayCase& c : cases) {
            if (!selected("playing")) break;
            for (int who = 0; who < 2; ++who) {
                // Alternating which goes first from run to run.
                const bool kestrel = (who + run) % 2 == 0;
                Figures f;
                if (kestrel) {
                    const bool probe = c.speed != 1.0f;
                    Player p = probe ? startProbe(s, clips.h264, c.w, c.h, c.speed, 3 + s.seconds, tag)
                                     : startKestrel(s, clips.h264, c.w, c.h, tag);
                    f = measurePlaying(p, "", s.seconds, true, 25, probe);
                } else {
                    Player p = startMpv(s, clips.h264, c.w, c.h, c.speed, tag);
                    f = measurePlaying(p, "mpv/vo", s.seconds, false, 25);
                }
                Series Row::*side = kestrel ? &Row::kestrel : &Row::mpv;
                (row(c.name + ": CPU/s", 2).*side).add(f.cpu);
                (row(c.name + ": render CPU/s", 2).*side).add(f.render);
                (row(c.name + ": peak RSS MB", 0).*side).add(f.rss);
                (row(c.name + ": pictures dropped", 0).*side).add(f.dropped);
            }
        }
        for (const auto& [name, clip] :
             {std::pair<std::string, std::string>{"ProRes HQ 1080p", clips.prores}, {"DNxHR HQ 1080p", clips.dnxhr}}) {
            if (!selected("memory")) break;
            for (int who = 0; who < 2; ++who) {
                const bool kestrel = (who + run) % 2 == 0;
                Player p = kestrel ? startKestrel(s, clip, s.width, s.height, tag)
                                   : startMpv(s, clip, s.width, s.height, 1.0f, tag);
                const double rss = peakRssWhilePlaying(p, 10);
                (kestrel ? row(name + ": peak RSS MB", 0).kestrel : row(name + ": peak RSS MB", 0).mpv).add(rss);
            }
        }
        for (int who = 0; who < 2 && selected("first-picture"); ++who) {
            const bool kestrel = (who + run) % 2 == 0;
            // Timed from the fork: preparing a player's home is no part of its start.
            Player p = kestrel ? startKestrel(s, clips.h264, s.width, s.height, tag)
                               : startMpv(s, clips.h264, s.width, s.height, 1.0f, tag);
            const double t = firstPicture(p, p.proc.started);
            stop(p.proc);
            (kestrel ? row("first picture s", 3).kestrel : row("first picture s", 3).mpv).add(t);
        }
        for (int who = 0; who < 2 && selected("paused"); ++who) {
            const bool kestrel = (who + run) % 2 == 0;
            double wakeups;
            if (kestrel) {
                Player p = startKestrel(s, clips.h264, s.width, s.height, tag);
                wakeups = pausedWakeups(p, [&] {
                    Display x;
                    const xcb_window_t w = x.windowOf(p.proc.pid);
                    std::system(("xdotool key --window " + std::to_string(w) + " space").c_str());
                });
            } else {
                Player p = startMpv(s, clips.h264, s.width, s.height, 1.0f, tag);
                wakeups = pausedWakeups(
                    p, [&] { ipc(p.ipcSocket, R"({"command":["set_property","pause",true],"request_id":1})"); });
            }
            (kestrel ? row("paused wakeups/s", 1).kestrel : row("paused wakeups/s", 1).mpv).add(wakeups);
        }
        for (float speed : {0.5f, 1.0f, 2.0f}) {
            if (!selected("av")) break;
            char name[64];
            std::snprintf(name, sizeof name, "A/V %.1fx", speed);
            for (int who = 0; who < 2; ++who) {
                const bool kestrel = (who + run) % 2 == 0;
                const Offset o = kestrel ? kestrelAv(s, clips.flash, speed, tag) : mpvAv(s, clips.flash, speed, tag);
                // mpv's column is its own estimate, not a measurement at the output: no ratio.
                Row& mean = row(std::string(name) + ": mean ms", 1);
                Row& sd = row(std::string(name) + ": sd ms", 1);
                mean.comparable = sd.comparable = false;
                (kestrel ? mean.kestrel : mean.mpv).add(o.mean);
                (kestrel ? sd.kestrel : sd.mpv).add(o.sd);
            }
        }
        printTable(rows);
    }
    std::system(
        ("rm -rf " + quote(s.work + "/home-") + "* " + quote(s.work) + "/mpv-* " + quote(s.work) + "/probe-*").c_str());
    if (media.rfind(s.work, 0) == 0) std::system(("rm -rf " + quote(s.work)).c_str());
    return 0;
}
