// engine-decode: decode throughput and peak memory of the playback core against ffmpeg's own decode loop, the time
// it takes to close a playing file, and the CPU cost of the audio path at tempo 2.0.
//
//   engine-decode [--threads N] [--runs R] [--seconds S] [CLIP]
//       one clip (default: a 1920x1080 H.264 + AAC clip of S seconds, made with the ffmpeg CLI) at N threads
//   engine-decode --clip-set [--threads-list 1,2,4,8] [--runs R] [--seconds S] [--clips DIR]
//       H.264, HEVC and VP9 at 1080p, H.264 in yuv444p and in 10 bits at 1080p, MPEG-4 at 720p in AVI, each at 1, 2,
//       4 and 8 threads; prints a table of throughput ratios (core / ffmpeg), the peak memory of both at the most
//       threads, and the closing time. Clips are made in DIR (kept there for the next run) or in a temporary folder.
//
// The core plays the clip as the player opens it (video, sound and subtitles selected) and decodes exactly (no
// skipped loop filter, no dropped frames), from ks_prepare to the end. Its pictures are taken as playback takes them,
// from a full picture queue (the display runs behind the decoder), and its sound is drained as the audio output
// would, so its peak memory is what a user's playback holds. ffmpeg runs
// `-benchmark -threads N -i CLIP -map 0:v:0 -map 0:a:0? -f null -` (the same video and sound decoded); its figure is
// the `rtime` of its decode loop, so its process start and probing are not counted against the core. Each
// run is a child process of its own, so the peak memory (max RSS from wait4) of one run is not mixed with another's.
// Runs alternate between the two and the best of R is kept (3 by default, 5 for the clip set, whose short MPEG-4 and
// many-thread runs swing by a tenth between single runs). On a shared machine the figures are noisy: compare ratios
// from the same invocation only.
#include "engine/ar_renderer.h"
#include "engine/audio_tempo.h"
#include "engine/ks_decoder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int run(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process's exit status, everything it wrote (stdout and stderr together) and its peak memory.
struct Child {
    bool ok = false;
    std::string output;
    double maxRssMb = 0;
};

Child spawn(const std::vector<std::string>& argv) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    const pid_t pid = fork();
    if (pid < 0) return c;
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        c.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    c.maxRssMb = u.ru_maxrss / 1024.0;
    return c;
}

std::string self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "engine-decode";
    path[n] = 0;
    return path;
}

// The process's resident memory now.
double rssMb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1048576.0);
}

// ---- the child runs ----

// Plays the clip through the core as the player opens it (its video, first audio and first subtitle stream, the
// decoder threads as a setting), with the pictures taken the way playback takes them: the display runs behind the
// decoder, so the picture queue is full whenever a picture is taken. Here each full queue is emptied at once (and the
// rest once the decoder has drained), so the decoder never waits for a clock, and the sound ring is drained as the
// audio output would. Prints "<frames> <seconds> <cpu seconds> <picture buffers> <base RSS MB>".
int coreRun(const std::string& clip, int threads) {
    ks_set_decoder_threads(threads);
    const double baseRssMb = rssMb();
    ks_decoder_ctx* ctx = ks_init_decoder(clip.c_str(), nullptr, 0);
    if (!ctx) return 1;
    ks_select_stream(ctx, 0, 0, 0);
    ctx->exactDecode.store(1);
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds(RUSAGE_SELF);
    ks_prepare(ctx, 0, 1);
    int n = 0;
    for (;;) {
        if (ks_stream_queue* ring = ctx->pcmRing.load())
            while (const int bytes = ks_stream_read_available_once(ring))
                ks_stream_read_done(ring, bytes);
        ks_queue* pq = ctx->pictureQueue.load();
        if (pq && (ks_get_queue_available(pq) <= 0 || ctx->videoDrained.load()))
            while (ks_get_queue_ptr(pq)) {
                ks_get_queue_done(pq);
                ++n;
            }
        if (ks_reach_end(ctx)) break;
        // Nothing wakes a waiter when the queue becomes full: look again shortly.
        if (pq)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            ks_wait_output(ctx, 10);
    }
    const double wall = seconds(t0, Clock::now());
    const double cpu = cpuSeconds(RUSAGE_SELF) - c0;
    // Picture buffers the queue allocated: as many as pictures were ever waiting to be taken, plus one.
    int buffers = 0;
    if (ks_queue* pq = ctx->pictureQueue.load())
        for (int i = 0; i < pq->capacity; ++i)
            buffers += reinterpret_cast<uint8_t**>(pq->slots)[i] != nullptr;
    ks_release_decoder(ctx);
    std::printf("%d %.6f %.6f %d %.0f\n", n, wall, cpu, buffers, baseRssMb);
    return 0;
}

// Opens the clip with all its streams as the player does, lets it play for a while without taking anything (so the
// queues fill and the threads wait), then times ks_should_release_decoder + ks_release_decoder. Prints the times.
int closeRun(const std::string& clip, int threads, int times) {
    ks_set_decoder_threads(threads);
    for (int i = 0; i < times; ++i) {
        ks_decoder_ctx* ctx = ks_init_decoder(clip.c_str(), nullptr, threads);
        if (!ctx) return 1;
        ks_select_stream(ctx, 0, 0, 0);
        set_speed_time(1.0f);
        set_base_time_elasped(0);
        ks_prepare(ctx, 0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto t0 = Clock::now();
        ks_should_release_decoder(ctx);
        ks_release_decoder(ctx);
        std::printf("%.3f\n", seconds(t0, Clock::now()) * 1000);
    }
    return 0;
}

// ---- the parent ----

struct Measure {
    int frames = 0;
    double seconds = 0;
    double cpu = 0; // CPU seconds of all threads over the same span
    double maxRssMb = 0;
    int buffers = 0;      // core: picture buffers allocated
    double baseRssMb = 0; // core: resident memory of the process before opening the file
};

bool measureCore(const std::string& clip, int threads, Measure* m) {
    const Child c = spawn({self(), "--core-run", clip, std::to_string(threads)});
    if (!c.ok || std::sscanf(c.output.c_str(), "%d %lf %lf %d %lf", &m->frames, &m->seconds, &m->cpu, &m->buffers,
                             &m->baseRssMb) != 5)
        return false;
    m->maxRssMb = c.maxRssMb;
    return true;
}

bool measureFfmpeg(const std::string& clip, int threads, Measure* m) {
    const Child c = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-benchmark", "-threads",
                           std::to_string(threads), "-i", clip, "-map", "0:v:0", "-map", "0:a:0?", "-f", "null", "-"});
    const auto at = c.output.find("rtime=");
    if (!c.ok || at == std::string::npos) return false;
    m->seconds = std::strtod(c.output.c_str() + at + 6, nullptr);
    const auto user = c.output.find("utime="), sys = c.output.find("stime=");
    if (user != std::string::npos && sys != std::string::npos)
        m->cpu = std::strtod(c.output.c_str() + user + 6, nullptr) + std::strtod(c.output.c_str() + sys + 6, nullptr);
    m->maxRssMb = c.maxRssMb;
    return m->seconds > 0;
}

struct Pair {
    Measure core, ffmpeg;
    double ratio() const { return core.seconds > 0 ? ffmpeg.seconds / core.seconds : 0; }
    double cpuRatio() const { return core.cpu > 0 ? ffmpeg.cpu / core.cpu : 0; }
};

// Best of `runs`, alternating core and ffmpeg.
bool compare(const std::string& clip, int threads, int runs, Pair* out) {
    Pair best;
    best.core.seconds = best.ffmpeg.seconds = 1e9;
    best.core.maxRssMb = best.ffmpeg.maxRssMb = 1e9;
    best.core.cpu = best.ffmpeg.cpu = 1e9;
    for (int r = 0; r < runs; ++r) {
        Measure a, b;
        if (!measureCore(clip, threads, &a) || !measureFfmpeg(clip, threads, &b)) return false;
        best.core.frames = a.frames;
        best.core.buffers = std::max(best.core.buffers, a.buffers);
        best.core.baseRssMb = a.baseRssMb;
        best.core.seconds = std::min(best.core.seconds, a.seconds);
        best.ffmpeg.seconds = std::min(best.ffmpeg.seconds, b.seconds);
        best.core.cpu = std::min(best.core.cpu, a.cpu);
        best.ffmpeg.cpu = std::min(best.ffmpeg.cpu, b.cpu);
        best.core.maxRssMb = std::min(best.core.maxRssMb, a.maxRssMb);
        best.ffmpeg.maxRssMb = std::min(best.ffmpeg.maxRssMb, b.maxRssMb);
    }
    *out = best;
    return true;
}

std::vector<double> closeTimes(const std::string& clip, int threads, int times) {
    const Child c = spawn({self(), "--close-run", clip, std::to_string(threads), std::to_string(times)});
    std::vector<double> ms;
    std::istringstream in(c.output);
    double v;
    while (in >> v)
        ms.push_back(v);
    return ms;
}

// CPU seconds spent decoding the clip's audio and pulling it through the tempo processor at `tempo`: 1 when done, 0
// when the clip has no sound, -1 when it cannot be opened.
int coreAudio(const std::string& clip, float tempo, double* cpu, double* media) {
    ks_decoder_ctx* ctx = ks_init_decoder(clip.c_str(), nullptr, 1);
    if (!ctx) return -1;
    ks_select_stream(ctx, -1, 0, -1);
    if (ctx->selectedStream[KS_AUDIO].load() < 0) {
        ks_release_decoder(ctx);
        return 0;
    }
    InitAudioTempo(48000, 2);
    set_speed_time(tempo);
    const double c0 = cpuSeconds(RUSAGE_SELF);
    ks_prepare(ctx, 0, 1);
    std::vector<uint8_t> buffer(48000);
    int64_t out = 0;
    for (;;) {
        const int n = ar_fill_buffer(ctx, buffer.data(), static_cast<int>(buffer.size()), 1);
        if (n > 0) {
            out += n;
            continue;
        }
        // Without a sound ring (a stream no decoder opens) there is no audio end to wait for: the file's end is it.
        if (ks_audio_reached_end(ctx) || (!ctx->pcmRing.load() && ks_reach_end(ctx))) break;
        ks_wait_output(ctx, 10);
    }
    *cpu = cpuSeconds(RUSAGE_SELF) - c0;
    *media = ctx->duration.load();
    ks_release_decoder(ctx);
    set_speed_time(1.0f);
    std::fprintf(stderr, "  tempo %.1f: %.3f s of output for %.3f s of media\n", tempo, out / 192000.0, *media);
    return 1;
}

bool ffmpegAudio(const std::string& clip, float tempo, double* cpu) {
    const double c0 = cpuSeconds(RUSAGE_CHILDREN);
    char filter[64];
    std::snprintf(filter, sizeof filter, "atempo=%.2f", tempo);
    const int rc = run("ffmpeg -nostdin -loglevel error -threads 1 -i " + quote(clip) + " -vn -af " + filter +
                       " -ac 2 -ar 48000 -f null -");
    *cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
    return rc == 0;
}

struct ClipSpec {
    const char* name;
    const char* file;
    const char* args; // after the lavfi source
    const char* size;
};

const ClipSpec kClipSet[] = {
    {"h264 1080p", "h264-1080p.mp4", "-c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p", "1920x1080"},
    {"hevc 1080p", "hevc-1080p.mkv", "-c:v libx265 -preset ultrafast -crf 24 -x265-params log-level=none", "1920x1080"},
    {"vp9 1080p", "vp9-1080p.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -tile-columns 2 -b:v 6M",
     "1920x1080"},
    {"h264 yuv444p 1080p", "h264-444-1080p.mp4", "-c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv444p", "1920x1080"},
    {"h264 10-bit 1080p", "h264-10bit-1080p.mp4", "-c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p10le",
     "1920x1080"},
    {"mpeg4 720p avi", "mpeg4-720p.avi", "-c:v mpeg4 -q:v 4 -bf 2", "1280x720"},
};

// Makes a clip (video with light moving noise, so it decodes like camera footage rather than flat colour, plus AAC
// sound) unless it is already there.
bool makeClip(const std::string& dir, const ClipSpec& c, int length, std::string* path) {
    *path = dir + "/" + c.file;
    struct stat st {};
    if (stat(path->c_str(), &st) == 0 && st.st_size > 0) return true;
    std::fprintf(stderr, "making %s (%d s)...\n", c.file, length);
    const std::string file = c.file;
    const std::string audio = file.find(".avi") != std::string::npos    ? "-c:a mp3"
                              : file.find(".webm") != std::string::npos ? "-c:a libopus"
                                                                        : "-c:a aac";
    return run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::string(c.size) +
               ":rate=30,noise=alls=2:allf=t -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
               std::to_string(length) + " " + c.args + " " + audio + " -ac 2 " + quote(*path)) == 0;
}

std::vector<int> parseList(const std::string& s) {
    std::vector<int> out;
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
    return out;
}

int clipSet(const std::vector<int>& threadList, int runs, int length, std::string dir) {
    std::string tmp;
    if (dir.empty()) {
        char pattern[] = "/tmp/engine-decode-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        dir = tmp = pattern;
    } else {
        mkdir(dir.c_str(), 0755);
    }
    std::vector<std::string> clips;
    for (const auto& c : kClipSet) {
        std::string path;
        if (!makeClip(dir, c, length, &path)) return 1;
        clips.push_back(path);
    }
    const int most = *std::max_element(threadList.begin(), threadList.end());
    std::map<std::pair<int, int>, Pair> results;
    for (size_t i = 0; i < clips.size(); ++i)
        for (int t : threadList) {
            Pair p;
            if (!compare(clips[i], t, runs, &p)) {
                std::fprintf(stderr, "%s at %d threads failed\n", kClipSet[i].name, t);
                return 1;
            }
            std::fprintf(stderr,
                         "  %-20s %d thr: core %7.1f fps %6.2f cpu-s, ffmpeg %7.1f fps %6.2f cpu-s, ratio %.3f "
                         "(cpu %.3f)\n",
                         kClipSet[i].name, t, p.core.frames / p.core.seconds, p.core.cpu,
                         p.core.frames / p.ffmpeg.seconds, p.ffmpeg.cpu, p.ratio(), p.cpuRatio());
            results[{static_cast<int>(i), t}] = p;
        }

    std::printf("decode throughput, core / ffmpeg decode loop (best of %d, alternating)\n", runs);
    std::printf("| format | frames |");
    for (int t : threadList)
        std::printf(" %d thr |", t);
    std::printf("\n|---|---|");
    for (size_t k = 0; k < threadList.size(); ++k)
        std::printf("---|");
    std::printf("\n");
    for (size_t i = 0; i < clips.size(); ++i) {
        std::printf("| %s | %d |", kClipSet[i].name, results[{static_cast<int>(i), threadList[0]}].core.frames);
        for (int t : threadList)
            std::printf(" %.2f |", results[{static_cast<int>(i), t}].ratio());
        std::printf("\n");
    }
    std::printf("\nCPU time, ffmpeg / core over the same decode (above 1: the core spends less)\n| format |");
    for (int t : threadList)
        std::printf(" %d thr |", t);
    std::printf("\n|---|");
    for (size_t k = 0; k < threadList.size(); ++k)
        std::printf("---|");
    std::printf("\n");
    for (size_t i = 0; i < clips.size(); ++i) {
        std::printf("| %s |", kClipSet[i].name);
        for (int t : threadList)
            std::printf(" %.2f |", results[{static_cast<int>(i), t}].cpuRatio());
        std::printf("\n");
    }
    // What each process holds before any file is opened (mostly its libraries: this benchmark links the whole
    // application's), so the table can also compare the memory that decoding itself takes.
    const double ffmpegBase = spawn({"ffmpeg", "-hide_banner", "-version"}).maxRssMb;
    std::printf("\npeak memory (max RSS) at %d threads; \"above start\" subtracts what the process held before opening "
                "the file (ffmpeg: %.0f MB for `ffmpeg -version`)\n"
                "| format | core MB | ffmpeg MB | core / ffmpeg | above start: core / ffmpeg MB | ratio | picture "
                "buffers |\n|---|---|---|---|---|---|---|\n",
                most, ffmpegBase);
    for (size_t i = 0; i < clips.size(); ++i) {
        const Pair& p = results[{static_cast<int>(i), most}];
        const double core = p.core.maxRssMb - p.core.baseRssMb, ff = p.ffmpeg.maxRssMb - ffmpegBase;
        std::printf("| %s | %.0f | %.0f | %.2f | %.0f / %.0f | %.2f | %d |\n", kClipSet[i].name, p.core.maxRssMb,
                    p.ffmpeg.maxRssMb, p.core.maxRssMb / p.ffmpeg.maxRssMb, core, ff, core / ff, p.core.buffers);
    }
    const std::vector<double> closes = closeTimes(clips[0], most, 7);
    if (!closes.empty()) {
        std::vector<double> sorted = closes;
        std::sort(sorted.begin(), sorted.end());
        std::printf("\nclosing a playing %s file (%d threads, %zu closes): median %.1f ms, max %.1f ms\n",
                    kClipSet[0].name, most, sorted.size(), sorted[sorted.size() / 2], sorted.back());
    }
    if (!tmp.empty()) run("rm -rf " + quote(tmp));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    if (argc >= 4 && std::strcmp(argv[1], "--core-run") == 0) return coreRun(argv[2], std::atoi(argv[3]));
    if (argc >= 5 && std::strcmp(argv[1], "--close-run") == 0)
        return closeRun(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));

    // As many decoder threads as the player starts: one per core this process may run on.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int threads = sched_getaffinity(0, sizeof cores, &cores) == 0
                      ? CPU_COUNT(&cores)
                      : static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> threadList = {1, 2, 4, 8};
    int length = 10;
    int runs = 0; // 0: the default, 3 for one clip and 5 for the clip set
    bool set = false;
    std::string clip, clipDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--threads-list" && i + 1 < argc)
            threadList = parseList(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            length = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--clips" && i + 1 < argc)
            clipDir = argv[++i];
        else if (a == "--clip-set")
            set = true;
        else
            clip = a;
    }
    if (runs == 0) runs = set ? 5 : 3;
    if (set) return threadList.empty() ? 2 : clipSet(threadList, runs, length, clipDir);

    std::string tmp;
    if (clip.empty()) {
        char dir[] = "/tmp/engine-decode-XXXXXX";
        if (!mkdtemp(dir)) return 1;
        tmp = dir;
        if (!makeClip(tmp, kClipSet[0], length, &clip)) return 1;
    }
    Pair p;
    if (!compare(clip, threads, runs, &p)) {
        std::fprintf(stderr, "cannot decode %s\n", clip.c_str());
        return 1;
    }
    std::printf("video: %d frames, %d threads (best of %d, alternating)\n", p.core.frames, threads, runs);
    std::printf("  core   %8.1f fps (%.3f s), peak memory %.0f MB\n", p.core.frames / p.core.seconds, p.core.seconds,
                p.core.maxRssMb);
    std::printf("  ffmpeg %8.1f fps (%.3f s decode loop), peak memory %.0f MB\n", p.core.frames / p.ffmpeg.seconds,
                p.ffmpeg.seconds, p.ffmpeg.maxRssMb);
    std::printf("  ratio core/ffmpeg %.3f (aim >= 0.95); CPU time ffmpeg/core %.3f (%.2f s / %.2f s)\n", p.ratio(),
                p.cpuRatio(), p.ffmpeg.cpu, p.core.cpu);
    const std::vector<double> closes = closeTimes(clip, threads, 5);
    if (!closes.empty())
        std::printf("  closing a playing file: max %.1f ms over %zu closes (aim < 30)\n",
                    *std::max_element(closes.begin(), closes.end()), closes.size());

    double cpu = 0, media = 0, ffCpu = 0;
    const int sound = coreAudio(clip, 2.0f, &cpu, &media);
    if (sound == 0) {
        std::printf("audio at tempo 2.0: no audio\n");
    } else if (sound > 0 && ffmpegAudio(clip, 2.0f, &ffCpu) && media > 0) {
        std::printf("audio at tempo 2.0: %.2f s of media\n", media);
        std::printf("  core   %.2f ms CPU per media second (decode, resample, tempo)\n", cpu / media * 1000);
        std::printf("  ffmpeg %.2f ms CPU per media second (decode, atempo, resample; includes process start)\n",
                    ffCpu / media * 1000);
    } else {
        std::printf("audio at tempo 2.0: cannot be measured\n");
    }
    if (!tmp.empty()) run("rm -rf " + quote(tmp));
    return 0;
}
