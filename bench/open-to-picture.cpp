// open-to-picture: how long `kestrel FILE` takes from its start to the first picture on screen, against mpv's time
// to its first frame, on the same clip in one run.
//
//   open-to-picture [--runs N] [--cores LIST] [CLIP]
//
// Without CLIP a 10 s 1920x1080 25 fps H.264 MP4 is made with the ffmpeg CLI. Run it under a display (or xvfb-run).
// Both programs start on the same clip with the same window-watching: the clock runs from the fork until a grab of
// the program's window shows the test picture (its centre is no longer black). Kestrel runs in a fresh home with the
// software engine; mpv with --vo=x11 (KESTREL_BENCH_MPV_VO overrides; gpu draws on an X11 EGL context, Mesa's
// software GL under Xvfb) and --ao=null. The runs alternate which program starts first. With --cores LIST (as
// taskset takes it, e.g. 2-3) both programs run on those cores and the window-watching on the others. Prints both
// times and their ratio (Kestrel / mpv); with --runs N, each run, the range and the medians.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

cpu_set_t g_playerCores; // empty: no pinning

// "2-3", "2,3" or "2": the set of those cores.
cpu_set_t coreList(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(at, end - at);
        int a = -1, b = -1;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
            for (int i = a; i <= b; ++i)
                if (i >= 0 && i < CPU_SETSIZE) CPU_SET(i, &set);
        } else if (std::sscanf(part.c_str(), "%d", &a) == 1 && a >= 0 && a < CPU_SETSIZE) {
            CPU_SET(a, &set);
        }
        at = end + 1;
    }
    return set;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& output) {
    pid_t pid = fork();
    if (pid == 0) {
        if (CPU_COUNT(&g_playerCores) > 0) sched_setaffinity(0, sizeof g_playerCores, &g_playerCores);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        if (FILE* out = std::fopen(output.c_str(), "w")) {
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

// Seconds until a window of `pid` shows something bright at its centre; -1 on time-out.
double untilPicture(pid_t pid, Clock::time_point start, double timeout) {
    while (std::chrono::duration<double>(Clock::now() - start).count() < timeout) {
        const std::string ids = capture("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
        for (size_t at = 0; at < ids.size();) {
            const size_t end = ids.find('\n', at);
            const std::string id = ids.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? ids.size() : end + 1;
            if (id.empty()) continue;
            // The mean brightness of the window's central tenth.
            const std::string v = capture("import -window " + id +
                                          " -gravity center -crop 10%x10%+0+0 +repage -colorspace gray "
                                          "-format '%[fx:mean]' info: 2>/dev/null");
            if (!v.empty() && std::atof(v.c_str()) > 0.15)
                return std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A grab of the whole screen where no picture came, for a look at what was there instead.
std::string g_failShots;

// `output` takes the program's console; kept where no picture came.
double measure(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& output) {
    const auto start = Clock::now();
    const pid_t pid = spawn(args, env, output);
    const double t = untilPicture(pid, start, 60);
    if (t < 0) {
        static int failures = 0;
        const std::string shot = g_failShots + std::to_string(++failures) + ".png";
        std::system(("import -window root " + quote(shot) + " 2>/dev/null").c_str());
        int status = 0;
        char state[64] = "still running";
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFSIGNALED(status))
                std::snprintf(state, sizeof state, "ended by signal %d", WTERMSIG(status));
            else
                std::snprintf(state, sizeof state, "exited with %d", WEXITSTATUS(status));
        }
        const std::string kept = g_failShots + std::to_string(failures) + ".txt";
        std::system(("cp " + quote(output) + " " + quote(kept)).c_str());
        std::fprintf(stderr, "open-to-picture: no picture from %s within 60 s (%s); the screen then: %s, "
                             "its console: %s\n",
                     args[0].c_str(), state, shot.c_str(), kept.c_str());
        if (std::string(state) != "still running") return t;
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return t;
}

// The runs that showed a picture.
std::vector<double> shown(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double t) { return t < 0; }), v.end());
    return v;
}

double median(std::vector<double> v) {
    v = shown(v);
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int runs = 1;
    std::string clip;
    CPU_ZERO(&g_playerCores);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cores" && i + 1 < argc)
            g_playerCores = coreList(argv[++i]);
        else
            clip = a;
    }
    if (CPU_COUNT(&g_playerCores) > 0) {
        // The watching runs beside the players, not on their cores.
        cpu_set_t others;
        CPU_ZERO(&others);
        const int n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        for (int i = 0; i < n && i < CPU_SETSIZE; ++i)
            if (!CPU_ISSET(i, &g_playerCores)) CPU_SET(i, &others);
        if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
    }
    char tmpl[] = "/tmp/open-to-picture-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    g_failShots = "/tmp/open-to-picture-" + std::to_string(getpid()) + "-no-picture-";
    if (clip.empty()) {
        clip = dir + "/clip1080.mp4";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
                                "-c:v libx264 -preset veryfast -pix_fmt yuv420p " + quote(clip);
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "open-to-picture: ffmpeg failed\n");
            return 1;
        }
    }
    const char* self = argv[0];
    std::string kestrel = std::string(self).substr(0, std::string(self).rfind('/') + 1) + "../kestrel";
    if (access(kestrel.c_str(), X_OK) != 0) kestrel = "kestrel";
    const std::string tools = std::string(self).substr(0, std::string(self).rfind('/') + 1) + "../tests/tools/";
    const char* vo = std::getenv("KESTREL_BENCH_MPV_VO");
    const std::string mpvVo = vo ? vo : "x11";
    std::vector<std::string> mpvArgs = {"mpv", "--no-config", "--vo=" + mpvVo, "--ao=null", "--keep-open=yes",
                                        "--geometry=960x540"};
    if (mpvVo == "gpu") mpvArgs.push_back("--gpu-context=x11egl"); // Mesa's software GL draws it under Xvfb
    mpvArgs.push_back(clip);
    // A display just started (xvfb-run) may not take clients yet: the first program would fail to start.
    for (int i = 0; i < 100 && std::system("xdpyinfo >/dev/null 2>&1") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> ks, mp;
    for (int r = 0; r < runs; ++r) {
        const std::string home = dir + "/home" + std::to_string(r);
        std::system(("mkdir -p " + quote(home + "/Documents")).c_str());
        // The software engine (the system player has its own start-up cost that mpv does not pay).
        std::system((quote(tools + "store-tool") + " " + quote(home + "/Documents") + " set decodeMode 2 >/dev/null 2>&1")
                        .c_str());
        auto runKestrel = [&] {
            return measure({kestrel, clip},
                           {"KESTREL_DOCUMENTS=" + home + "/Documents", "XDG_CONFIG_HOME=" + home + "/config",
                            "XDG_DATA_HOME=" + home + "/data", "KESTREL_HANDOVER_NAME=" + home + "/h.sock",
                            "SDL_AUDIODRIVER=dummy", "QT_QPA_PLATFORM=xcb"},
                           home + "/kestrel.txt");
        };
        double k, m;
        if (r % 2 == 0) {
            k = runKestrel();
            m = measure(mpvArgs, {}, home + "/mpv.txt");
        } else {
            m = measure(mpvArgs, {}, home + "/mpv.txt");
            k = runKestrel();
        }
        ks.push_back(k);
        mp.push_back(m);
        std::printf("run %d: kestrel %.3f s, mpv --vo=%s %.3f s, ratio %.2f\n", r + 1, k, mpvVo.c_str(), m,
                    m > 0 ? k / m : -1.0);
        std::fflush(stdout);
    }
    const double k = median(ks), m = median(mp);
    const std::vector<double> ksShown = shown(ks), mpShown = shown(mp);
    if (!ksShown.empty() && !mpShown.empty())
        std::printf("range: kestrel %.3f-%.3f s, mpv --vo=%s %.3f-%.3f s; no picture in 60 s: kestrel %zu, mpv %zu\n",
                    *std::min_element(ksShown.begin(), ksShown.end()),
                    *std::max_element(ksShown.begin(), ksShown.end()), mpvVo.c_str(),
                    *std::min_element(mpShown.begin(), mpShown.end()),
                    *std::max_element(mpShown.begin(), mpShown.end()), ks.size() - ksShown.size(),
                    mp.size() - mpShown.size());
    std::printf("median: kestrel %.3f s, mpv --vo=%s %.3f s, ratio %.2f\n", k, mpvVo.c_str(), m,
                m > 0 ? k / m : -1.0);
    std::system(("rm -rf " + quote(dir)).c_str());
    return 0;
}
