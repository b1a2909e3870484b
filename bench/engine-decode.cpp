// engine-decode: decode throughput of the playback core against ffmpeg, and the CPU cost of the audio path at
// tempo 2.0.
//
//   engine-decode [--threads N] [--seconds S] [--runs R] [CLIP]
//
// Without CLIP a 1920x1080 H.264 + AAC clip of S seconds (default 10) is made with the ffmpeg CLI in a temporary
// folder. The core decodes the video with N threads (default: all cores), exactly (no skipped loop filter, no dropped
// frames), with the pictures taken off the queue as fast as they come; ffmpeg runs `-threads N -an -f null -` on the
// same clip. The best of R runs (default 3) of each is reported, then their throughput ratio (aim: >= 0.95).
// The audio figure is the process CPU time per second of media for decoding the audio through the core and taking
// it from the PCM ring through the tempo processor at 2.0, next to ffmpeg's `-af atempo=2.0` on the same stream.
#include "engine/ar_renderer.h"
#include "engine/audio_tempo.h"
#include "engine/ks_decoder.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Frames decoded by the core and the wall time it took.
bool coreVideo(const std::string& clip, int threads, int* frames, double* wall) {
    ks_decoder_ctx* ctx = ks_init_decoder(clip.c_str(), nullptr, threads);
    if (!ctx) return false;
    ks_select_stream(ctx, 0, -1, -1);
    ctx->exactDecode.store(1);
    const auto t0 = Clock::now();
    ks_prepare(ctx, 0, 1);
    int n = 0;
    for (;;) {
        bool got = false;
        if (ks_queue* pq = ctx->pictureQueue.load())
            while (ks_get_queue_ptr(pq)) {
                ks_get_queue_done(pq);
                ++n;
                got = true;
            }
        if (!got) {
            if (ks_reach_end(ctx)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    *wall = seconds(t0, Clock::now());
    *frames = n;
    ks_release_decoder(ctx);
    return true;
}

bool ffmpegVideo(const std::string& clip, int threads, double* wall) {
    const auto t0 = Clock::now();
    const int rc = run("ffmpeg -nostdin -loglevel error -threads " + std::to_string(threads) + " -i " + quote(clip) +
                       " -an -f null -");
    *wall = seconds(t0, Clock::now());
    return rc == 0;
}

// CPU seconds spent decoding the clip's audio and pulling it through the tempo processor at `tempo`.
bool coreAudio(const std::string& clip, float tempo, double* cpu, double* media) {
    ks_decoder_ctx* ctx = ks_init_decoder(clip.c_str(), nullptr, 1);
    if (!ctx) return false;
    ks_select_stream(ctx, -1, 0, -1);
    InitAudioTempo(48000, 2);
    set_speed_time(tempo);
    const double c0 = cpuSeconds(RUSAGE_SELF);
    ks_prepare(ctx, 0, 1);
    std::vector<uint8_t> buffer(48000);
    int64_t out = 0;
    int idle = 0;
    for (;;) {
        const int n = ar_fill_buffer(ctx, buffer.data(), static_cast<int>(buffer.size()), 1);
        if (n > 0) {
            out += n;
            idle = 0;
            continue;
        }
        if (ks_reach_end(ctx) && ++idle > 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *cpu = cpuSeconds(RUSAGE_SELF) - c0;
    *media = ctx->duration.load();
    ks_release_decoder(ctx);
    set_speed_time(1.0f);
    std::fprintf(stderr, "  tempo %.1f: %.2f s of output for %.2f s of media\n", tempo, out / 192000.0, *media);
    return true;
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

} // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    int length = 10;
    int runs = 3;
    std::string clip;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            length = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            clip = a;
    }
    std::string tmp;
    if (clip.empty()) {
        char dir[] = "/tmp/engine-decode-XXXXXX";
        if (!mkdtemp(dir)) return 1;
        tmp = dir;
        clip = tmp + "/clip.mp4";
        std::fprintf(stderr, "making a %d s 1080p H.264 clip...\n", length);
        if (run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                "sine=frequency=440:sample_rate=44100 -t " +
                std::to_string(length) + " -c:v libx264 -preset veryfast -crf 20 -c:a aac -ac 2 " + quote(clip)) != 0)
            return 1;
    }
    ks_set_decoder_threads(threads);

    double bestCore = 1e9, bestFfmpeg = 1e9;
    int frames = 0;
    for (int r = 0; r < runs; ++r) {
        double wall = 0;
        if (!coreVideo(clip, threads, &frames, &wall)) {
            std::fprintf(stderr, "cannot open %s\n", clip.c_str());
            return 1;
        }
        bestCore = std::min(bestCore, wall);
        if (!ffmpegVideo(clip, threads, &wall)) return 1;
        bestFfmpeg = std::min(bestFfmpeg, wall);
    }
    const double coreFps = frames / bestCore, ffmpegFps = frames / bestFfmpeg;
    std::printf("video: %d frames, %d threads\n", frames, threads);
    std::printf("  core   %8.1f fps (%.3f s)\n", coreFps, bestCore);
    std::printf("  ffmpeg %8.1f fps (%.3f s)\n", ffmpegFps, bestFfmpeg);
    std::printf("  ratio core/ffmpeg %.3f (aim >= 0.95)\n", coreFps / ffmpegFps);

    double cpu = 0, media = 0, ffCpu = 0;
    if (coreAudio(clip, 2.0f, &cpu, &media) && ffmpegAudio(clip, 2.0f, &ffCpu) && media > 0) {
        std::printf("audio at tempo 2.0: %.2f s of media\n", media);
        std::printf("  core   %.2f ms CPU per media second (decode, resample, tempo)\n", cpu / media * 1000);
        std::printf("  ffmpeg %.2f ms CPU per media second (decode, atempo, resample; includes process start)\n",
                    ffCpu / media * 1000);
    }
    if (!tmp.empty()) run("rm -rf " + quote(tmp));
    return 0;
}
