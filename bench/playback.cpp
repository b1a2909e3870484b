// playback: real-time playback cost of Kestrel's player against mpv, on the same clip in one run.
//
//   playback [--seconds S] [CLIP]
//
// Without CLIP a 1920x1080 25 fps H.264 + AAC clip of S seconds (default 60) is made with the ffmpeg CLI: black
// pictures with a white flash and a click in the sound once a second, so both players' sync can be measured. Each
// player plays it at speed 1.0 and 2.0 in a window (run it under a display or xvfb-run): Kestrel through the
// play-probe test program (the playback object, the GL surface, sound to SDL's "disk" driver), mpv with --vo=gpu on
// an X11 EGL context (KESTREL_BENCH_MPV_VO=x11 picks --vo=x11) and --ao=null. For each run it prints the CPU seconds of
// the player's process, the pictures dropped (the clip's pictures in the played span less those shown), and the A/V
// offset: Kestrel's is measured from the flash presentations against the clicks' playback (play-probe); mpv's is the
// mean of its own "avsync" estimate, read once a second over its IPC socket.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
};

Child spawn(const std::string& cmd) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

std::string readAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

double waitCpu(pid_t pid) {
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// One JSON request over mpv's IPC socket; returns the reply line.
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

double jsonNumber(const std::string& reply) {
    const size_t p = reply.find("\"data\":");
    if (p == std::string::npos) return NAN;
    return std::strtod(reply.c_str() + p + 7, nullptr);
}

struct Result {
    double cpu = 0;
    long dropped = -1;
    double offsetMs = NAN;
};

Result runKestrel(const std::string& probe, const std::string& clip, double seconds, float speed) {
    const double wall = seconds / speed;
    Child c = spawn(quote(probe) + " " + quote(clip) + " --speed " + std::to_string(speed) + " --seconds " +
                    std::to_string(wall) + " 2>/dev/null");
    const std::string out = readAll(c.out);
    Result r;
    r.cpu = waitCpu(c.pid);
    long shown = 0;
    double from = 0, to = 0, mean = NAN;
    if (const char* p = std::strstr(out.c_str(), "pictures shown="))
        std::sscanf(p, "pictures shown=%ld from=%lf to=%lf", &shown, &from, &to);
    if (const char* p = std::strstr(out.c_str(), "mean_ms=")) std::sscanf(p, "mean_ms=%lf", &mean);
    r.dropped = shown > 0 ? std::lround((to - from) * 25) + 1 - shown : -1;
    r.offsetMs = mean;
    return r;
}

Result runMpv(const std::string& clip, double seconds, float speed) {
    const std::string sock = "/tmp/kestrel-bench-mpv-" + std::to_string(getpid());
    const char* vo = std::getenv("KESTREL_BENCH_MPV_VO");
    // Under Xvfb the GPU output needs the EGL context on X11 (Mesa's software renderer draws it).
    const std::string output = vo ? std::string(vo) : std::string("gpu --gpu-context=x11egl");
    Child c = spawn("mpv --no-config --really-quiet --vo=" + output + " --ao=null --speed=" + std::to_string(speed) +
                    " --length=" + std::to_string(seconds) + " --input-ipc-server=" + quote(sock) + " " + quote(clip) +
                    " </dev/null");
    std::vector<double> avsync;
    long dropped = -1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int status = 0;
        if (waitpid(c.pid, &status, WNOHANG) == c.pid) { // ended without us: no figures
            Result r;
            r.cpu = NAN;
            return r;
        }
        const double a = jsonNumber(ipc(sock, R"({"command":["get_property","avsync"],"request_id":1})"));
        if (!std::isnan(a)) avsync.push_back(a);
        const double d1 = jsonNumber(ipc(sock, R"({"command":["get_property","frame-drop-count"],"request_id":2})"));
        const double d2 = jsonNumber(ipc(sock, R"({"command":["get_property","vo-drop-frame-count"],"request_id":3})"));
        if (!std::isnan(d1) || !std::isnan(d2))
            dropped = std::lround((std::isnan(d1) ? 0 : d1) + (std::isnan(d2) ? 0 : d2));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > seconds / speed - 1.5) break;
    }
    ipc(sock, R"({"command":["quit"],"request_id":4})");
    readAll(c.out);
    Result r;
    r.cpu = waitCpu(c.pid);
    r.dropped = dropped;
    double sum = 0;
    for (double a : avsync)
        sum += a;
    r.offsetMs = avsync.empty() ? NAN : sum / avsync.size() * 1000;
    unlink(sock.c_str());
    return r;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::string clip;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::strtod(argv[++i], nullptr);
        else
            clip = argv[i];
    }
    // play-probe sits next to the benchmarks in the build tree: build/tests/tools and build/bench.
    std::string self = argv[0];
    const std::string dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    const std::string probe = dir + "/../tests/tools/play-probe";
    if (access(probe.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "playback: %s not built\n", probe.c_str());
        return 1;
    }
    std::string tmp;
    if (clip.empty()) {
        char templ[] = "/tmp/kestrel-bench-XXXXXX";
        if (!mkdtemp(templ)) return 1;
        tmp = templ;
        clip = tmp + "/flash1080.mp4";
        const std::string s = std::to_string(seconds);
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=1920x1080:r=25:d=" + s +
                                ",drawbox=c=white:t=fill:enable='lt(mod(t\\,1)\\,0.04)'\" -f lavfi -i "
                                "\"aevalsrc='if(lt(mod(t\\,1)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" +
                                s + "\" -c:v libx264 -preset veryfast -g 50 -c:a aac -shortest " + quote(clip);
        std::fprintf(stderr, "making %s\n", clip.c_str());
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    std::printf("%-8s %6s %10s %10s %12s\n", "player", "speed", "cpu_s", "dropped", "av_offset_ms");
    for (float speed : {1.0f, 2.0f}) {
        const Result k = runKestrel(probe, clip, seconds, speed);
        std::printf("%-8s %6.1f %10.2f %10ld %12.1f\n", "kestrel", speed, k.cpu, k.dropped, k.offsetMs);
        std::fflush(stdout);
        const Result m = runMpv(clip, seconds, speed);
        std::printf("%-8s %6.1f %10.2f %10ld %12.1f\n", "mpv", speed, m.cpu, m.dropped, m.offsetMs);
        std::fflush(stdout);
    }
    if (!tmp.empty()) std::system(("rm -rf " + quote(tmp)).c_str());
    return 0;
}
