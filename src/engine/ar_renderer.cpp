#include "engine/ar_renderer.h"

#include "engine/audio_tempo.h"
#include "engine/ks_decoder.h"
#include "platform/av/AudioQueue.h"
#include "shell/SettingValue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

std::atomic<ar_renderer*> g_renderer{nullptr};

// The master clock. Its three values change together, so one lock keeps a reader from seeing half an update.
struct Clock {
    std::mutex lock; // guards the fields below
    float speed = 1.0f;
    float boost = 0.0f;
    double origin = 0.0;
};
Clock g_clock;

// The steady clock the audio queue dates what it plays by.
double steadyNow() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1e9;
}

double nowSeconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 1e6;
}

// Enqueues a filled buffer and notes what it holds.
void enqueue(ar_renderer* r, platform::AudioQueueBuffer* buffer, double time) {
    buffer->dataSize = r->bufferBytes;
    if (!r->queue->enqueueBuffer(buffer)) return;
    std::lock_guard<std::mutex> guard(r->spanLock);
    r->spans.push_back({buffer->streamPosition, buffer->dataSize, time, get_speed_scale()});
    while (r->spans.size() > 8)
        r->spans.pop_front();
}

void inputCallback(ar_renderer* r, platform::AudioQueue&, platform::AudioQueueBuffer* buffer) {
    double time = NAN;
    if (r->waitForPicture.load()) {
        std::memset(buffer->data.data(), 0, static_cast<size_t>(r->bufferBytes));
        enqueue(r, buffer, time);
        return;
    }
    ar_fill_buffer(r->decoder, buffer->data.data(), r->bufferBytes, r->music.load(), &time);
    enqueue(r, buffer, time);
}

void runFade(ar_renderer* r) {
    std::unique_lock<std::mutex> guard(r->fadeLock);
    for (int step = 0; step < 10; ++step) {
        if (r->fadeStop) return;
        r->queue->setVolume(step * 0.1f);
        r->fadeWake.wait_for(guard, std::chrono::milliseconds(100), [r] { return r->fadeStop; });
    }
}

void stopFade(ar_renderer* r) {
    {
        std::lock_guard<std::mutex> guard(r->fadeLock);
        r->fadeStop = true;
    }
    r->fadeWake.notify_all();
    if (r->fade.joinable()) r->fade.join();
}

} // namespace

// ---- playback clock ----

double get_elasped_scaled_time() {
    std::lock_guard<std::mutex> guard(g_clock.lock);
    return (nowSeconds() - g_clock.origin) * (g_clock.speed + g_clock.boost);
}

void set_base_time_elasped(double t) {
    std::lock_guard<std::mutex> guard(g_clock.lock);
    double rate = g_clock.speed + g_clock.boost;
    g_clock.origin = nowSeconds() - (rate != 0 ? t / rate : 0);
}

void set_speed_time(float s) {
    std::lock_guard<std::mutex> guard(g_clock.lock);
    double now = nowSeconds();
    double value = (now - g_clock.origin) * (g_clock.speed + g_clock.boost);
    double rate = g_clock.boost + s;
    if (rate != 0) g_clock.origin = now - value / rate;
    g_clock.speed = s;
}

void set_boost_time(float b) {
    std::lock_guard<std::mutex> guard(g_clock.lock);
    if (b == g_clock.boost) return;
    double now = nowSeconds();
    double value = (now - g_clock.origin) * (g_clock.speed + g_clock.boost);
    double rate = g_clock.speed + b;
    if (rate != 0) g_clock.origin = now - value / rate;
    g_clock.boost = b;
}

float get_speed_scale() {
    std::lock_guard<std::mutex> guard(g_clock.lock);
    return g_clock.speed;
}

// ---- runtime values ----

// The boost and the mute live in the runtime record, where the playback object and the screens set them.
void ar_set_audio_boost(int boost) {
    GetGlobalValue()->audioBoost = boost;
}
int ar_audio_boost() {
    return GetGlobalValue()->audioBoost.load();
}
void ar_set_airplay_mute(int mute) {
    GetGlobalValue()->airPlayMute = mute;
}
ar_renderer* ar_current() {
    return g_renderer.load();
}

// ---- renderer ----

namespace {

// The sound the fills take: the history's bytes to be fed again after a flush, then the PCM ring. Every byte taken
// from the ring is kept in the history.
struct Input {
    ar_renderer* r; // null: the ring alone (no renderer of this context)
    ks_stream_queue* ring;
    int frameBytes;
    double bytesPerSecond;

    Input(ar_renderer* renderer, ks_stream_queue* q) : r(renderer), ring(q) {
        const int channels = r ? r->channels : 2;
        const int rate = r ? r->sampleRate : 48000;
        frameBytes = 2 * channels;
        bytesPerSecond = static_cast<double>(rate) * frameBytes;
    }
    bool replaying() const { return r && r->replayAt >= 0; }
    // Media times are the ring's as they are: the core's audio delay puts the first moments of the sound before 0,
    // and a time held at 0 there would date them up to the delay late, the clock running that far ahead of the
    // sound until the times pass 0.
    double timeAt(int64_t at) const {
        for (auto run = r->historyRuns.rbegin(); run != r->historyRuns.rend(); ++run)
            if (run->first <= at) return run->second + (at - run->first) / bytesPerSecond;
        return r->historyEndTime - (r->historyEnd - at) / bytesPerSecond;
    }
    // Where the run after the one holding byte `at` starts (historyEnd for the last).
    int64_t runEnd(int64_t at) const {
        for (const auto& run : r->historyRuns)
            if (run.first > at) return run.first;
        return r->historyEnd;
    }
    // The first byte kept of media time `time` or after it (a time passed over between two runs: the first byte of
    // the later run).
    int64_t positionAt(double time) const {
        for (auto run = r->historyRuns.rbegin(); run != r->historyRuns.rend(); ++run) {
            if (run->second > time && run + 1 != r->historyRuns.rend()) continue;
            const int64_t start = std::max(run->first, r->historyStart);
            const int64_t at = run->first + std::max<int64_t>(0, std::llround((time - run->second) * bytesPerSecond /
                                                                                frameBytes)) * frameBytes;
            return std::clamp(at, start, runEnd(run->first));
        }
        return r->historyEnd;
    }
    // The media time of the next frame, NAN when not known.
    double next() const { return replaying() ? timeAt(r->replayAt) : ks_stream_time(ring); }
    // The next bytes at hand in one piece (at most `most`), their media time in `time`; 0 when none.
    int peek(const uint8_t** data, int most, double* time) const {
        if (replaying()) {
            const int64_t size = static_cast<int64_t>(r->history.size());
            const int64_t at = r->replayAt % size;
            const int n = static_cast<int>(std::min<int64_t>({runEnd(r->replayAt) - r->replayAt, size - at, most}));
            *data = r->history.data() + at;
            *time = timeAt(r->replayAt);
            return n / frameBytes * frameBytes;
        }
        const int d = ks_stream_read_available_once(ring);
        if (d < 4) return 0;
        *data = ks_stream_read_ptr(ring);
        *time = ks_stream_time(ring);
        return d > most + 3 ? most : (d & ~3);
    }
    void taken(const uint8_t* data, int bytes, double time) {
        if (replaying()) {
            r->replayAt += bytes;
            if (r->replayAt >= r->historyEnd) r->replayAt = -1;
            return;
        }
        if (r) keep(data, bytes, time);
        ks_stream_read_done(ring, bytes);
    }
    void keep(const uint8_t* data, int bytes, double time) {
        const int64_t size = static_cast<int64_t>(r->history.size());
        if (size == 0) return;
        // Sound that does not follow on starts a run; one that goes back in time (a seek) starts the history anew.
        // The ring's times are floats: within 2 ms they follow on.
        if (r->historyEnd == r->historyStart || std::isnan(time) || time < r->historyEndTime - 0.002) {
            r->historyStart = r->historyEnd;
            r->historyRuns.clear();
            r->historyRuns.emplace_back(r->historyEnd, time);
            r->historyEndTime = time;
        } else if (time > r->historyEndTime + 0.002) {
            r->historyRuns.emplace_back(r->historyEnd, time);
            r->historyEndTime = time;
        }
        for (int done = 0; done < bytes;) {
            const int64_t at = r->historyEnd % size;
            const int n = static_cast<int>(std::min<int64_t>(bytes - done, size - at));
            std::memcpy(r->history.data() + at, data + done, static_cast<size_t>(n));
            done += n;
            r->historyEnd += n;
        }
        r->historyEndTime += bytes / bytesPerSecond;
        r->historyStart = std::max(r->historyStart, r->historyEnd - size);
        while (r->historyRuns.size() > 1 && r->historyRuns[1].first <= r->historyStart)
            r->historyRuns.pop_front();
    }
    // Passes over `seconds` of media.
    void skip(double seconds) {
        if (replaying()) {
            const double to = timeAt(r->replayAt) + seconds;
            if (to < r->historyEndTime) {
                r->replayAt = std::max(r->replayAt, positionAt(to));
                if (r->replayAt >= r->historyEnd) r->replayAt = -1;
                return;
            }
            seconds = to - r->historyEndTime;
            r->replayAt = -1;
        }
        ks_stream_skip_time(ring, static_cast<float>(seconds));
    }
};

// Holds the sound back by `seconds` of media time: silence goes into the tempo processor ahead of the ring's next
// frame (at media time `next`), its times leading up to that frame's.
void holdSound(const ar_renderer* r, double seconds, double next) {
    static const std::vector<int16_t> zeros(4096 * 8);
    const int frameBytes = 2 * r->channels;
    int64_t frames = std::llround(seconds * r->sampleRate);
    double t = next - seconds;
    while (frames > 0) {
        const int f = static_cast<int>(std::min<int64_t>(frames, static_cast<int64_t>(zeros.size()) / r->channels));
        AudioPutProcessing(zeros.data(), f * frameBytes, t);
        t += static_cast<double>(f) / r->sampleRate;
        frames -= f;
    }
}

} // namespace

int ar_fill_buffer(ks_decoder_ctx* ctx, uint8_t* data, int n, int noCorrection, double* time) {
    if (time) *time = NAN;
    if (!data || n <= 0) return 0;
    ks_stream_queue* ring = ctx ? ctx->pcmRing.load() : nullptr;
    if (GetGlobalValue()->airPlayMute.load() || !ring) {
        std::memset(data, 0, static_cast<size_t>(n));
        return 0;
    }
    ar_renderer* own = g_renderer.load();
    if (own && own->decoder != ctx) own = nullptr;
    // The history goes with the renderer of this context; a fill on another thread (priming) waits for the one under
    // way.
    std::unique_lock<std::mutex> historyGuard;
    if (own) historyGuard = std::unique_lock<std::mutex>(own->historyLock);
    Input input(own, ring);
    // A new tempo empties the processor: before the sound is measured, and before a hold puts silence into it.
    float speed = get_speed_scale();
    SetTempo(speed);
    double rt = input.next();
    // The lead the sound filled now will have when it is heard: the clock runs on at the speed meanwhile, for as long
    // as the queue says the sound before it still takes to be heard (buffers, device and sound server). Without the
    // renderer's queue, its three buffers count.
    const double clock = get_elasped_scaled_time();
    double lead = speed * 0.75 + (clock - rt);
    if (ar_renderer* r = g_renderer.load()) {
        if (r->decoder == ctx && r->queue) {
            // The processor's ready output plays before the ring's next frame.
            const int ready = AQFilledBufferSize();
            const double processed = ready == std::numeric_limits<int>::max() ? 0 : ready / 2.0 / r->sampleRate;
            const double now = steadyNow();
            const double queued = r->queue->queuedSeconds(now) + processed;
            lead = clock - rt + speed * queued;
            // A picture that keeps its old speed a while yet runs that far at it.
            const double keeps = r->pictureSpeedUntil.load() - now;
            if (keeps > 0) lead += (r->pictureSpeedBefore.load() - speed) * std::min(keeps, queued);
        }
        const float anchor = noCorrection || std::isnan(rt) ? NAN : r->anchorLead.exchange(NAN);
        if (!std::isnan(anchor)) {
            // Moved at most a second; the next fill measures the lead it left.
            const bool holdOnly = r->anchorHoldsOnly.exchange(false);
            const double skipTo = r->anchorSkipTo.exchange(NAN);
            const double most = !holdOnly ? 1.0 : std::isnan(skipTo) ? 0.0 : std::clamp(skipTo - rt, 0.0, 1.0);
            const double shift = std::clamp(lead - anchor, -1.0, most);
            if (std::getenv("KESTREL_AUDIO_DEBUG"))
                std::fprintf(stderr, "audio: anchored: lead %.1f ms to %.1f ms, shift %.1f ms at %.3f\n", lead * 1000,
                             anchor * 1000, shift * 1000, rt);
            if (shift > 0)
                input.skip(shift);
            else if (shift < 0)
                holdSound(r, -shift, rt);
            lead -= shift;
        } else {
            float expected = kDriftSampleRequest;
            r->driftSample.compare_exchange_strong(expected, static_cast<float>(lead));
        }
    }
    if (!noCorrection && !std::isnan(rt)) {
        if (lead > 1.5) {
            input.skip(lead - 0.5);
        } else if (lead < -1) {
            std::memset(data, 0, static_cast<size_t>(n));
            return 0;
        }
    }
    do {
        const uint8_t* bytes = nullptr;
        double at = -1;
        const int take = input.peek(&bytes, 4096, &at);
        if (take < 4) break;
        AudioPutProcessing(bytes, take, at);
        input.taken(bytes, take, at);
    } while (AQFilledBufferSize() < n);
    // At the end of the stream the processor's last frames are the end of the sound: flush them out.
    if (AQFilledBufferSize() < n && !input.replaying() && ks_audio_reached_end(ctx)) AudioFlushTail();

    const double first = AudioNextOutputTime();
    if (AQFilledBufferSize() >= n && AudioGetProceed(data, n) == n) {
        if (time && !std::isnan(first)) *time = first;
        int boost = GetGlobalValue()->audioBoost.load();
        if (boost >= 2) {
            auto* s = reinterpret_cast<int16_t*>(data);
            for (int i = 0; i < n / 2; ++i) {
                int v = s[i] * boost;
                s[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
            }
        }
        return n;
    }
    if (std::getenv("KESTREL_AUDIO_DEBUG"))
        std::fprintf(stderr, "audio: fill short: %d of %d at %.3f ring=%d\n", AQFilledBufferSize(), n, rt,
                     ks_stream_read_available_once(ring));
    std::memset(data, 0, static_cast<size_t>(n));
    return 0;
}

ar_renderer* ar_init(int sampleRate, int channels, ks_decoder_ctx* ctx, int music) {
    if (sampleRate <= 0 || channels <= 0) return nullptr;
    auto* r = new ar_renderer();
    r->channels = channels;
    r->sampleRate = sampleRate;
    r->decoder = ctx;
    r->music = music;
    // The most a flush makes again: three buffers and the processor's, at twice the speed, and room to spare.
    r->history.assign(static_cast<size_t>(sampleRate) * 2 * channels * 3, 0);
    g_renderer = r;

    InitAudioTempo(sampleRate, channels);
    SetTempo(get_speed_scale());

    r->queue = platform::AudioQueue::createOutput(
        sampleRate, channels,
        [r](platform::AudioQueue& q, platform::AudioQueueBuffer* buffer) { inputCallback(r, q, buffer); });
    if (!r->queue) {
        ar_renderer* expected = r;
        g_renderer.compare_exchange_strong(expected, nullptr);
        delete r;
        return nullptr;
    }
    int frame = 2 * channels;
    r->bufferBytes = (static_cast<int>(frame * sampleRate * 0.25) + frame - 1) / frame * frame;
    for (auto& buffer : r->buffers) {
        buffer = r->queue->allocateBuffer(r->bufferBytes);
        buffer->dataSize = r->bufferBytes;
    }
    r->queue->setVolume(0);
    r->fade = std::thread(runFade, r);
    return r;
}

namespace {

void forgetHistory(ar_renderer* r) {
    std::lock_guard<std::mutex> guard(r->historyLock);
    r->historyStart = r->historyEnd;
    r->historyRuns.clear();
    r->replayAt = -1;
}

} // namespace

void ar_prepare(ar_renderer* r, int silence) {
    if (!r || r->primed.load()) return;
    r->primed = 1;
    forgetHistory(r);
    for (auto* buffer : r->buffers) {
        double time = NAN;
        if (silence)
            std::memset(buffer->data.data(), 0, static_cast<size_t>(r->bufferBytes));
        else
            ar_fill_buffer(r->decoder, buffer->data.data(), r->bufferBytes, 1, &time);
        enqueue(r, buffer, time);
    }
    r->driftSample = 0;
}

void ar_play(ar_renderer* r, float /*time*/) {
    if (!r || r->playing.load()) return;
    r->queue->start();
    r->playing = 1;
}

void ar_when_taking(ar_renderer* r, std::function<void()> taken) {
    if (r && r->queue) r->queue->whenTaking(std::move(taken));
}

void ar_pause(ar_renderer* r) {
    if (!r || !r->playing.load()) return;
    r->playing = 0;
    r->queue->pause();
}

void ar_reset(ar_renderer* r) {
    if (!r || !r->primed.load()) return;
    r->primed = 0;
    // Stop at once: a queue left running would play the next primed buffers straight away (and, with no callback
    // while it drains, leave nothing queued for ar_play).
    r->queue->stop(true);
    r->playing = 0;
    AudioClearBuffer();
    forgetHistory(r);
    std::lock_guard<std::mutex> guard(r->spanLock);
    r->spans.clear();
}

double ar_flush(ar_renderer* r, float pictureSpeed) {
    if (!r || !r->queue || !r->primed.load()) return NAN;
    double heardEnd = NAN;
    r->queue->flush([r, pictureSpeed, &heardEnd](int64_t end) {
        const Input input(r, nullptr);
        // What was handed over is heard to its end first: the fills below time the new sound after it.
        const double now = steadyNow();
        heardEnd = now + r->queue->queuedSeconds(now);
        if (!std::isnan(pictureSpeed)) {
            r->pictureSpeedBefore = pictureSpeed;
            r->pictureSpeedUntil = heardEnd;
        }
        // Where the handed sound ends in media time; the spans of the dropped buffers go.
        double resume = NAN;
        {
            std::lock_guard<std::mutex> guard(r->spanLock);
            for (const auto& span : r->spans)
                if (span.position <= end && end <= span.position + span.bytes) {
                    resume = span.time + (end - span.position) / input.bytesPerSecond * span.tempo;
                    break;
                }
            // Silence handed last: the dropped sound begins with its first buffer of sound.
            for (auto span = r->spans.begin(); std::isnan(resume) && span != r->spans.end(); ++span)
                if (span->position >= end) resume = span->time;
            while (!r->spans.empty() && r->spans.back().position >= end)
                r->spans.pop_back();
            if (!r->spans.empty())
                r->spans.back().bytes =
                    static_cast<int>(std::min<int64_t>(r->spans.back().bytes, end - r->spans.back().position));
        }
        // Nothing but silence dropped (the sound waited): the sound goes on from where it stood.
        if (std::isnan(resume)) return;
        // What the processor holds was made from sound after that: it is made again too.
        AudioClearBuffer();
        std::lock_guard<std::mutex> guard(r->historyLock);
        r->replayAt = -1;
        if (r->historyEnd == r->historyStart) return;
        if (std::getenv("KESTREL_AUDIO_DEBUG")) {
            std::fprintf(stderr, "flush: resume %.3f history %.3f..%.3f runs", resume, input.timeAt(r->historyStart),
                         r->historyEndTime);
            for (const auto& run : r->historyRuns)
                std::fprintf(stderr, " [%lld %.3f]", static_cast<long long>(run.first), run.second);
            std::fprintf(stderr, " start %lld end %lld\n", static_cast<long long>(r->historyStart),
                         static_cast<long long>(r->historyEnd));
        }
        if (resume >= r->historyEndTime) return; // nothing of it was taken from the ring yet
        r->replayAt = std::max(r->historyStart, input.positionAt(resume));
        if (r->replayAt >= r->historyEnd) r->replayAt = -1;
    });
    // A lead measured while the dropped sound was made again is no measure of the sound as it goes on (it read tens of
    // milliseconds long after a change of the speed): the next fill measures again.
    float measured = r->driftSample.load();
    if (measured != 0.0f && measured != kDriftSampleRequest)
        r->driftSample.compare_exchange_strong(measured, kDriftSampleRequest);
    return heardEnd;
}

double ar_audio_time(ar_renderer* r, double at) {
    if (!r || !r->playing.load()) return NAN;
    int64_t position = 0;
    if (!r->queue->playbackPosition(at, &position)) return NAN;
    const double bytesPerSecond = static_cast<double>(r->sampleRate) * r->channels * 2;
    std::lock_guard<std::mutex> guard(r->spanLock);
    for (const auto& span : r->spans)
        if (position >= span.position && position < span.position + span.bytes) {
            if (std::isnan(span.time)) return NAN;
            return span.time + (position - span.position) / bytesPerSecond * span.tempo;
        }
    return NAN;
}

void ar_release(ar_renderer* r) {
    if (!r) return;
    // The fade would otherwise touch the queue after it is gone.
    stopFade(r);
    r->queue->start();
    r->queue->setVolume(0);
    // The device closes on a thread of its own (its audio thread ends a few periods later); the callback, which
    // reads the renderer and the decoder, is never called again once this returns.
    platform::AudioQueue::disposeInBackground(std::move(r->queue));
    ar_renderer* expected = r;
    g_renderer.compare_exchange_strong(expected, nullptr);
    delete r;
    AudioClearBuffer();
}
