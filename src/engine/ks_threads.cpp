// The three loops of the playback core: demux, video decode and audio decode, plus embedded subtitle decoding.
#include "engine/ks_decoder.h"

#include "engine/ar_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// From ks_decoder.cpp.
AVCodecContext* ks_open_stream_codec(ks_decoder_ctx* ctx, int streamIndex, int threads, bool open, bool* noDecoder);
void ks_create_audio_side(ks_decoder_ctx* ctx, int capacity);
int ks_audio_queue_capacity();
void ks_start_audio_thread(ks_decoder_ctx* ctx);

namespace {

double timeBase(ks_decoder_ctx* ctx, int streamIndex) {
    return av_q2d(ctx->formatContext->streams[streamIndex]->time_base);
}

// What became of one packet given to a decoder.
enum class Decoded { Nothing, Rejected, Clean };

// Packets of one stream a decoder rejected in a row. An isolated bad packet is a damaged spot the picture or sound
// recovers from; a long run of them is data that does not decode: damage in the middle of a file, which plays on once
// the decoder takes the packets again, or noise from a server in place of the rest of the file (the container's index
// still cuts it into packets up to the file's end), which ks_source_failed tells where the data ends in it.
constexpr int kGarbledRun = 25;
// Clean packets in a row that end such a run: noise now and then decodes into a frame that looks whole.
constexpr int kRecovered = 3;

struct RejectRun {
    int kind;
    int rejected = 0; // since the stream last recovered
    int clean = 0;    // in a row
    float from = -1;  // media time of the first of them whose time is known

    explicit RejectRun(int k) : kind(k) {}
    void clear() {
        rejected = clean = 0;
        from = -1;
    }
    // Counts one packet at media time t (NULL: the decoder drained at the end; the demuxer's corrupt mark counts as
    // a rejection).
    void note(ks_decoder_ctx* ctx, const AVPacket* pkt, Decoded what, float t) {
        if (pkt && (pkt->flags & AV_PKT_FLAG_CORRUPT)) what = Decoded::Rejected;
        if (what == Decoded::Rejected) {
            clean = 0;
            if (from < 0) from = t;
            if (++rejected >= kGarbledRun && !ctx->garbled[kind].load()) {
                ctx->garbledFrom[kind].store(std::max(from, 0.0f));
                ctx->garbled[kind].store(1);
                ks_wake(ctx);
            }
        } else if (what == Decoded::Clean && ++clean >= kRecovered) {
            rejected = 0;
            from = -1;
            ctx->garbled[kind].store(0);
        }
    }
};

// The latest cue time written out (about 31 years): beyond any real file, within every count of it.
constexpr double kMaxCueSeconds = 1e9;

// ---- the built-in dialogue parser ----

// "H:MM:SS.cc" → seconds.
float parseAssTime(const char* s) {
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(s, "%d:%d:%lf", &h, &m, &sec) != 3) return 0;
    return static_cast<float>(h * 3600.0 + m * 60.0 + sec);
}

void builtinAssParser(const char* dialogue, float* start, float* end, char* text, int textSize) {
    if (textSize <= 0) return;
    text[0] = 0;
    const char* p = std::strchr(dialogue, ':');
    if (!p) return;
    ++p;
    // Fields: layer, start, end, style, name, marginL, marginR, marginV, effect, text.
    const char* fields[10] = {};
    fields[0] = p;
    int n = 1;
    for (const char* q = p; *q && n < 10; ++q)
        if (*q == ',') fields[n++] = q + 1;
    if (n < 10) return;
    *start = parseAssTime(fields[1]);
    *end = parseAssTime(fields[2]);
    int out = 0;
    int depth = 0;
    for (const char* q = fields[9]; *q && out < textSize - 1; ++q) {
        if (*q == '{') {
            ++depth;
        } else if (*q == '}' && depth > 0) {
            --depth;
        } else if (depth > 0) {
            continue;
        } else if (*q == '\\' && (q[1] == 'N' || q[1] == 'n')) {
            text[out++] = '\n';
            ++q;
        } else if (*q == '\\' && q[1] == 'h') {
            text[out++] = ' ';
            ++q;
        } else if (*q != '\r' && *q != '\n') {
            text[out++] = *q;
        }
    }
    text[out] = 0;
}

std::atomic<ks_ass_parser_fn> g_assParser{builtinAssParser};

void formatAssTime(char* out, size_t size, float t) {
    // A file's times may be anything: NaN and negative ones are 0, and none goes past what the count below holds.
    const double seconds = t > 0 ? std::min<double>(t, kMaxCueSeconds) : 0.0;
    const long long cs = static_cast<long long>(seconds * 100 + 0.5);
    std::snprintf(out, size, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

} // namespace

void ks_set_ass_parser(ks_ass_parser_fn parser) {
    g_assParser.store(parser ? parser : builtinAssParser);
}

// ---- packet times ----

float ks_video_packet_time(ks_decoder_ctx* ctx, const AVPacket* pkt) {
    const double tb = timeBase(ctx, pkt->stream_index);
    int64_t ts = pkt->pts;
    if ((ctx->useDts.load() && pkt->dts != AV_NOPTS_VALUE) || ts == AV_NOPTS_VALUE) ts = pkt->dts;
    const int64_t last = ctx->lastPts.load();
    if (ts == AV_NOPTS_VALUE) {
        if (last == -1) return -1;
        const float t = static_cast<float>(last * tb - ctx->startTime + 0.03);
        ctx->lastPts.store(last + static_cast<int64_t>(0.03 / tb));
        return t;
    }
    if (last > ts) ctx->useDts.store(1);
    ctx->lastPts.store(ts);
    return static_cast<float>(ts * tb - ctx->startTime);
}

void set_audio_packet_time(ks_decoder_ctx* ctx, const AVPacket* pkt, int bytes) {
    ks_stream_queue* ring = ctx->pcmRing.load(std::memory_order_acquire);
    if (pkt->pts != AV_NOPTS_VALUE) {
        const float t = static_cast<float>(pkt->pts * timeBase(ctx, pkt->stream_index) - ctx->startTime);
        if (ring) {
            ks_set_stream_time(ring, t);
            ring->timeOrigin.store(ring->timeOrigin.load() + ctx->audioDelay.load());
        }
        ctx->lastAudioTime.store(t);
    } else if (ctx->lastAudioTime.load() >= 0) {
        ctx->lastAudioTime.store(ctx->lastAudioTime.load() + bytes * 0.25f / 48000);
    }
}

// ---- routing ----

namespace {

// Bounds of a packet queue beyond its slots. Past a few packets it holds no more than its byte budget and, for a
// local file, no more than a few seconds of media: slots alone let intra-only video (near a megabyte a packet) take
// hundreds of megabytes. A network source keeps its slots' worth ahead (within the bytes) to ride out a slow server.
constexpr int kMinQueuedPackets = 8;
constexpr int64_t kVideoQueueBytes = 16 << 20;
constexpr int64_t kAudioQueueBytes = 4 << 20;
constexpr float kLocalQueueSeconds = 3.0f;

// Media time of a packet for the queue's reckoning (decode order: the decode timestamp first); -1 without one.
float queueTime(ks_decoder_ctx* ctx, const AVPacket* pkt) {
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (ts == AV_NOPTS_VALUE) return -1;
    return static_cast<float>(ts * timeBase(ctx, pkt->stream_index) - ctx->startTime);
}

// Whether `q` takes one more packet. Over its bounds it still does while the other decoder has nothing left, so a
// file whose streams lie far apart is read on instead of starving one of them.
bool takesPacket(ks_decoder_ctx* ctx, ks_queue* q, ks_queue* other, int64_t byteBudget) {
    if (ks_get_queue_available(q) <= 0) return false;
    if (ks_get_queue_count(q) < kMinQueuedPackets) return true;
    const bool over = ks_packet_queue_bytes(q) >= byteBudget ||
                      (ks_local_source(ctx) && ks_packet_queue_duration(q) >= kLocalQueueSeconds);
    return !over || (other && ks_get_queue_count(other) == 0);
}

bool audioTakes(ks_decoder_ctx* ctx, ks_queue* q) {
    if (ctx->background.load()) return ks_get_queue_count(q) <= q->capacity / 4;
    // In the hybrid mode the segmenter feeds the sound of each segment the system player fetches, however far ahead:
    // it cannot wait, and what the queue refuses is lost. Only the slots bound it there.
    if (ctx->hybrid.load()) return ks_get_queue_available(q) > 0;
    return takesPacket(ctx, q, ctx->videoPacketQueue, kAudioQueueBytes);
}

bool videoTakes(ks_decoder_ctx* ctx, ks_queue* q) {
    return takesPacket(ctx, q, ctx->pcmRing.load() ? ctx->audioPacketQueue : nullptr, kVideoQueueBytes);
}

} // namespace

int ks_add_packet(ks_decoder_ctx* ctx, AVPacket* pkt) {
    const int idx = pkt->stream_index;
    if (idx == ctx->selectedStream[KS_AUDIO].load()) {
        if (!ctx->pcmRing.load(std::memory_order_acquire)) {
            // An audio stream chosen after start-up: build the audio side now.
            ks_create_audio_side(ctx, ks_audio_queue_capacity());
            ctx->audioExited.store(0);
            ctx->audioRunning.store(1);
            if (ctx->startThreads.load()) ks_start_audio_thread(ctx);
        }
        ks_queue* q = ctx->audioPacketQueue;
        if (!audioTakes(ctx, q)) return 0;
        ks_add_packet_queue(q, pkt, queueTime(ctx, pkt));
        return 1;
    }
    if (idx == ctx->selectedStream[KS_VIDEO].load()) {
        ks_queue* q = ctx->videoPacketQueue;
        if (!q) {
            av_packet_unref(pkt);
            return 1;
        }
        if (!videoTakes(ctx, q)) return 0;
        ks_add_packet_queue(q, pkt, queueTime(ctx, pkt));
        return 1;
    }
    av_packet_unref(pkt);
    return 1;
}

void ks_skip_frame(ks_decoder_ctx* ctx, int level) {
    AVCodecContext* cc = ctx->codecContext[KS_VIDEO];
    if (!cc || ctx->selectedStream[KS_VIDEO].load() < 0) return;
    cc->skip_loop_filter = AVDISCARD_DEFAULT;
    if (level == ctx->skipLevel.load()) return;
    static const AVDiscard table[5][3] = {
        {AVDISCARD_DEFAULT, AVDISCARD_DEFAULT, AVDISCARD_DEFAULT},
        {AVDISCARD_DEFAULT, AVDISCARD_DEFAULT, AVDISCARD_ALL},
        {AVDISCARD_NONREF, AVDISCARD_NONREF, AVDISCARD_ALL},
        {AVDISCARD_NONINTRA, AVDISCARD_NONINTRA, AVDISCARD_ALL},
        {AVDISCARD_NONKEY, AVDISCARD_NONINTRA, AVDISCARD_ALL},
    };
    const int row = level >= 1 && level <= 4 ? level : 0;
    cc->skip_frame = table[row][0];
    cc->skip_idct = table[row][1];
    cc->skip_loop_filter = table[row][2];
    ctx->skipLevel.store(level);
}

// ---- subtitles ----

void ks_decode_subtitle(ks_decoder_ctx* ctx, AVPacket* pkt) {
    if (pkt->stream_index == ctx->pendingStream[KS_SUBTITLE].load()) {
        avcodec_free_context(&ctx->codecContext[KS_SUBTITLE]);
        bool noDecoder = false;
        AVCodecContext* cc = ks_open_stream_codec(ctx, pkt->stream_index, 1, false, &noDecoder);
        if (cc && !noDecoder && avcodec_open2(cc, cc->codec, nullptr) < 0) avcodec_free_context(&cc);
        ctx->codecContext[KS_SUBTITLE] = cc;
        ctx->pendingStream[KS_SUBTITLE].store(-1);
    }
    AVCodecContext* cc = ctx->codecContext[KS_SUBTITLE];
    if (!cc) return;
    const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (pts == AV_NOPTS_VALUE) return;
    const double tb = timeBase(ctx, pkt->stream_index);
    const float start = static_cast<float>(pts * tb - ctx->startTime);
    // In floating point: a file's pts and duration may add up beyond 64 bits.
    const double ticks = static_cast<double>(pts) + static_cast<double>(std::max<int64_t>(pkt->duration, 0));
    float end = static_cast<float>(ticks * tb - ctx->startTime);
    end = std::max(end, start + 0.5f);

    if (avcodec_is_open(cc)) {
        AVSubtitle sub{};
        int got = 0;
        if (avcodec_decode_subtitle2(cc, &sub, &got, pkt) < 0 || !got) return;
        bool bitmap = false;
        for (unsigned i = 0; i < sub.num_rects; ++i)
            if (sub.rects[i]->type == SUBTITLE_BITMAP) bitmap = true;
        if (bitmap) {
            // The display time is in milliseconds, taken a hundredth short so that a cue ends just before the next
            // one that starts where it ends.
            if (sub.end_display_time) end = start + sub.end_display_time / 1010.0f;
            auto* owned = static_cast<AVSubtitle*>(av_malloc(sizeof(AVSubtitle)));
            if (!owned) {
                avsubtitle_free(&sub);
                return;
            }
            *owned = sub; // the ring owns the rectangles from here on
            AddSubtitleBitmap(nullptr, owned, start);
            AddSubtitleBitmap(nullptr, nullptr, end - start > 5 ? start + 5 : end);
            return;
        }
        char startText[32], endText[32];
        formatAssTime(startText, sizeof startText, start);
        formatAssTime(endText, sizeof endText, end);
        for (unsigned i = 0; i < sub.num_rects; ++i) {
            const AVSubtitleRect* r = sub.rects[i];
            std::string dialogue;
            if (r->ass) {
                // FFmpeg's event text: ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text.
                const char* rest = std::strchr(r->ass, ',');
                const char* layerEnd = rest ? std::strchr(rest + 1, ',') : nullptr;
                if (!layerEnd) continue;
                dialogue = "Dialogue: " + std::string(rest + 1, layerEnd) + "," + startText + "," + endText +
                           std::string(layerEnd);
            } else if (r->text) {
                dialogue = std::string("Dialogue: 0,") + startText + "," + endText + ",Default,,0,0,0,," + r->text;
            } else {
                continue;
            }
            float s = start, e = end;
            char text[1023];
            text[0] = 0;
            g_assParser.load()(dialogue.c_str(), &s, &e, text, sizeof text);
            const int len = static_cast<int>(std::strlen(text));
            if (len == 0) continue;
            AddSubtitle(nullptr, text, len, s);
            e = std::min(e, s + 5);
            AddSubtitle(nullptr, "", 1, e - 0.1f);
        }
        avsubtitle_free(&sub);
        return;
    }

    // No decoder: the packet is the text itself.
    const char* name = avcodec_get_name(cc->codec_id);
    if (std::strcmp(name, "dvb_subtitle") == 0) return;
    const char* data = reinterpret_cast<const char*>(pkt->data);
    int size = pkt->size;
    if (cc->codec_id == AV_CODEC_ID_MOV_TEXT) {
        data += 2;
        size -= 2;
    }
    if (!data || size < 1) return;
    AddSubtitle(nullptr, data, size, start);
    AddSubtitle(nullptr, "", 1, std::min(end, start + 5));
}

// ---- demux thread ----

namespace {

void executeSeek(ks_decoder_ctx* ctx, float target) {
    if (ctx->usesSubtitleRing.load()) ResetSubtitleSteram(nullptr);
    if (ctx->packetHeld.load()) {
        av_packet_unref(ctx->packet);
        ctx->packetHeld.store(0);
    }
    ctx->pendingPcmBytes.store(0);
    ks_reset_all_queue(ctx);
    // Both decode threads are paused while a seek runs, so their decoders can be flushed from here.
    if (ctx->codecContext[KS_VIDEO]) avcodec_flush_buffers(ctx->codecContext[KS_VIDEO]);
    if (ctx->codecContext[KS_AUDIO] && avcodec_is_open(ctx->codecContext[KS_AUDIO]))
        avcodec_flush_buffers(ctx->codecContext[KS_AUDIO]);
    ctx->videoDrained.store(0);
    ctx->audioDrained.store(0);
    int flags = ctx->seekFlags.load();
    if (target <= 0) flags = AVSEEK_FLAG_BACKWARD;
    const int64_t ts = static_cast<int64_t>((static_cast<double>(target) + ctx->startTime) * 1000000.0);
    ks_seek_input(ctx, ts, flags);
    ctx->seekTarget.store(-1);
}

void routePacket(ks_decoder_ctx* ctx, AVPacket* pkt) {
    const int idx = pkt->stream_index;
    int kind = -1;
    for (int k = 0; k < 3; ++k)
        if (ctx->selectedStream[k].load() == idx) {
            kind = k;
            break;
        }
    if (ctx->background.load() && kind != KS_AUDIO) {
        av_packet_unref(pkt);
        ctx->packetHeld.store(0);
        return;
    }
    if (kind == KS_VIDEO || kind == KS_AUDIO) {
        ctx->packetHeld.store(ks_add_packet(ctx, pkt) ? 0 : 1);
    } else if (kind == KS_SUBTITLE) {
        ks_decode_subtitle(ctx, pkt);
        av_packet_unref(pkt);
        ctx->packetHeld.store(0);
    } else {
        av_packet_unref(pkt);
        ctx->packetHeld.store(0);
    }
}

} // namespace

namespace {

// The queue a packet of this stream goes to has room (or it goes to none).
bool roomFor(ks_decoder_ctx* ctx, const AVPacket* pkt) {
    const int idx = pkt->stream_index;
    if (idx == ctx->selectedStream[KS_AUDIO].load()) {
        ks_queue* q = ctx->audioPacketQueue;
        return !q || audioTakes(ctx, q);
    }
    if (idx == ctx->selectedStream[KS_VIDEO].load()) {
        ks_queue* q = ctx->videoPacketQueue;
        return !q || videoTakes(ctx, q);
    }
    return true;
}

// A packet held back by a full queue goes on once that queue has room for a run of packets (its refill batch), or
// room for this one while the other decoder has run out of packets. Reading on after every single packet taken would
// cost a hand-off between the threads per packet; the run keeps the queue nearly as full and wakes the reader rarely.
bool roomToRefill(ks_decoder_ctx* ctx, const AVPacket* pkt) {
    if (!roomFor(ctx, pkt)) return false;
    const int idx = pkt->stream_index;
    ks_queue* q = idx == ctx->selectedStream[KS_AUDIO].load()   ? ctx->audioPacketQueue
                  : idx == ctx->selectedStream[KS_VIDEO].load() ? ctx->videoPacketQueue
                                                                : nullptr;
    if (!q || ks_get_queue_available(q) >= q->refillBatch) return true;
    ks_queue* other = q == ctx->videoPacketQueue ? ctx->audioPacketQueue : ctx->videoPacketQueue;
    return other && ks_get_queue_count(other) == 0;
}

} // namespace

void ks_clear_garbled(ks_decoder_ctx* ctx) {
    for (auto& g : ctx->garbled)
        g.store(0);
}

void ks_decode_thread(ks_decoder_ctx* ctx) {
    AVPacket* pkt = ctx->packet;
    // Anything the loop must turn to at once: a stop, a pause or a seek.
    auto called = [ctx] {
        return !ctx->demuxRunning.load() || ctx->demuxPauseRequest.load() || ctx->seekTarget.load() >= 0;
    };
    while (ctx->demuxRunning.load()) {
        const float target = ctx->seekTarget.load();
        if (target >= 0) {
            executeSeek(ctx, target);
            ks_wake(ctx);
        }
        if (ctx->demuxPauseRequest.load()) {
            if (!ctx->demuxPausedAck.load()) {
                ctx->demuxPausedAck.store(1);
                ks_wake(ctx);
            }
            // Paused: asleep until a resume, a seek or a stop flips a flag (each of them wakes the context). A pause
            // that follows a resume before this thread saw it clears the acknowledgement: answered on the next turn.
            ks_wait_for(
                ctx, -1,
                [ctx] {
                    return !ctx->demuxRunning.load() || !ctx->demuxPauseRequest.load() || !ctx->demuxPausedAck.load() ||
                           ctx->seekTarget.load() >= 0;
                },
                KS_EV_FLAGS);
            continue;
        }
        if (ctx->packetHeld.load()) {
            // Retried after at most 50 ms, or as soon as its queue has room to refill.
            ks_wait_for(
                ctx, 50, [&] { return called() || roomToRefill(ctx, pkt); }, KS_EV_ROOM);
            if (called()) continue;
        } else {
            ctx->demuxReading.store(1);
            const int rc = av_read_frame(ctx->formatContext, pkt);
            ctx->demuxReading.store(0);
            if (rc >= 0 && (ctx->demuxPauseRequest.load() || ctx->seekTarget.load() >= 0)) {
                // Paused (or sought) while the read waited: the packet waits too, and a seek drops it.
                ctx->packetHeld.store(1);
                continue;
            }
            if (rc == AVERROR(EAGAIN)) {
                ks_wait_for(ctx, 10, called, KS_EV_FLAGS);
                continue;
            }
            if (rc < 0) {
                // The end, or a source that broke off: both stop the reading, only the first is the end.
                if (!ctx->endOfFile.load() && ks_input_failed(ctx, rc)) ctx->readError.store(1);
                if (!ctx->endOfFile.exchange(1)) ks_wake(ctx);
                ks_wait_for(ctx, 100, called, KS_EV_FLAGS);
                continue;
            }
            if (pkt->pts != AV_NOPTS_VALUE && pkt->stream_index < static_cast<int>(ctx->formatContext->nb_streams)) {
                const AVStream* st = ctx->formatContext->streams[pkt->stream_index];
                ctx->lastReadTime.store(static_cast<float>(pkt->pts * av_q2d(st->time_base) - ctx->startTime));
            }
        }
        routePacket(ctx, pkt);
    }
    if (ctx->packetHeld.load()) {
        av_packet_unref(pkt);
        ctx->packetHeld.store(0);
    }
    ctx->demuxExited.store(1);
    ks_wake(ctx);
}

// ---- video thread ----

namespace {

struct VideoState {
    AVFrame* frame = nullptr;
    AVFrame* out = nullptr; // the scaler's view of the slot it writes
    SwsContext* sws = nullptr;
    int swsKey[6] = {}; // source width, height, format, target width, height, full range
    int scaleThreads = 1;
    AVFrame* side = nullptr; // odd target heights: scaled here, then copied
};

void noFree(void*, uint8_t*) {}

// The scaler keeps the source's range (the surface draws either); its matrix is never changed between YUV formats.
bool ensureScaler(VideoState& vs, int w, int h, int fmt, int tw, int th, bool fullRange) {
    const int key[6] = {w, h, fmt, tw, th, fullRange ? 1 : 0};
    if (vs.sws && std::equal(key, key + 6, vs.swsKey)) return true;
    sws_freeContext(vs.sws);
    vs.sws = sws_alloc_context();
    if (!vs.sws) return false;
    // The same settings as sws_getContext(..., SWS_FAST_BILINEAR, ...), sliced over the scaler's threads.
    av_opt_set_int(vs.sws, "srcw", w, 0);
    av_opt_set_int(vs.sws, "srch", h, 0);
    av_opt_set_int(vs.sws, "src_format", fmt, 0);
    av_opt_set_int(vs.sws, "dstw", tw, 0);
    av_opt_set_int(vs.sws, "dsth", th, 0);
    av_opt_set_int(vs.sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(vs.sws, "sws_flags", SWS_FAST_BILINEAR, 0);
    av_opt_set_int(vs.sws, "threads", vs.scaleThreads, 0);
    av_opt_set_int(vs.sws, "src_range", fullRange ? 1 : 0, 0);
    av_opt_set_int(vs.sws, "dst_range", fullRange ? 1 : 0, 0);
    if (sws_init_context(vs.sws, nullptr, nullptr) < 0) {
        sws_freeContext(vs.sws);
        vs.sws = nullptr;
        return false;
    }
    std::copy(key, key + 6, vs.swsKey);
    return true;
}

// Copies w x h of a yuv420p picture into a payload of the given pitch: rows of `pitch` bytes for Y, pitch / 2 for U
// and V (h / 2 rows each).
void copyPlanes(uint8_t* dst, int pitch, const uint8_t* const* src, const int* srcLinesize, int h) {
    auto plane = [](uint8_t* d, int dPitch, const uint8_t* s, int sPitch, int rows) {
        if (sPitch == dPitch) {
            std::memcpy(d, s, static_cast<size_t>(dPitch) * rows);
            return;
        }
        const int n = std::min(dPitch, sPitch);
        for (int y = 0; y < rows; ++y)
            std::memcpy(d + static_cast<size_t>(y) * dPitch, s + static_cast<ptrdiff_t>(y) * sPitch, n);
    };
    plane(dst, pitch, src[0], srcLinesize[0], h);
    dst += static_cast<size_t>(pitch) * h;
    const int cw = pitch / 2, ch = h / 2;
    for (int p = 1; p <= 2; ++p) {
        plane(dst, cw, src[p], srcLinesize[p], ch);
        dst += static_cast<size_t>(cw) * ch;
    }
}

// Scales the frame straight into the payload (planes at `pitch`), or through a side frame when the target height is
// odd: the scaler then writes one more chroma row than the payload holds.
bool scaleInto(VideoState& vs, const AVFrame* f, uint8_t* planes, int pitch, int tw, int th) {
    if (th % 2 == 0) {
        AVFrame* out = vs.out;
        out->format = AV_PIX_FMT_YUV420P;
        out->width = tw;
        out->height = th;
        out->data[0] = planes;
        out->data[1] = planes + static_cast<size_t>(pitch) * th;
        out->data[2] = out->data[1] + static_cast<size_t>(pitch / 2) * (th / 2);
        out->linesize[0] = pitch;
        out->linesize[1] = out->linesize[2] = pitch / 2;
        // The scaler holds a reference to its output while it works; the slot keeps the memory.
        out->buf[0] = av_buffer_create(planes, pitch * th * 3 / 2, noFree, nullptr, 0);
        const bool ok = out->buf[0] && sws_scale_frame(vs.sws, out, f) >= 0;
        av_frame_unref(out);
        return ok;
    }
    if (!vs.side || vs.side->width != tw || vs.side->height != th) {
        av_frame_free(&vs.side);
        vs.side = av_frame_alloc();
        if (!vs.side) return false;
        vs.side->format = AV_PIX_FMT_YUV420P;
        vs.side->width = tw;
        vs.side->height = th;
        if (av_frame_get_buffer(vs.side, 0) < 0) {
            av_frame_free(&vs.side);
            return false;
        }
    }
    if (sws_scale_frame(vs.sws, vs.side, f) < 0) return false;
    copyPlanes(planes, pitch, vs.side->data, vs.side->linesize, th);
    return true;
}

bool pictureWanted(ks_decoder_ctx* ctx) {
    return ctx->videoRunning.load() && !ctx->videoPauseRequest.load();
}

void storePicture(ks_decoder_ctx* ctx, VideoState& vs, float packetTime) {
    AVFrame* f = vs.frame;
    // The queue cannot go away under this iteration: it is released only after the thread acknowledged a pause.
    ks_queue* pq = ctx->pictureQueue.load();
    while (ks_get_queue_available(pq) <= 0) {
        // A full queue must not hold up a pause or a stop; the picture is then given up.
        if (!pictureWanted(ctx)) return;
        ks_wait_for(
            ctx, 100, [ctx, pq] { return ks_get_queue_available(pq) > 0 || !pictureWanted(ctx); }, KS_EV_PICTURES);
    }

    float t = packetTime;
    if (f->best_effort_timestamp != AV_NOPTS_VALUE)
        t = static_cast<float>(f->best_effort_timestamp * av_q2d(ctx->codecContext[KS_VIDEO]->pkt_timebase) -
                               ctx->startTime);

    const int w = f->width, h = f->height;
    // Planar YUV the surface draws as it comes (yuv420p, yuv444p, 10-bit ...) stays in the decoder's frame, at any
    // size: the slot takes a reference to it and the surface reads the planes where they are, scaling the picture
    // once, to what the screen shows. Its rows must hold the picture's pitch in samples (pitch >> chroma shift for
    // chroma) so that the surface's textures fit them.
    ks_plane_layout layout{};
    const bool drawable = ks_surface_layout(f->format, &layout);
    const int bps = drawable ? layout.bytesPerSample : 1;
    const int framePitch = f->linesize[0] / bps;
    const bool inFrame = drawable && f->buf[0] && framePitch > 0 && f->linesize[0] % bps == 0 &&
                         f->linesize[1] >= (framePitch >> layout.chromaShiftW) * bps &&
                         f->linesize[2] >= (framePitch >> layout.chromaShiftW) * bps;
    // Anything else becomes yuv420p in the slot at its own size: copied when it already is, else converted.
    const bool copy = !inFrame && f->format == AV_PIX_FMT_YUV420P;
    const bool convert = !inFrame && !copy;
    const bool fullRange = ks_full_range(f->format, f->color_range);
    const int tw = w, th = h;
    int pitch = inFrame ? framePitch : f->linesize[0];
    if (convert) {
        if (!ensureScaler(vs, w, h, f->format, tw, th, fullRange)) return;
        pitch = FFALIGN(tw, 64);
    }
    const int bytes = inFrame ? 4 : pitch * th * 3 / 2 + 4;
    ctx->pitch.store(pitch);
    ctx->width.store(tw);
    ctx->height.store(th);

    void* payload = ks_write_ptr_reuse(pq, bytes);
    if (!payload) return;
    auto* pic = static_cast<ks_picture*>(payload);
    pic->time = t;
    if (inFrame) {
        ks_picture_set_frame(payload, f);
    } else {
        ks_picture_set_frame(payload, nullptr);
        ks_picture_set_color(payload, f->colorspace, fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
        if (convert) {
            if (!scaleInto(vs, f, pic->planes, pitch, tw, th)) return;
        } else {
            copyPlanes(pic->planes, pitch, f->data, f->linesize, th);
        }
    }
    ks_write_ptr_done(pq);
}

bool decodeFailed(int rc) {
    return rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF;
}

// A frame the decoder put out whole (not patched over a damaged part).
bool cleanFrame(const AVFrame* f) {
    return f->decode_error_flags == 0 && !(f->flags & AV_FRAME_FLAG_CORRUPT);
}

// Sends one packet (NULL drains) and stores every picture that comes out. A frame-threaded decoder reports a
// rejection (and hands out a picture) a few packets late: close enough to tell a run of them.
Decoded decodeVideo(ks_decoder_ctx* ctx, VideoState& vs, AVCodecContext* cc, const AVPacket* pkt, float t) {
    Decoded what = Decoded::Nothing;
    for (;;) {
        const int sent = avcodec_send_packet(cc, pkt);
        for (;;) {
            const int rc = avcodec_receive_frame(cc, vs.frame);
            if (rc < 0) {
                if (decodeFailed(rc) && what != Decoded::Clean) what = Decoded::Rejected;
                break;
            }
            if (cleanFrame(vs.frame)) what = Decoded::Clean;
            storePicture(ctx, vs, t);
            av_frame_unref(vs.frame);
        }
        if (sent != AVERROR(EAGAIN)) {
            if (decodeFailed(sent) && what != Decoded::Clean) what = Decoded::Rejected;
            return what;
        }
    }
}

} // namespace

void decode_video_thread(ks_decoder_ctx* ctx) {
    // videoRunning was set by ks_prepare before the thread started: setting it here again could undo a stop that came
    // before the thread ran, and the thread would never end.
    VideoState vs;
    vs.frame = av_frame_alloc();
    vs.out = av_frame_alloc();
    // The scaler works in bands on as many threads as the decoder was given: conversion sits in the video thread's
    // path, and the caller's thread count says how much of the machine playback may take.
    vs.scaleThreads = std::clamp(ctx->decoderThreads, 1, 8);
    int level = 1;
    bool dropMode = false;
    RejectRun rejected(KS_VIDEO);
    const int memoryClass = ks_low_memory_system();
    auto called = [ctx] { return !ctx->videoRunning.load() || ctx->videoPauseRequest.load(); };
    while (ctx->videoRunning.load()) {
        if (ctx->videoPauseRequest.load()) {
            // The discard level goes back to 0 before the pause is acknowledged: once paused, the controlling thread
            // owns the codec settings (a seek sets its own level).
            if (!ctx->videoPausedAck.load()) {
                ks_skip_frame(ctx, 0);
                dropMode = false;
                level = 0;
                rejected.clear(); // a pause comes before every seek: what follows is counted afresh
                ctx->videoPausedAck.store(1);
                ks_wake(ctx);
            }
            ks_wait_for(
                ctx, -1,
                [ctx] {
                    return !ctx->videoRunning.load() || !ctx->videoPauseRequest.load() || !ctx->videoPausedAck.load();
                },
                KS_EV_FLAGS);
            continue;
        }
        AVCodecContext* cc = ctx->codecContext[KS_VIDEO];
        ks_queue* pq = ctx->pictureQueue.load();
        ks_queue* vq = ctx->videoPacketQueue;
        if (!cc || !pq || !vq) {
            ks_wait_for(ctx, 10, called);
            continue;
        }
        const bool exact = ctx->exactDecode.load() != 0;
        const double clock = exact ? 0.0 : get_elasped_scaled_time();
        if (ks_get_queue_available(pq) <= 0) {
            ks_wait_for(
                ctx, 100, [&] { return ks_get_queue_available(pq) > 0 || called(); }, KS_EV_PICTURES);
            continue;
        }
        AVPacket* pkt = ks_get_packet_queue(vq);
        if (!pkt) {
            if (ctx->endOfFile.load() && !ctx->videoDrained.load()) {
                // The end of the file: let the decoder hand out the pictures it still holds (a frame-threaded one
                // tells the last rejections here).
                rejected.note(ctx, nullptr, decodeVideo(ctx, vs, cc, nullptr, ctx->lastVideoTime.load()), -1);
                avcodec_flush_buffers(cc);
                ctx->videoDrained.store(1);
                ks_wake(ctx);
            } else {
                ks_wait_for(
                    ctx, 10,
                    [&] {
                        return ks_get_queue_count(vq) > 0 || (ctx->endOfFile.load() && !ctx->videoDrained.load()) ||
                               called();
                    },
                    KS_EV_PACKETS);
            }
            continue;
        }
        const float t = ks_video_packet_time(ctx, pkt);
        const float filled = ks_get_queue_filled_rate(pq);
        const double diff = t - clock;
        const int oldStart = ctx->startFrames.fetch_sub(1);

        Decoded what = Decoded::Nothing;
        if (exact) {
            ks_skip_frame(ctx, 0);
            what = decodeVideo(ctx, vs, cc, pkt, t);
        } else {
            if (!dropMode) {
                if (level == 0) level = 1;
                if (diff > 0.5 && filled > 0.9f) level = 0;
                if (oldStart < 2 && diff < 0.5) level = 2;
                if (level == 2 && (filled > 0.7f || diff > memoryClass + 1)) level = 1;
                if (oldStart > 1) level = 1;
                ks_skip_frame(ctx, level);
            }
            if (ctx->background.load()) {
                if (diff < 0) dropMode = true;
            } else if (diff < 0.25 && filled < 0.5f) {
                const int oldBudget = ctx->dropBudget.fetch_sub(1);
                if (oldBudget < 0 && (memoryClass == 0 || (diff < 0 && filled < 0.1f))) dropMode = true;
            }
            if (!dropMode) {
                what = decodeVideo(ctx, vs, cc, pkt, t);
            } else if ((pkt->flags & AV_PKT_FLAG_KEY) && diff > 0.5) {
                avcodec_flush_buffers(cc);
                what = decodeVideo(ctx, vs, cc, pkt, t);
                ks_skip_frame(ctx, 2);
                level = 2;
                dropMode = false;
            }
        }
        // Before the packet leaves the queue: an empty queue at the end of the file must already tell the failure.
        rejected.note(ctx, pkt, what, t);
        ctx->lastVideoTime.store(t);
        av_packet_unref(pkt);
        ks_get_queue_done(vq);
    }
    av_frame_free(&vs.frame);
    av_frame_free(&vs.out);
    av_frame_free(&vs.side);
    sws_freeContext(vs.sws);
    ctx->videoExited.store(1);
    ks_wake(ctx);
}

// ---- audio thread ----

void ks_pcm_scratch_append(ks_pcm_scratch* s, const uint8_t* bytes, int length) {
    if (length <= 0) return;
    if (s->used + length > s->capacity) {
        const int capacity = s->used + length + 8192;
        auto* data = static_cast<uint8_t*>(std::realloc(s->data, static_cast<size_t>(capacity) + 16384));
        if (!data) return;
        s->data = data;
        s->capacity = capacity;
    }
    if (bytes)
        std::memcpy(s->data + s->used, bytes, length);
    else
        std::memset(s->data + s->used, 0, length);
    s->used += length;
}

namespace {

void ensureRoom(ks_pcm_scratch* s, int bytes) {
    if (s->used + bytes <= s->capacity) return;
    const int used = s->used;
    ks_pcm_scratch_append(s, nullptr, bytes);
    s->used = used;
}

void defaultLayout(AVChannelLayout* layout, int channels) {
    switch (channels) {
    case 1:
        av_channel_layout_from_mask(layout, 0x4);
        break;
    case 2:
        av_channel_layout_from_mask(layout, 0x3);
        break;
    case 6:
        av_channel_layout_from_mask(layout, 0x60F);
        break;
    case 8:
        av_channel_layout_from_mask(layout, 0x63F);
        break;
    default:
        av_channel_layout_default(layout, channels);
        break;
    }
}

bool ensureResampler(ks_decoder_ctx* ctx, const AVFrame* f) {
    const int channels = f->ch_layout.nb_channels;
    if (ctx->resampler && ctx->swrFormat == f->format && ctx->swrRate == f->sample_rate &&
        ctx->swrChannels == channels && ctx->swrOutChannels == 2)
        return true;
    swr_free(&ctx->resampler);
    AVChannelLayout in{};
    if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_copy(&in, &f->ch_layout);
    else
        defaultLayout(&in, channels);
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    const int rc = swr_alloc_set_opts2(&ctx->resampler, &out, AV_SAMPLE_FMT_S16, 48000, &in,
                                       static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (rc < 0 || swr_init(ctx->resampler) < 0) {
        swr_free(&ctx->resampler);
        return false;
    }
    ctx->swrFormat = f->format;
    ctx->swrRate = f->sample_rate;
    ctx->swrChannels = channels;
    ctx->swrOutChannels = 2;
    return true;
}

void applyGain(uint8_t* data, int bytes, int gain) {
    if (gain <= 1) return;
    auto* s = reinterpret_cast<int16_t*>(data);
    for (int i = 0; i < bytes / 2; ++i)
        s[i] = static_cast<int16_t>(std::clamp(s[i] * gain, -32768, 32767));
}

// Converts one decoded frame to 16-bit stereo 48 kHz at the end of the scratch buffer.
void convertFrame(ks_decoder_ctx* ctx, const AVFrame* f, ks_pcm_scratch* out) {
    if (f->sample_rate <= 0) return;
    const int outFrames = static_cast<int>(static_cast<int64_t>(f->nb_samples) * 48000 / f->sample_rate);
    if (outFrames < 1) return;
    const int channels = f->ch_layout.nb_channels;
    const int before = out->used;
    if (f->format == AV_SAMPLE_FMT_S16 && channels == 2 && f->sample_rate == 48000) {
        ks_pcm_scratch_append(out, f->data[0], outFrames * 4);
    } else {
        if (!ensureResampler(ctx, f)) return;
        const int room = outFrames + 4096;
        ensureRoom(out, room * 4);
        uint8_t* dst = out->data + out->used;
        const int n =
            swr_convert(ctx->resampler, &dst, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (n > 0) out->used += n * 4;
    }
    if (channels >= 3) applyGain(out->data + before, out->used - before, channels / 2);
}

// Decodes one packet (NULL drains) through FFmpeg; returns the bytes added to the scratch buffer and tells in `what`
// whether the decoder took the packet.
int decodeAudio(ks_decoder_ctx* ctx, AVCodecContext* cc, AVFrame* frame, const AVPacket* pkt, ks_pcm_scratch* out,
                Decoded* what = nullptr) {
    const int before = out->used;
    Decoded result = Decoded::Nothing;
    for (;;) {
        const int sent = avcodec_send_packet(cc, pkt);
        for (;;) {
            const int rc = avcodec_receive_frame(cc, frame);
            if (rc < 0) {
                if (decodeFailed(rc) && result != Decoded::Clean) result = Decoded::Rejected;
                break;
            }
            if (cleanFrame(frame)) result = Decoded::Clean;
            convertFrame(ctx, frame, out);
            av_frame_unref(frame);
        }
        if (sent != AVERROR(EAGAIN)) {
            if (decodeFailed(sent) && result != Decoded::Clean) result = Decoded::Rejected;
            break;
        }
    }
    if (what) *what = result;
    if (!pkt && ctx->resampler) {
        // Let the resampler hand out what it still holds.
        ensureRoom(out, 4096 * 4);
        uint8_t* dst = out->data + out->used;
        const int n = swr_convert(ctx->resampler, &dst, 4096, nullptr, 0);
        if (n > 0) out->used += n * 4;
    }
    return out->used - before;
}

bool isDolby(const AVCodecContext* cc) {
    return cc && (cc->codec_id == AV_CODEC_ID_AC3 || cc->codec_id == AV_CODEC_ID_EAC3) && !ks_sw_ac3();
}

bool isSilenced(const AVCodecContext* cc) {
    // DTS and TrueHD play as silence while their timing still drives the ring.
    return cc && (cc->codec_id == AV_CODEC_ID_DTS || cc->codec_id == AV_CODEC_ID_TRUEHD);
}

void switchAudioStream(ks_decoder_ctx* ctx, int streamIndex) {
    avcodec_free_context(&ctx->codecContext[KS_AUDIO]);
    bool noDecoder = false;
    AVCodecContext* cc = ks_open_stream_codec(ctx, streamIndex, 1, false, &noDecoder);
    if (cc && isDolby(cc)) {
        if (ctx->eac3Decoder) release_dolby_decoder(ctx->eac3Decoder);
        ctx->eac3Decoder = nullptr;
    } else if (cc && (noDecoder || avcodec_open2(cc, cc->codec, nullptr) < 0)) {
        avcodec_free_context(&cc);
    }
    ctx->codecContext[KS_AUDIO] = cc;
    swr_free(&ctx->resampler);
    ctx->pendingStream[KS_AUDIO].store(-1);
}

} // namespace

void decode_audio_thread(ks_decoder_ctx* ctx) {
    ks_pcm_scratch scratch;
    scratch.data = static_cast<uint8_t*>(std::malloc(24576));
    scratch.capacity = 8192;
    AVFrame* frame = av_frame_alloc();
    RejectRun rejected(KS_AUDIO);
    auto called = [ctx] { return !ctx->audioRunning.load() || ctx->audioPauseRequest.load(); };
    while (ctx->audioRunning.load()) {
        if (ctx->audioPauseRequest.load()) {
            if (!ctx->audioPausedAck.load()) {
                rejected.clear(); // a pause comes before every seek and jump: what follows is counted afresh
                ctx->audioPausedAck.store(1);
                ks_wake(ctx);
            }
            ks_wait_for(
                ctx, -1,
                [ctx] {
                    return !ctx->audioRunning.load() || !ctx->audioPauseRequest.load() || !ctx->audioPausedAck.load();
                },
                KS_EV_FLAGS);
            continue;
        }
        ks_stream_queue* ring = ctx->pcmRing.load(std::memory_order_acquire);
        const int pending = ctx->pendingPcmBytes.load();
        if (pending > 0 && ring) {
            if (ks_stream_write_available(ring) < pending) {
                ks_wait_for(ctx, 50, called, KS_EV_FLAGS);
                continue;
            }
            if (isSilenced(ctx->codecContext[KS_AUDIO])) std::memset(scratch.data, 0, pending);
            ks_stream_write(ring, scratch.data, pending);
            ctx->pendingPcmBytes.store(0);
            ks_wake(ctx);
        }
        if (!ring) {
            ks_wait_for(ctx, 10, [&] { return ctx->pcmRing.load() != nullptr || called(); });
            continue;
        }
        // Three seconds of media ahead, or a second of play at a higher speed still (the output buffers take more of
        // the ring each). A change of speed makes the sound the output holds again at the new tempo at once: from
        // normal to twice the speed that takes a second and a quarter more of the ring, and each buffer after it half
        // a second. With only a second ahead that emptied the ring, and unless this thread caught up within a
        // buffer's time (not so on a busy machine) the device played a buffer of silence while the picture ran on.
        // The sound output takes from the ring a buffer at a time, and each take wakes this thread; the time-out
        // only catches a change of speed.
        auto ahead = [ring] {
            return ks_stream_read_available_time(ring) > 1000 * std::clamp(get_speed_scale(), 3.0f, 4.0f);
        };
        if (ahead() && !ctx->hybrid.load()) {
            ks_wait_for(
                ctx, 250, [&] { return !ahead() || called(); }, KS_EV_PCM_READ);
            continue;
        }
        ks_queue* q = ctx->audioPacketQueue;
        AVPacket* pkt = ks_get_packet_queue(q);
        AVCodecContext* cc = ctx->codecContext[KS_AUDIO];
        if (!pkt) {
            if (ctx->endOfFile.load() && !ctx->audioDrained.load()) {
                scratch.used = 0;
                if (cc && avcodec_is_open(cc) && !isDolby(cc)) {
                    Decoded what = Decoded::Nothing;
                    decodeAudio(ctx, cc, frame, nullptr, &scratch, &what);
                    rejected.note(ctx, nullptr, what, -1);
                    avcodec_flush_buffers(cc);
                }
                ctx->pendingPcmBytes.store(scratch.used);
                ctx->audioDrained.store(1);
                ks_wake(ctx);
            } else {
                ks_wait_for(
                    ctx, 10,
                    [&] {
                        return ks_get_queue_count(q) > 0 || (ctx->endOfFile.load() && !ctx->audioDrained.load()) ||
                               called();
                    },
                    KS_EV_PACKETS);
            }
            continue;
        }
        if (pkt->stream_index == ctx->pendingStream[KS_AUDIO].load()) {
            switchAudioStream(ctx, pkt->stream_index);
            cc = ctx->codecContext[KS_AUDIO];
            rejected.clear();
            ctx->garbled[KS_AUDIO].store(0); // another stream, judged on its own
        }
        const float t =
            pkt->pts != AV_NOPTS_VALUE && pkt->stream_index < static_cast<int>(ctx->formatContext->nb_streams)
                ? static_cast<float>(pkt->pts * timeBase(ctx, pkt->stream_index) - ctx->startTime)
                : ctx->lastAudioTime.load();
        scratch.used = 0;
        int bytes = 0;
        Decoded what = Decoded::Nothing;
        if (!cc) {
        } else if (isDolby(cc)) {
            bytes =
                decode_dolby_packet(ctx, cc->codec_id == AV_CODEC_ID_EAC3, cc->ch_layout.nb_channels, pkt, &scratch);
        } else if (avcodec_is_open(cc)) {
            bytes = decodeAudio(ctx, cc, frame, pkt, &scratch, &what);
        }
        rejected.note(ctx, pkt, what, t);
        ctx->pendingPcmBytes.store(bytes);
        if (bytes > 0) set_audio_packet_time(ctx, pkt, 0);
        av_packet_unref(pkt);
        ks_get_queue_done(q);
    }
    std::free(scratch.data);
    av_frame_free(&frame);
    if (ctx->eac3Decoder) {
        release_dolby_decoder(ctx->eac3Decoder);
        ctx->eac3Decoder = nullptr;
    }
    ctx->audioExited.store(1);
    ks_wake(ctx);
}
