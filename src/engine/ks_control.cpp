// Steering the core threads: pause, resume, seek, buffering waits, end detection, background and audio delay.
//
// Each thread checks its pause request at the top of its loop and answers with its acknowledgement; the functions here
// run on the playback object's threads, never on a core thread. Their waits keep their time-outs but wake on the
// context's event, so a pause, a seek or a stop is answered as soon as the threads get to it.
#include "engine/ks_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

struct Handshake {
    std::atomic<int>& running;
    std::atomic<int>& request;
    std::atomic<int>& ack;
    const std::atomic<int>* reading = nullptr; // the demux thread inside a read of the source

    // A thread that waits on its source counts as paused: it looks at its request again before it touches a queue.
    bool stopped() const { return ack.load() || (reading && reading->load()); }
};

bool corePaused(ks_decoder_ctx* ctx) {
    return ctx->demuxPausedAck.load() || (ctx->demuxPauseRequest.load() && ctx->demuxReading.load());
}

void waitNotWaiting(ks_decoder_ctx* ctx) {
    ctx->abortWait.store(1);
    ks_wake(ctx);
    ks_wait_for(ctx, 1 << 30, [ctx] { return ctx->waiting.load() == 0; });
}

void freePictures(ks_decoder_ctx* ctx) {
    ks_queue* pq = ctx->pictureQueue.load();
    if (!pq) return;
    while (void* pic = ks_get_queue_ptr(pq)) {
        ks_free_alloc(ctx->picturePool, pic);
        ks_get_queue_done(pq);
    }
}

// Pauses every running thread. With `quiet` the demux thread must have left its read too: the caller is about to
// read the source itself.
int pauseThreads(ks_decoder_ctx* ctx, bool quiet) {
    Handshake threads[3] = {
        {ctx->videoRunning, ctx->videoPauseRequest, ctx->videoPausedAck},
        {ctx->demuxRunning, ctx->demuxPauseRequest, ctx->demuxPausedAck, quiet ? nullptr : &ctx->demuxReading},
        {ctx->audioRunning, ctx->audioPauseRequest, ctx->audioPausedAck}};
    for (auto& h : threads)
        if (h.running.load() && !h.request.load()) {
            h.ack.store(0);
            h.request.store(1);
        }
    ks_wake(ctx);
    for (;;) {
        bool all = true;
        for (auto& h : threads) {
            if (!h.running.load()) continue;
            h.request.store(1);
            if (!h.stopped()) all = false;
        }
        if (all) return 1;
        ks_wait_for(ctx, 10, [&threads] {
            for (auto& h : threads)
                if (h.running.load() && !h.stopped()) return false;
            return true;
        });
    }
}

} // namespace

int ks_pause(ks_decoder_ctx* ctx) {
    if (!ctx) return 1;
    return pauseThreads(ctx, false);
}

int ks_resume(ks_decoder_ctx* ctx) {
    if (!ctx) return 1;
    if (!ctx->seekMode.load()) {
        ctx->audioPauseRequest.store(0);
        ctx->audioPausedAck.store(0);
    }
    if (!ctx->background.load()) {
        ctx->videoPauseRequest.store(0);
        ctx->videoPausedAck.store(0);
    }
    ctx->demuxPauseRequest.store(0);
    ctx->demuxPausedAck.store(0);
    ks_wake(ctx);
    return 1;
}

int ks_seek_mode(ks_decoder_ctx* ctx, int flag) {
    if (ctx) ctx->seekMode.store(flag);
    return 1;
}

int ks_seek(ks_decoder_ctx* ctx, int backward, float seconds) {
    if (!ctx) return 0;
    const bool wasPaused = corePaused(ctx);
    ctx->seekTarget.store(-1);
    ks_pause(ctx);
    ctx->endOfFile.store(0);
    ctx->readError.store(0);
    ks_clear_garbled(ctx);
    waitNotWaiting(ctx);
    float t = std::max(seconds, 0.0f);
    if (t == 0) backward = 0;

    const int capacity = ctx->pictureCapacity.load();
    ctx->dropBudget.store(ks_low_memory_system() == 0 ? capacity / 2 : 3 * capacity);
    ctx->startFrames.store(std::min(capacity, 15));
    ks_skip_frame(ctx, 1);

    ctx->lastAudioTime.store(-1);
    ctx->seekFlags.store(backward ? AVSEEK_FLAG_BACKWARD : 0);
    ctx->lastPts.store(-1);
    ctx->seekTarget.store(t);
    ks_wake(ctx);
    ks_wait_for(ctx, 10000, [ctx] { return ctx->seekTarget.load() < 0; });
    ctx->abortWait.store(0);
    if (!wasPaused) ks_resume(ctx);
    return 0;
}

int ks_seek_audio(ks_decoder_ctx* ctx, int, float seconds) {
    if (!ctx || ctx->selectedStream[KS_AUDIO].load() < 0 || !ctx->formatContext) return -1;
    const int audioIndex = ctx->selectedStream[KS_AUDIO].load();
    const bool wasPaused = corePaused(ctx);
    ctx->seekTarget.store(-1);
    pauseThreads(ctx, true); // this thread reads the file below
    ctx->endOfFile.store(0);
    ctx->readError.store(0);
    ks_clear_garbled(ctx);
    waitNotWaiting(ctx);

    if (ctx->usesSubtitleRing.load()) ResetSubtitleSteram(nullptr);
    ks_reset_all_queue(ctx);
    ctx->lastAudioTime.store(-1);
    ctx->lastPts.store(-1);
    if (ctx->packetHeld.load()) {
        av_packet_unref(ctx->packet);
        ctx->packetHeld.store(0);
    }
    ctx->pendingPcmBytes.store(0);
    if (AVCodecContext* cc = ctx->codecContext[KS_AUDIO]; cc && avcodec_is_open(cc)) avcodec_flush_buffers(cc);
    ctx->audioDrained.store(0);

    float t = seconds;
    if (t - 0.5f < 0) t = 0;
    AVStream* st = ctx->formatContext->streams[audioIndex];
    const double from = std::max(0.0, static_cast<double>(t) - 0.5) + ctx->startTime;
    if (ks_input_seekable(ctx)) {
        const int64_t ts = static_cast<int64_t>(from * st->time_base.den / st->time_base.num);
        av_seek_frame(ctx->formatContext, audioIndex, ts, 0);
    } else {
        // A server without byte ranges: the demuxer cannot go back to a sample's offset by itself.
        ks_seek_input(ctx, static_cast<int64_t>(from * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
    }

    bool found = false;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx->formatContext, pkt) >= 0) {
        const bool hit = pkt->stream_index == audioIndex && pkt->pts != AV_NOPTS_VALUE &&
                         pkt->pts * av_q2d(st->time_base) - ctx->startTime + 0.5 > t;
        av_packet_unref(pkt);
        if (hit) {
            found = true;
            break;
        }
    }
    av_packet_free(&pkt);

    if (found) {
        ctx->abortWait.store(0);
        ks_resume(ctx);
        ks_stream_queue* ring = ctx->pcmRing.load();
        if (ring) {
            ks_wait_for(ctx, 1000, [ring] { return ks_stream_buffered_time(ring) > 1.0f; });
            ks_stream_skip_time(ring, t - ks_get_stream_time(ring));
            ks_wait_for(ctx, 1000, [ring] { return ks_stream_buffered_time(ring) > 0.75f; });
        }
    }
    ctx->abortWait.store(0);
    if (wasPaused)
        ks_pause(ctx);
    else
        ks_resume(ctx);
    return 0;
}

namespace {
// How far before the time a skip through the packets starts decoding (a few frames of any sound codec).
constexpr float kSkipPreroll = 0.1f;
} // namespace

int ks_skip_audio_stream(ks_decoder_ctx* ctx, float seconds) {
    if (!ctx) return 0;
    ks_stream_queue* ring = ctx->pcmRing.load();
    if (!ring) return 0;
    const float r = ks_get_stream_time(ring);
    if (seconds - r < -0.75f) return 0;
    const float s = r < 0 ? 0 : seconds - r;
    const float b = ks_stream_buffered_time(ring);
    ks_stream_skip_time(ring, s);
    if (b >= s) return 1;

    // This thread now reads the audio packet queue in the audio thread's place: no jump of the loopback stream may
    // empty the queue meanwhile, and no resume let the audio thread read it at the same time.
    std::unique_lock<std::mutex> hold(ctx->controlLock);
    const int seekMode = ctx->seekMode.exchange(1);
    ks_pause(ctx);
    ring->timeOrigin.store(KS_STREAM_TIME_UNSET);
    ks_queue* q = ctx->audioPacketQueue;
    for (;;) {
        AVPacket* pkt = ks_get_packet_queue(q);
        if (!pkt) {
            ctx->seekMode.store(seekMode);
            return 0; // nothing left to reach the time with; the threads stay paused
        }
        set_audio_packet_time(ctx, pkt, 0);
        // Decoding starts a little before the time: the first frame a decoder makes after a jump lacks the overlap
        // of the one before it (an AAC frame comes out faded, and a click at the time itself was never heard).
        if (ctx->lastAudioTime.load() >= seconds - kSkipPreroll) break;
        av_packet_unref(pkt);
        ks_get_queue_done(q);
        ring->timeOrigin.store(KS_STREAM_TIME_UNSET);
    }
    // Empty the ring and let its read position carry the found packet's time until that packet is decoded.
    ring->readPos.store(ring->writePos.load());
    ks_set_stream_time(ring, ctx->lastAudioTime.load());
    ctx->seekMode.store(seekMode);
    ks_resume(ctx);
    hold.unlock();
    bool shortOfPackets = false;
    ks_wait_for(ctx, 1000, [&] {
        shortOfPackets = ks_get_queue_count(q) == 0 && ks_stream_read_available(ring) > 4;
        return shortOfPackets || ks_stream_buffered_time(ring) > 1.0f + kSkipPreroll;
    });
    // The decoded sound before the time goes.
    const float ahead = seconds - ks_get_stream_time(ring);
    if (ahead > 0 && ahead <= ks_stream_buffered_time(ring)) ks_stream_skip_time(ring, ahead);
    return shortOfPackets ? 0 : 1;
}

float ks_wait_buffer(ks_decoder_ctx* ctx, int pictures, float seconds, int timeoutMs) {
    if (!ctx) return -1;
    ctx->waiting.store(1);
    ks_queue* pq = ctx->pictureQueue.load();
    ks_stream_queue* ring = ctx->pcmRing.load();
    int needPictures =
        ctx->selectedStream[KS_VIDEO].load() >= 0 && pq ? std::min(ctx->pictureCapacity.load(), pictures) : 0;
    float needSeconds = ctx->selectedStream[KS_AUDIO].load() >= 0 && ring ? seconds : 0;
    float pictureTime = -1, ringTime = -1;
    bool havePictureTime = false;
    // As long as (timeout / 10 + 1) checks 10 ms apart would take; a check also runs whenever a picture or PCM comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((timeoutMs / 10 + 1) * 10);
    for (;;) {
        if (ctx->abortWait.load() || ctx->endOfFile.load()) break;
        if (needPictures > 0 && ks_get_queue_count(pq) >= needPictures) {
            pictureTime = static_cast<ks_picture*>(ks_peek_queue_ptr(pq, 0))->time;
            havePictureTime = true;
            needPictures = 0;
        }
        if (needPictures <= 0 && needSeconds > 0 &&
            ks_stream_read_available(ring) >= static_cast<int>(needSeconds * 192000)) {
            ringTime = ks_get_stream_time(ring);
            needSeconds = 0;
        }
        if (needPictures <= 0 && needSeconds <= 0) {
            ctx->waiting.store(0);
            ks_wake(ctx);
            return ringTime;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ks_wait_for(ctx, static_cast<int>(std::min<int64_t>(left.count(), 10)), [&] {
            return ctx->abortWait.load() || ctx->endOfFile.load() ||
                   (needPictures > 0 ? ks_get_queue_count(pq) >= needPictures
                                     : ks_stream_read_available(ring) >= static_cast<int>(needSeconds * 192000));
        });
    }
    if (!havePictureTime && pq && ks_get_queue_count(pq) > 0) {
        pictureTime = static_cast<ks_picture*>(ks_peek_queue_ptr(pq, 0))->time;
    }
    ctx->waiting.store(0);
    ks_wake(ctx);
    const float rt = ring ? ks_get_stream_time(ring) : -1;
    return rt >= 0 ? rt : pictureTime;
}

namespace {
// Reading has stopped and everything read has been played.
bool drainedAfterRead(ks_decoder_ctx* ctx) {
    ks_queue* vq = ctx->videoPacketQueue;
    ks_queue* pq = ctx->pictureQueue.load();
    if (vq && ks_get_queue_count(vq) > 0) return false;
    if (pq && ks_get_queue_count(pq) > 0) return false;
    // The decoders still hold their last frames until drained.
    if (vq && ctx->videoRunning.load() && !ctx->background.load() && !ctx->videoDrained.load()) return false;
    if (ks_stream_queue* ring = ctx->pcmRing.load()) {
        if (ks_get_queue_count(ctx->audioPacketQueue) > 0 || ks_stream_read_available(ring) > 0) return false;
        if (ctx->audioRunning.load() && (!ctx->audioDrained.load() || ctx->pendingPcmBytes.load() > 0)) return false;
    }
    return true;
}
} // namespace

int ks_source_failed(ks_decoder_ctx* ctx) {
    if (!ctx) return 0;
    if (ctx->readError.load()) return 1;
    // Damage in the middle of a file plays on as the decoders recover; noise from a server up to the end of its data
    // (the container's index still cuts it into packets) is no end of the file.
    return ctx->networkSource && (ctx->garbled[KS_VIDEO].load() || ctx->garbled[KS_AUDIO].load()) ? 1 : 0;
}

float ks_garbled_from(ks_decoder_ctx* ctx) {
    if (!ks_read_error(ctx) || ctx->readError.load()) return -1;
    float from = -1;
    for (int kind : {KS_VIDEO, KS_AUDIO})
        if (ctx->garbled[kind].load() && (from < 0 || ctx->garbledFrom[kind].load() < from))
            from = ctx->garbledFrom[kind].load();
    return from;
}

int ks_reach_end(ks_decoder_ctx* ctx) {
    if (!ctx || !ctx->endOfFile.load() || !drainedAfterRead(ctx)) return 0;
    return ks_source_failed(ctx) ? 0 : 1;
}

int ks_read_error(ks_decoder_ctx* ctx) {
    if (!ctx || !ctx->endOfFile.load() || !drainedAfterRead(ctx)) return 0;
    return ks_source_failed(ctx);
}

int ks_wait_output(ks_decoder_ctx* ctx, int timeoutMs) {
    if (!ctx) return 0;
    auto ready = [ctx] {
        ks_queue* pq = ctx->pictureQueue.load();
        ks_stream_queue* ring = ctx->pcmRing.load();
        return (pq && ks_get_queue_count(pq) > 0) || (ring && ks_stream_read_available(ring) > 0) ||
               ks_reach_end(ctx) || ks_read_error(ctx);
    };
    // Pictures and PCM come with their own wakes; the end is reached by a flag flipped last (end of file, drained).
    return ks_wait_for(ctx, timeoutMs, ready, KS_EV_PICTURES | KS_EV_PCM) ? 1 : 0;
}

int ks_audio_reached_end(ks_decoder_ctx* ctx) {
    if (!ctx || !ctx->endOfFile.load()) return 0;
    ks_stream_queue* ring = ctx->pcmRing.load();
    if (!ring || ks_stream_read_available(ring) >= 4) return 0;
    if (ks_get_queue_count(ctx->audioPacketQueue) > 0 || ctx->pendingPcmBytes.load() > 0) return 0;
    return !ctx->audioRunning.load() || ctx->audioDrained.load() ? 1 : 0;
}

void ks_video_enter_background(ks_decoder_ctx* ctx) {
    if (!ctx || ctx->background.load()) return;
    ctx->background.store(1);
    if (ctx->selectedStream[KS_VIDEO].load() < 0) return;
    const bool wasPaused = corePaused(ctx);
    if (!wasPaused) ks_pause(ctx);
    ks_flush_packet_queue(ctx->videoPacketQueue);
    freePictures(ctx);
    ks_release_queue(ctx->pictureQueue.exchange(nullptr));
    ks_release_alloc(ctx->picturePool);
    ctx->picturePool = nullptr;
    ks_release_queue(ctx->videoPacketQueue);
    ctx->videoPacketQueue = nullptr;
    if (!wasPaused) ks_resume(ctx);
}

void ks_video_leave_background(ks_decoder_ctx* ctx) {
    if (!ctx) return;
    if (ctx->selectedStream[KS_VIDEO].load() < 0) {
        ctx->background.store(0);
        return;
    }
    const bool wasPaused = corePaused(ctx);
    if (!wasPaused) ks_pause(ctx);
    const int capacity = ctx->pictureCapacity.load();
    if (!ctx->picturePool) ctx->picturePool = ks_init_alloc(capacity);
    if (!ctx->pictureQueue.load()) {
        ks_queue* pictures = ks_init_queue(capacity, sizeof(void*));
        if (pictures) pictures->event = &ctx->event;
        ctx->pictureQueue.store(pictures);
    }
    if (!ctx->videoPacketQueue) {
        ctx->videoPacketQueue = ks_init_packet_queue(240);
        if (ctx->videoPacketQueue) ctx->videoPacketQueue->event = &ctx->event;
    }
    ctx->background.store(0);
    if (!wasPaused) {
        ctx->videoPauseRequest.store(0);
        ctx->videoPausedAck.store(0);
        ctx->demuxPauseRequest.store(0);
        ctx->demuxPausedAck.store(0);
        if (!ctx->seekMode.load()) {
            ctx->audioPauseRequest.store(0);
            ctx->audioPausedAck.store(0);
        }
        ks_wake(ctx);
    }
}

void ks_restart_queues(ks_decoder_ctx* ctx) {
    if (!ctx) return;
    std::lock_guard<std::mutex> hold(ctx->controlLock);
    // Paused by the player (only the audio thread may run beside the loopback stream): the jump does not resume it.
    const bool wasPaused = corePaused(ctx) || (ctx->audioRunning.load() && ctx->audioPauseRequest.load());
    ks_pause(ctx);
    ks_reset_all_queue(ctx);
    // What stopped decoding is judged afresh from the new place (a broken transfer stays broken).
    ks_clear_garbled(ctx);
    if (!wasPaused) ks_resume(ctx);
}

void ks_reset_all_queue(ks_decoder_ctx* ctx) {
    if (!ctx) return;
    if (ctx->videoPacketQueue) {
        ks_flush_packet_queue(ctx->videoPacketQueue);
        freePictures(ctx);
    }
    ks_flush_packet_queue(ctx->audioPacketQueue);
    ks_reset_queue(ctx->videoPacketQueue);
    ks_reset_queue(ctx->audioPacketQueue);
    ks_reset_queue(ctx->pictureQueue.load());
    if (ks_stream_queue* ring = ctx->pcmRing.load()) ks_reset_stream_queue(ring);
    ks_reset_alloc(ctx->picturePool);
}

void ks_release_all_queue(ks_decoder_ctx* ctx) {
    if (!ctx) return;
    ks_reset_all_queue(ctx);
    ks_release_queue(ctx->videoPacketQueue);
    ctx->videoPacketQueue = nullptr;
    ks_release_queue(ctx->audioPacketQueue);
    ctx->audioPacketQueue = nullptr;
    ks_release_queue(ctx->pictureQueue.exchange(nullptr));
    ks_release_stream_queue(ctx->pcmRing.exchange(nullptr));
    ks_release_alloc(ctx->picturePool);
    ctx->picturePool = nullptr;
}

void ks_set_audio_delay(ks_decoder_ctx* ctx, float seconds) {
    if (!ctx) return;
    const bool avi = ctx->formatContext && std::strcmp(ctx->formatContext->iformat->name, "avi") == 0;
    if ((ctx->selectedStream[KS_VIDEO].load() >= 0 && !avi) || ctx->hybrid.load())
        ctx->audioDelay.store(seconds - 0.15f);
    else
        ctx->audioDelay.store(seconds);
}
