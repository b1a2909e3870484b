// CPU cost of the audio path at tempo 2.0: the renderer's buffer fill (PCM ring -> tempo processor -> boost) against
// ffmpeg's atempo filter on the same PCM, in one run.
//
//   audio-tempo [SECONDS]   (default 300 s of 48 kHz stereo audio)
#include "engine/ar_renderer.h"
#include "engine/audio_tempo.h"
#include "engine/ks_decoder.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

double threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double childrenCpu() {
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Something like music: a few drifting partials and a little noise.
std::vector<int16_t> makePcm(double seconds) {
    size_t frames = static_cast<size_t>(seconds * 48000);
    std::vector<int16_t> pcm(frames * 2);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-300, 300);
    for (size_t i = 0; i < frames; ++i) {
        double t = i / 48000.0;
        double v = 6000 * std::sin(2 * M_PI * (220 + 20 * std::sin(t)) * t) + 3000 * std::sin(2 * M_PI * 660 * t) +
                   2000 * std::sin(2 * M_PI * 1320 * t + std::sin(3 * t)) + noise(rng);
        pcm[i * 2] = static_cast<int16_t>(v);
        pcm[i * 2 + 1] = static_cast<int16_t>(0.8 * v);
    }
    return pcm;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 300;
    if (seconds < 10) seconds = 10;
    const float tempo = 2.0f;
    std::vector<int16_t> pcm = makePcm(seconds);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    const int64_t total = static_cast<int64_t>(pcm.size()) * 2;

    // The renderer's path: what each 0.25 s buffer callback does, without an output device.
    ks_decoder_ctx ctx;
    ks_stream_queue* ring = ks_init_stream_queue(960000);
    ks_set_stream_sample_rate(ring, 48000);
    ks_set_stream_time(ring, 0);
    ctx.pcmRing = ring;
    InitAudioTempo(48000, 2);
    set_speed_time(tempo);
    ar_set_audio_boost(2);
    std::vector<uint8_t> out(48000);
    int64_t written = 0, produced = 0;
    double cpu = 0;
    while (true) {
        int room = ks_stream_write_available(ring) & ~3;
        int n = static_cast<int>(std::min<int64_t>(room, total - written));
        if (n > 0) {
            ks_stream_write(ring, bytes + written, n);
            written += n;
        }
        double t0 = threadCpu();
        int got = ar_fill_buffer(&ctx, out.data(), static_cast<int>(out.size()), 1);
        cpu += threadCpu() - t0;
        if (got == 0 && written >= total) break;
        produced += got;
    }
    ctx.pcmRing = nullptr;
    ks_release_stream_queue(ring);
    double ours = cpu / seconds; // CPU seconds per second of media

    // The reference: ffmpeg's atempo filter on the same PCM.
    char path[] = "/tmp/kestrel-audio-tempo-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    FILE* f = fdopen(fd, "wb");
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
    std::string cmd = std::string("ffmpeg -nostdin -v error -threads 1 -f s16le -ar 48000 -ac 2 -i ") + path +
                      " -af atempo=2.0 -f s16le -y /dev/null";
    double c0 = childrenCpu();
    int status = std::system(cmd.c_str());
    double theirs = (childrenCpu() - c0) / seconds;
    std::remove(path);

    std::printf("audio path at tempo %.1f, %.0f s of 48 kHz stereo (SoundTouch, boost 2):\n", tempo, seconds);
    // Playing at tempo 2.0 consumes two seconds of media per second of wall time.
    std::printf("  kestrel renderer fill   %8.3f ms CPU per second of media (%.3f%% of one core while playing)\n",
                ours * 1000, ours * tempo * 100);
    std::printf("  output produced         %8.1f s (expected %.1f s)\n", produced / 192000.0, seconds / tempo);
    if (status == 0) {
        std::printf("  ffmpeg atempo=2.0       %8.3f ms CPU per second of media (includes process start)\n",
                    theirs * 1000);
        std::printf("  ratio kestrel/ffmpeg    %8.2f\n", theirs > 0 ? ours / theirs : 0.0);
    } else {
        std::printf("  ffmpeg atempo=2.0       not run (status %d)\n", status);
    }
    return 0;
}
