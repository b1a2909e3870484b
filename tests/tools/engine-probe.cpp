// engine-probe: runs a file through the playback core and prints what comes out.
//
//   engine-probe [--seek SECONDS] [--threads N] [--audio-raw OUT.pcm] FILE
//       decodes FILE with the core threads (N decoder threads; by default one per core it may run on, as the player)
//       (exact decoding: no skipped loop filter, no dropped frames) and prints
//       the pictures (as the surface gets them: yuv420p, or the decoder's own planar YUV) and the PCM ring's audio (s16
//       stereo 48 kHz) in the line format of ffmpeg's framemd5;
//       --audio-raw also writes the PCM as it left the ring.
//   engine-probe --info FILE               media information as JSON
//   engine-probe --thumb SECONDS OUT.jpg FILE   a thumbnail picture as JPEG
// FILE may be a URL: ftp:// goes through the FTP stream reader, http(s):// to FFmpeg itself, and smb://, sftp://,
// ftps:// and file:// through the network-file layer, as the player routes them.
#include "engine/ar_renderer.h"
#include "engine/ks_decoder.h"
#include "engine/media_info.h"
#include "netfile/decoder_inputs.h"
#include "netfile/ksn.h"
#include "platform/foundation/Device.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
}

namespace {

struct Options {
    std::string file;
    bool info = false;
    bool thumb = false;
    float thumbSeconds = 0;
    std::string thumbOut;
    bool seek = false;
    float seekSeconds = 0;
    int threads = 0;
    std::string audioRaw;
};

int usage() {
    std::fprintf(stderr, "usage: engine-probe [--seek SECONDS] [--threads N] [--audio-raw OUT.pcm] FILE\n"
                         "       engine-probe --info FILE\n"
                         "       engine-probe --thumb SECONDS OUT.jpg FILE\n");
    return 2;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        if (a == "--info") {
            o->info = true;
        } else if (a == "--thumb" && need(2)) {
            o->thumb = true;
            o->thumbSeconds = std::strtof(argv[++i], nullptr);
            o->thumbOut = argv[++i];
        } else if (a == "--seek" && need(1)) {
            o->seek = true;
            o->seekSeconds = std::strtof(argv[++i], nullptr);
        } else if (a == "--threads" && need(1)) {
            o->threads = std::atoi(argv[++i]);
        } else if (a == "--audio-raw" && need(1)) {
            o->audioRaw = argv[++i];
        } else if (a.rfind("--", 0) == 0 || !o->file.empty()) {
            return false;
        } else {
            o->file = a;
        }
    }
    return !o->file.empty();
}

std::string md5Hex(const uint8_t* const* rows, const int* lengths, int count, AVMD5* md5) {
    av_md5_init(md5);
    for (int i = 0; i < count; ++i)
        av_md5_update(md5, rows[i], lengths[i]);
    uint8_t digest[16];
    av_md5_final(md5, digest);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

void printLine(int stream, int64_t pts, int64_t duration, int size, const std::string& hash) {
    std::printf("%d, %10" PRId64 ", %10" PRId64 ", %8" PRId64 ", %8d, %s\n", stream, pts, pts, duration, size,
                hash.c_str());
}

// Hash of one picture in its own format without the line padding, as ffmpeg's rawvideo of that format.
std::string pictureHash(const ks_picture* pic, int pitch, int width, int height, AVMD5* md5, int* size) {
    av_md5_init(md5);
    const ks_picture_planes planes = ks_get_picture_planes(pic, pitch, height);
    ks_plane_layout layout{};
    if (!ks_surface_layout(planes.format, &layout)) return "unknown-format";
    const int bps = layout.bytesPerSample;
    const int cw = -((-width) >> layout.chromaShiftW);
    // Pictures packed in the slot have their chroma rows rounded down, the decoder's own rounded up.
    const int ch = planes.inFrame ? -((-height) >> layout.chromaShiftH) : height >> layout.chromaShiftH;
    const int rows[3] = {height, ch, ch}, widths[3] = {width * bps, cw * bps, cw * bps};
    *size = 0;
    for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < rows[p]; ++r)
            av_md5_update(md5, planes.data[p] + static_cast<ptrdiff_t>(r) * planes.linesize[p], widths[p]);
        *size += rows[p] * widths[p];
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

int runDecode(const Options& o) {
    // By default as many decoder threads as the player starts: one per core this process may run on.
    ks_set_decoder_threads(o.threads > 0 ? o.threads : platform::Device::current().cpuCount());
    ksn_decoder_source source;
    source.path = o.file;
    if (o.file.find("://") != std::string::npos && !ksn_open_decoder_source(o.file, 0, 0, 0, &source)) {
        std::fprintf(stderr, "engine-probe: cannot open %s\n", o.file.c_str());
        return 1;
    }
    ks_decoder_ctx* ctx = ks_init_decoder(source.path.c_str(), source.handle, 0);
    if (!ctx) {
        std::fprintf(stderr, "engine-probe: cannot open %s\n", o.file.c_str());
        return 1;
    }
    ks_select_stream(ctx, 0, 0, 0);
    ctx->exactDecode.store(1);
    ks_prepare(ctx, 0, 1);
    if (o.seek) ks_seek(ctx, 1, o.seekSeconds);
    // The clock runs free from here; with exact decoding nothing is skipped or dropped against it.
    set_speed_time(1.0f);
    set_base_time_elasped(o.seek ? o.seekSeconds : 0.0);

    const bool hasVideo = ctx->pictureQueue.load() != nullptr;
    const bool hasAudio = ctx->pcmRing.load() != nullptr;
    const int videoIndex = 0, audioIndex = hasVideo ? 1 : 0;
    AVRational tb{1, 1000};
    if (hasVideo) {
        const AVStream* st = ctx->formatContext->streams[ctx->selectedStream[KS_VIDEO].load()];
        if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) tb = av_inv_q(st->avg_frame_rate);
    }

    std::printf("#format: frame checksums\n#version: 2\n#hash: MD5\n");
    if (hasVideo) {
        std::printf("#tb %d: %d/%d\n#media_type %d: video\n#codec_id %d: rawvideo\n", videoIndex, tb.num, tb.den,
                    videoIndex, videoIndex);
        std::printf("#dimensions %d: %dx%d\n", videoIndex, ctx->width.load(), ctx->height.load());
        const float sar = ctx->sampleAspect;
        const AVRational q = av_d2q(sar, 1000);
        std::printf("#sar %d: %d/%d\n", videoIndex, q.num, q.den);
    }
    if (hasAudio) {
        std::printf("#tb %d: 1/48000\n#media_type %d: audio\n#codec_id %d: pcm_s16le\n#sample_rate %d: 48000\n"
                    "#channel_layout_name %d: stereo\n",
                    audioIndex, audioIndex, audioIndex, audioIndex, audioIndex);
    }
    std::printf("#stream#, dts,        pts, duration,     size, hash\n");

    FILE* raw = o.audioRaw.empty() ? nullptr : std::fopen(o.audioRaw.c_str(), "wb");
    AVMD5* md5 = av_md5_alloc();
    int64_t samples = -1;
    for (;;) {
        bool progressed = false;
        if (ks_queue* pq = ctx->pictureQueue.load()) {
            while (auto* pic = static_cast<ks_picture*>(ks_get_queue_ptr(pq))) {
                int size = 0;
                const std::string hash =
                    pictureHash(pic, ctx->pitch.load(), ctx->width.load(), ctx->height.load(), md5, &size);
                printLine(videoIndex, static_cast<int64_t>(std::llround(pic->time / av_q2d(tb))), 1, size, hash);
                ks_get_queue_done(pq);
                progressed = true;
            }
        }
        if (ks_stream_queue* ring = ctx->pcmRing.load()) {
            while (int n = ks_stream_read_available_once(ring)) {
                if (samples < 0) {
                    const float t = ks_get_stream_time(ring);
                    samples = t > 0 ? static_cast<int64_t>(std::llround(t * 48000.0)) : 0;
                }
                const uint8_t* data = ks_stream_read_ptr(ring);
                const int length = n;
                printLine(audioIndex, samples, n / 4, n, md5Hex(&data, &length, 1, md5));
                if (raw) std::fwrite(data, 1, static_cast<size_t>(n), raw);
                samples += n / 4;
                ks_stream_read_done(ring, n);
                progressed = true;
            }
        }
        if (!progressed) {
            if (ks_reach_end(ctx)) break;
            ks_wait_output(ctx, 10);
        }
    }
    av_free(md5);
    if (raw) std::fclose(raw);
    ks_release_decoder(ctx);
    ksn_wait_sessions_freed(5000);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    Options o;
    if (!parse(argc, argv, &o)) return usage();
    if (o.info) return ks_probe_info(o.file.c_str());
    if (o.thumb) return ks_probe_thumb(o.file.c_str(), o.thumbSeconds, o.thumbOut.c_str());
    return runDecode(o);
}
