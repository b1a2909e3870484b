// The audio renderer end to end: PCM ring -> tempo processor -> audio queue, captured with SDL's "disk" driver.
#include "engine/ar_renderer.h"
#include "engine/audio_tempo.h"
#include "engine/ks_decoder.h"
#include "platform/av/AudioQueue.h"
#include "shell/SettingValue.h"
#include "support/TestSupport.h"

#include "support/EngineFixtures.h"
#include "support/RingContext.h"
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;

// Every test of this program plays into a file; set before SDL's audio comes up. The disk driver waits
// SDL_DISKAUDIODELAY ms per 4096-frame period, so 5 ms plays about 17 times faster than real time.
struct DiskAudio : ::testing::Environment {
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIODELAY", "5", 1);
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new DiskAudio);

// Interleaved stereo: `lead` s of silence, `tone` s of a sine, `tail` s of silence.
std::vector<int16_t> toneClip(double lead, double tone, double tail, double freq, double amplitude) {
    size_t a = static_cast<size_t>(lead * kRate), b = static_cast<size_t>(tone * kRate),
           c = static_cast<size_t>(tail * kRate);
    std::vector<int16_t> pcm((a + b + c) * 2, 0);
    for (size_t i = 0; i < b; ++i) {
        auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / kRate)));
        pcm[(a + i) * 2] = pcm[(a + i) * 2 + 1] = v;
    }
    return pcm;
}

using testsupport::RingContext;

struct Capture {
    std::vector<int16_t> left; // left channel
};

// Waits until the start-up fade has brought the volume to its end value (0.9), however slow the machine is.
void waitForFade(ar_renderer* r) {
    // The fade's last step sets 0.9; nothing changes the volume after it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r->queue->volume() < 0.89f && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(r->queue->volume(), 0.89f) << "the start-up fade never ended";
}

// Plays `clip` at `tempo` through a renderer in music mode (no drift correction) and returns what was played.
// The whole clip is in the ring before play starts, so a busy machine cannot starve the device into gaps.
Capture playThroughRenderer(const std::vector<int16_t>& clip, float tempo, const std::string& file) {
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    RingContext rc(static_cast<int>(clip.size() * 2) + 65536);
    rc.write(clip);
    set_speed_time(tempo);
    ar_renderer* r = ar_init(kRate, 2, &rc.ctx, 1);
    EXPECT_NE(r, nullptr);
    if (!r) return {};
    EXPECT_STREQ(r->queue->driverName(), "disk");
    waitForFade(r);

    ar_prepare(r, 0);
    ar_play(r, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ks_stream_read_available(rc.ring()) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Let the last buffers play out.
    int64_t mark = r->queue->bytesPlayed();
    while (r->queue->bytesPlayed() < mark + 4 * r->bufferBytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ar_release(r);
    set_speed_time(1.0f);

    std::vector<int16_t> pcm = testsupport::readPcm16(file);
    Capture c;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        c.left.push_back(pcm[i]);
    return c;
}

// `frames` of a count no sample repeats within 20,000 frames (never 0, so silence tells apart), then a second of
// silence that pushes its end through the processor.
std::vector<int16_t> countedClip(size_t frames) {
    std::vector<int16_t> clip((frames + kRate) * 2, 0);
    for (size_t i = 0; i < frames; ++i)
        clip[2 * i] = clip[2 * i + 1] = static_cast<int16_t>(1 + i % 20000);
    return clip;
}

// A renderer on the ring that plays into `file` at the pace of a real device (the disk driver waits a period's time
// for each 4096-frame period), its samples as they are, primed and playing.
ar_renderer* playInRealTime(RingContext& rc, const std::string& file, int music) {
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "85", 1);
    ar_renderer* r = ar_init(kRate, 2, &rc.ctx, music);
    setenv("SDL_DISKAUDIODELAY", "5", 1);
    if (!r) return nullptr;
    waitForFade(r);
    r->queue->setVolume(1.0f);
    ar_prepare(r, 0);
    ar_play(r, 0);
    return r;
}

// Plays the rest of the ring and the last buffers out, releases the renderer and returns the left channel played.
std::vector<int16_t> playOut(ar_renderer* r, RingContext& rc, const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ks_stream_read_available(rc.ring()) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t mark = r->queue->bytesPlayed();
    while (r->queue->bytesPlayed() < mark + 4 * r->bufferBytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ar_release(r);
    const std::vector<int16_t> pcm = testsupport::readPcm16(file);
    std::vector<int16_t> left;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        left.push_back(pcm[i]);
    return left;
}

// First and last sample above the threshold.
std::pair<long, long> soundSpan(const std::vector<int16_t>& s, int threshold) {
    long first = -1, last = -1;
    for (size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > threshold) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
        }
    return {first, last};
}

// Frequency from the upward zero crossings between two sample positions.
double zeroCrossingFrequency(const std::vector<int16_t>& s, long from, long to) {
    long crossings = 0, firstX = -1, lastX = -1;
    for (long i = from + 1; i < to; ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (firstX < 0) firstX = i;
            lastX = i;
            ++crossings;
        }
    if (crossings < 2) return 0;
    return (crossings - 1) * static_cast<double>(kRate) / static_cast<double>(lastX - firstX);
}

} // namespace

TEST(AudioRenderer, TempoKeepsPitchAndScalesDuration) {
    QTemporaryDir dir;
    const double toneSeconds = 8.0;
    std::vector<int16_t> clip = toneClip(1.0, toneSeconds, 1.5, 1000.0, 10000.0);
    for (float tempo : {0.5f, 1.0f, 2.0f}) {
        SCOPED_TRACE(tempo);
        Capture c = playThroughRenderer(clip, tempo, dir.filePath(QString("tempo-%1.raw").arg(tempo)).toStdString());
        auto [first, last] = soundSpan(c.left, 1500);
        ASSERT_GE(first, 0);
        double played = (last - first) / static_cast<double>(kRate);
        EXPECT_NEAR(played, toneSeconds / tempo, 0.02 * toneSeconds / tempo);
        double freq = zeroCrossingFrequency(c.left, first + kRate / 2, last - kRate / 2);
        EXPECT_NEAR(freq, 1000.0, 10.0);
        // The fade ended at 0.9: the tone plays at 0.9 of its level.
        int peak = 0;
        for (long i = first; i <= last; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(c.left[i])));
        EXPECT_NEAR(peak, 9000, 400);
    }
}

TEST(AudioRenderer, BoostRaisesTheLevelAndClipsWithoutWrapping) {
    QTemporaryDir dir;
    // -8.7 dBFS: a boost of 3 takes it past full scale.
    std::vector<int16_t> clip = toneClip(0.5, 3.0, 1.0, 440.0, 12000.0);
    ar_set_audio_boost(3);
    Capture c = playThroughRenderer(clip, 1.0f, dir.filePath("boost.raw").toStdString());
    ar_set_audio_boost(1);
    auto [first, last] = soundSpan(c.left, 1500);
    ASSERT_GE(first, 0);
    int maxV = 0, minV = 0, clipped = 0, jumps = 0;
    for (long i = first + 1; i <= last; ++i) {
        int v = c.left[i];
        maxV = std::max(maxV, v);
        minV = std::min(minV, v);
        if (std::abs(v) >= 29000) ++clipped;
        // A wrapped sample jumps across the whole range between neighbours; a 440 Hz tone moves at most ~2100.
        if (std::abs(v - c.left[i - 1]) > 20000) ++jumps;
    }
    // Clipped to full scale, then scaled by the queue's 0.9 volume.
    EXPECT_NEAR(maxV, 32767 * 0.9, 40);
    EXPECT_NEAR(minV, -32768 * 0.9, 40);
    EXPECT_GT(clipped, (last - first) / 4);
    EXPECT_EQ(jumps, 0);
}

TEST(AudioRenderer, FillBufferBoostTable) {
    // ar_fill_buffer alone (no queue): a boost of 2 doubles, 3 clips, 1 leaves the level.
    struct Case {
        int boost;
        double amplitude;
        int expectPeak;
    } cases[] = {{1, 8000, 8000}, {2, 8000, 16000}, {3, 12000, 32767}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.boost);
        RingContext rc;
        rc.write(toneClip(0, 4.0, 0, 500.0, k.amplitude));
        InitAudioTempo(kRate, 2);
        set_speed_time(1.0f);
        set_base_time_elasped(0);
        GetGlobalValue()->audioBoost = k.boost; // what the playback object sets from the file's boost
        std::vector<uint8_t> buf(48000);
        int peak = 0;
        for (int round = 0; round < 4; ++round) {
            int n = ar_fill_buffer(&rc.ctx, buf.data(), 48000, 1);
            const auto* s = reinterpret_cast<const int16_t*>(buf.data());
            if (n == 48000)
                for (int i = 0; i < n / 2; ++i)
                    peak = std::max(peak, std::abs(static_cast<int>(s[i])));
        }
        ar_set_audio_boost(1);
        EXPECT_NEAR(peak, k.expectPeak, k.expectPeak * 0.02);
        AudioClearBuffer();
    }
}

TEST(AudioRenderer, LeadCorrectionSkipsOrWaits) {
    InitAudioTempo(kRate, 2);
    set_speed_time(1.0f);
    {
        // Clock 2 s ahead of the ring: lead 2.75, so 2.25 s of PCM are skipped before filling.
        RingContext rc;
        rc.write(toneClip(0, 4.5, 0, 500.0, 8000));
        set_base_time_elasped(2.0);
        std::vector<uint8_t> buf(48000);
        EXPECT_EQ(ar_fill_buffer(&rc.ctx, buf.data(), 48000, 0), 48000);
        float t = ks_get_stream_time(rc.ring());
        EXPECT_GE(t, 2.25f);
        EXPECT_LT(t, 2.25f + 1.0f); // plus what the tempo processor took in
        AudioClearBuffer();
    }
    {
        // Clock 2 s behind the ring's time: lead -1.25, silence and the ring untouched.
        RingContext rc;
        ks_set_stream_time(rc.ring(), 4.0);
        rc.write(toneClip(0, 2.0, 0, 500.0, 8000));
        set_base_time_elasped(2.0);
        std::vector<uint8_t> buf(48000, 0x55);
        EXPECT_EQ(ar_fill_buffer(&rc.ctx, buf.data(), 48000, 0), 0);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[47999], 0);
        EXPECT_FLOAT_EQ(ks_get_stream_time(rc.ring()), 4.0f);
        // Without correction (music mode) the same buffer plays.
        EXPECT_EQ(ar_fill_buffer(&rc.ctx, buf.data(), 48000, 1), 48000);
        AudioClearBuffer();
    }
    {
        // Mute: zeros, nothing consumed.
        RingContext rc;
        rc.write(toneClip(0, 1.0, 0, 500.0, 8000));
        GetGlobalValue()->airPlayMute = 1;
        std::vector<uint8_t> buf(48000, 0x55);
        EXPECT_EQ(ar_fill_buffer(&rc.ctx, buf.data(), 48000, 1), 0);
        GetGlobalValue()->airPlayMute = 0;
        EXPECT_EQ(buf[100], 0);
        EXPECT_EQ(ks_stream_read_available(rc.ring()), 48000 * 4);
    }
}

TEST(AudioRenderer, TempoChangeEmptiesTheProcessorOnce) {
    InitAudioTempo(kRate, 2);
    std::vector<int16_t> pcm = toneClip(0, 1.0, 0, 500.0, 8000);
    AudioPutProcessing(pcm.data(), static_cast<int>(pcm.size() * 2));
    ASSERT_GT(AQFilledBufferSize(), 0);
    SetTempo(1.5f);
    EXPECT_EQ(AQFilledBufferSize(), 0);
    AudioPutProcessing(pcm.data(), static_cast<int>(pcm.size() * 2));
    int filled = AQFilledBufferSize();
    ASSERT_GT(filled, 0);
    SetTempo(1.5f);
    EXPECT_EQ(AQFilledBufferSize(), filled);
    // Frames come out only when more than asked for are ready; the count is frames × 2.
    std::vector<int16_t> out(2 * 100000);
    EXPECT_EQ(AudioGetProceed(out.data(), static_cast<int>(out.size() * 2)), 0);
    EXPECT_EQ(AudioGetProceed(out.data(), 4000), 4000);
    EXPECT_EQ(AQFilledBufferSize(), filled - 2000);
    AudioClearBuffer();
    EXPECT_EQ(AQFilledBufferSize(), 0);
    SetTempo(1.0f);
}

// At 1x the sound is handed out as it came, frame for frame, with the media time of each buffer, and the end of
// the stream comes out whole, padded with silence; after a spell at another tempo the same holds again.
TEST(AudioRenderer, AtTempoOneTheSoundPassesUnchanged) {
    constexpr int channels = 2, frames = kRate, put = 1000, take = 1536;
    std::vector<int16_t> in(static_cast<size_t>(frames) * channels);
    uint32_t seed = 7;
    for (auto& v : in) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int16_t>(seed >> 16);
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        InitAudioTempo(kRate, channels);
        if (round == 1) {
            SetTempo(1.5f);
            AudioPutProcessing(in.data(), put * channels * 2, 0);
            SetTempo(1.0f);
        }
        std::vector<int16_t> out, buffer(static_cast<size_t>(take) * channels);
        const double start = 3.0;
        auto takeAll = [&] {
            for (;;) {
                const double t = AudioNextOutputTime();
                const int got = AudioGetProceed(buffer.data(), take * channels * 2);
                if (got <= 0) return;
                ASSERT_NEAR(t, start + static_cast<double>(out.size() / channels) / kRate, 1e-9);
                out.insert(out.end(), buffer.begin(), buffer.begin() + got / 2);
            }
        };
        for (int i = 0; i < frames; i += put) {
            const int n = std::min(put, frames - i);
            AudioPutProcessing(&in[static_cast<size_t>(i) * channels], n * channels * 2,
                               start + static_cast<double>(i) / kRate);
            takeAll();
        }
        AudioFlushTail();
        takeAll();
        ASSERT_GE(out.size(), in.size());
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(in.size()), out.end(),
                                [](int16_t v) { return v == 0; }));
        EXPECT_LT(out.size() - in.size(), static_cast<size_t>(take) * channels);
    }
    ReleaseAudioTempo();
}

TEST(AudioRenderer, ClockStaysContinuousAcrossSpeedAndBoost) {
    // Every clock reading is bracketed by wall-clock readings, so the wall time between two clock readings is known
    // within bounds however late the thread was woken or how long it was held up in between.
    using Wall = std::chrono::steady_clock;
    auto seconds = [](Wall::time_point a, Wall::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    set_speed_time(1.0f);
    set_boost_time(0.0f);
    auto w0 = Wall::now();
    set_base_time_elasped(100.0);
    double t = get_elasped_scaled_time();
    EXPECT_GE(t, 100.0);
    EXPECT_LE(t, 100.0 + seconds(w0, Wall::now()) + 0.001);
    // A change of rate moves the clock by no more than the time it ran at the faster of the two rates.
    auto changeKeepsTheTime = [&](const std::function<void()>& change, double fasterRate) {
        const auto start = Wall::now();
        const double before = get_elasped_scaled_time();
        change();
        const double after = get_elasped_scaled_time();
        EXPECT_GE(after, before - 0.001);
        EXPECT_LE(after, before + fasterRate * seconds(start, Wall::now()) + 0.001);
    };
    float speed = 1.0f;
    for (float s : {1.5f, 0.5f, 2.0f, 1.0f}) {
        SCOPED_TRACE(s);
        changeKeepsTheTime([s] { set_speed_time(s); }, std::max(speed, s));
        EXPECT_FLOAT_EQ(get_speed_scale(), s);
        speed = s;
    }
    changeKeepsTheTime([] { set_boost_time(0.15f); }, 1.15);
    // The clock now runs at speed + boost.
    const auto before0 = Wall::now();
    const double t0 = get_elasped_scaled_time();
    const auto after0 = Wall::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before1 = Wall::now();
    const double t1 = get_elasped_scaled_time();
    const auto after1 = Wall::now();
    EXPECT_GE(t1 - t0, 1.15 * seconds(after0, before1) - 0.001);
    EXPECT_LE(t1 - t0, 1.15 * seconds(before0, after1) + 0.001);
    set_boost_time(0.0f);
}

TEST(AudioRenderer, PrimesOnceUntilReset) {
    QTemporaryDir dir;
    setenv("SDL_DISKAUDIOFILE", dir.filePath("prime.raw").toStdString().c_str(), 1);
    RingContext rc;
    ar_renderer* r = ar_init(kRate, 2, &rc.ctx, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ar_current(), r);
    EXPECT_EQ(r->bufferBytes, 48000);
    // A drift request is answered by the next fill with the measured lead: the clock's 2 s ahead of the ring, and
    // what waits to be heard before the ring's next frame (nothing yet; then the three primed buffers, 0.75 s).
    set_speed_time(1.0f);
    set_base_time_elasped(2.0);
    r->driftSample = kDriftSampleRequest;
    std::vector<uint8_t> buf(48000);
    ar_fill_buffer(&rc.ctx, buf.data(), 48000, 1);
    EXPECT_NEAR(r->driftSample.load(), 2.0f, 0.01f);
    ar_fill_buffer(&rc.ctx, buf.data(), 48000, 1);
    EXPECT_NEAR(r->driftSample.load(), 2.0f, 0.01f); // kept until asked again

    ar_prepare(r, 1);
    ar_prepare(r, 1);
    EXPECT_EQ(r->queue->queuedBufferCount(), 3);
    EXPECT_EQ(r->driftSample.load(), 0.0f);
    set_base_time_elasped(2.0);
    r->driftSample = kDriftSampleRequest;
    ar_fill_buffer(&rc.ctx, buf.data(), 48000, 1);
    EXPECT_NEAR(r->driftSample.load(), 2.75f, 0.01f);
    ar_reset(r);
    EXPECT_EQ(r->queue->queuedBufferCount(), 0);
    EXPECT_EQ(r->primed.load(), 0);
    ar_prepare(r, 1);
    EXPECT_EQ(r->queue->queuedBufferCount(), 3);
    ar_play(r, 0);
    EXPECT_EQ(r->playing.load(), 1);
    // A reset while playing leaves the queue stopped: buffers primed right after it wait for ar_play, and once
    // playing the callbacks keep the queue fed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ar_reset(r);
    EXPECT_FALSE(r->queue->isRunning());
    ar_prepare(r, 1);
    const auto primed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r->queue->queuedBufferCount() < 3 && std::chrono::steady_clock::now() < primed)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r->queue->queuedBufferCount(), 3);
    int64_t before = r->queue->bytesPlayed();
    ar_play(r, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r->queue->bytesPlayed() <= before + r->bufferBytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(r->queue->bytesPlayed(), before + r->bufferBytes);
    EXPECT_GE(r->queue->queuedBufferCount(), 2); // refilled as each buffer finishes
    ar_pause(r);
    EXPECT_EQ(r->playing.load(), 0);
    // Released while the start-up fade still runs: the fade stops first.
    ar_release(r);
    EXPECT_EQ(ar_current(), nullptr);
    // NULL is ignored everywhere.
    ar_prepare(nullptr, 0);
    ar_play(nullptr, 0);
    ar_pause(nullptr);
    ar_reset(nullptr);
    ar_release(nullptr);
}

// The core's audio delay dates the first moments of a file's sound before 0: the buffers keep those times, so the
// audio clock reads where the sound really is from its first sample on (held at 0, it ran the delay ahead of the sound
// until the times passed 0, and the first pictures were passed over to catch up with it).
TEST(AudioRenderer, SoundDatedBeforeTheStartKeepsItsTimes) {
    QTemporaryDir dir;
    setenv("SDL_DISKAUDIOFILE", dir.filePath("early.raw").toStdString().c_str(), 1);
    RingContext rc;
    ks_set_stream_time(rc.ring(), -0.15);
    rc.write(std::vector<int16_t>(kRate * 2 * 2, 1000)); // 2 s
    set_speed_time(1.0f);
    ar_renderer* r = ar_init(kRate, 2, &rc.ctx, 0);
    ASSERT_NE(r, nullptr);
    ar_prepare(r, 0);
    std::vector<double> times;
    {
        std::lock_guard<std::mutex> guard(r->spanLock);
        for (const auto& span : r->spans)
            times.push_back(span.time);
    }
    ASSERT_EQ(times.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(times[i], -0.15 + 0.25 * i, 0.002) << "buffer " << i;
    ar_release(r);
}

// A flush (a new speed) drops the queued sound and makes it again from where the handed sound ends: at tempo 1 what is
// heard is the ring's sound as it was, with nothing left out and nothing twice, however often it comes, while playing
// or paused.
TEST(AudioRenderer, FlushMakesTheQueuedSoundAgainWithoutGapOrRepeat) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("flush.raw").toStdString();
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    const size_t counted = static_cast<size_t>(8 * kRate);
    const std::vector<int16_t> clip = countedClip(counted);
    RingContext rc(static_cast<int>(clip.size() * 2) + 65536);
    rc.write(clip);
    set_speed_time(1.0f);
    ar_renderer* r = ar_init(kRate, 2, &rc.ctx, 1);
    ASSERT_NE(r, nullptr);
    waitForFade(r);
    r->queue->setVolume(1.0f); // samples as they are
    ar_prepare(r, 0);
    ar_flush(r); // primed and not started
    ar_play(r, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int flushes = 0;
    while (ks_stream_read_available(rc.ring()) != 0 && std::chrono::steady_clock::now() < deadline) {
        ar_flush(r);
        if (++flushes % 10 == 0) {
            ar_pause(r);
            ar_flush(r);
            ar_play(r, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_GT(flushes, 10);
    std::vector<int16_t> heard;
    for (int16_t sample : playOut(r, rc, file))
        if (sample != 0) heard.push_back(sample);
    std::vector<int16_t> left;
    for (size_t i = 0; i < counted; ++i)
        left.push_back(clip[2 * i]);
    ASSERT_EQ(heard.size(), left.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(), heard.begin()));
}

// Sound passed over (the player's sound moved to its picture) and a flush soon after (a new speed): the sound still
// queued from before the skip is made again, then the sound after it. Before, the skip started the kept sound anew
// and the flush lost what was queued before it (up to three buffers). The device plays in real time here, so that the
// flush comes while that sound is queued.
TEST(AudioRenderer, FlushAfterASkipMakesTheSoundBeforeItAgain) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("skip.raw").toStdString();
    const size_t counted = static_cast<size_t>(5 * kRate);
    const std::vector<int16_t> clip = countedClip(counted);
    RingContext rc(static_cast<int>(clip.size() * 2) + 65536);
    rc.write(clip);
    set_speed_time(1.0f);
    ar_renderer* r = playInRealTime(rc, file, 1);
    ASSERT_NE(r, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ks_stream_time(rc.ring()) < 1.5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ar_pause(r); // no fill runs from here until the play
    const size_t skipFrom = static_cast<size_t>(std::llround(ks_stream_time(rc.ring()) * kRate));
    ks_stream_skip_time(rc.ring(), 0.5f);
    const size_t skipTo = static_cast<size_t>(std::llround(ks_stream_time(rc.ring()) * kRate));
    ar_play(r, 0);
    // The first fill after the skip takes sound after it; the sound before it is still queued.
    while (ks_stream_time(rc.ring()) * kRate <= skipTo + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ar_flush(r);
    std::vector<int16_t> heard, expected;
    for (int16_t sample : playOut(r, rc, file))
        if (sample != 0) heard.push_back(sample);
    for (size_t i = 0; i < counted; ++i)
        if (i < skipFrom || i >= skipTo) expected.push_back(clip[2 * i]);
    ASSERT_GT(skipTo, skipFrom);
    EXPECT_EQ(heard.size(), expected.size()) << "skipped " << skipFrom << ".." << skipTo;
    EXPECT_TRUE(heard.size() == expected.size() && std::equal(expected.begin(), expected.end(), heard.begin()));
}

// A change to half speed whose picture keeps the old speed until the sound the device already holds has been heard
// (the system player's picture, given the new rate then): the sound made again at the new tempo follows that sound
// with no silence before it. Timed as if the picture took the new speed at once, it is held back for half of what the
// device held, heard as twice that at the new tempo. The clock follows the sound heard, and the move asked of the
// first fill after the change is to the lead the picture has then, held back only.
TEST(AudioRenderer, FlushTimesTheNewTempoAfterWhatTheDeviceHolds) {
    QTemporaryDir dir;
    for (const bool pictureKeeps : {true, false}) {
        SCOPED_TRACE(pictureKeeps);
        const std::string file = dir.filePath(pictureKeeps ? "keeps.raw" : "at-once.raw").toStdString();
        const std::vector<int16_t> clip = countedClip(static_cast<size_t>(3 * kRate));
        RingContext rc(static_cast<int>(clip.size() * 2) + 65536);
        rc.write(clip);
        set_speed_time(1.0f);
        set_boost_time(0);
        set_base_time_elasped(0);
        ar_renderer* r = playInRealTime(rc, file, 0);
        ASSERT_NE(r, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto steady = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
        while ((std::isnan(ar_audio_time(r, steady())) || ar_audio_time(r, steady()) < 1.0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        set_speed_time(0.5f);
        r->anchorHoldsOnly = true;
        r->anchorLead = 0;
        // The clock is put where the sound is heard right before the flush: every moment between them puts the clock
        // (at the new speed) behind the sound (at the old one) and reads as a hold.
        const double asked = steady();
        set_base_time_elasped(ar_audio_time(r, asked));
        const double heardEnd = ar_flush(r, pictureKeeps ? 1.0f : NAN);
        ASSERT_FALSE(std::isnan(heardEnd));
        const double held = heardEnd - asked; // what the device held, in seconds
        EXPECT_GE(held, 0);
        EXPECT_LE(held, 0.1);
        const std::vector<int16_t> left = playOut(r, rc, file);
        set_speed_time(1.0f);

        // The longest silence within the sound, but for its last half second (the ring runs dry there before its
        // end is told). The counted clip has none of its own; stretched, a sample of its smallest counts may round
        // to 0.
        const auto [first, last] = soundSpan(left, 0);
        ASSERT_GE(first, 0);
        long run = 0, longest = 0;
        for (long i = first; i <= last - kRate / 2; ++i) {
            run = left[i] == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        const double silent = static_cast<double>(longest) / kRate;
        if (pictureKeeps)
            EXPECT_LT(silent, 0.002) << "the device held " << held << " s";
        else // the processor joins the silence into what is about it: half of it or so is heard
            EXPECT_GT(silent, held * 0.3 - 0.002);
    }
}

// A file through the whole audio side: demux and audio decode threads fill the PCM ring, the renderer plays it.
TEST(AudioRenderer, FileThroughTheCoreAtTempo) {
    QTemporaryDir dir;
    std::string file = dir.filePath("tone.m4a").toStdString();
    // 1 s of silence, 6 s of 1 kHz, 1.5 s of silence, as AAC.
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i "
                      "'aevalsrc=if(between(t\\,1\\,7)\\,0.3*sin(2*PI*1000*t)\\,0):s=44100:d=8.5' "
                      "-c:a aac -b:a 128k '" +
                      file + "'";
    ASSERT_EQ(testsupport::runCommand(cmd), 0) << cmd;
    for (float tempo : {0.5f, 2.0f}) {
        SCOPED_TRACE(tempo);
        std::string capture = dir.filePath(QString("core-%1.raw").arg(tempo)).toStdString();
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        // The core's audio thread paces itself for real-time play, so the device pulls the media at twice real time
        // here, not faster: quick enough for a test, and no gaps from a ring that runs dry.
        setenv("SDL_DISKAUDIODELAY", tempo < 1 ? "21" : "85", 1);
        ks_decoder_ctx* ctx = ks_init_decoder(file.c_str(), nullptr, 0);
        ASSERT_NE(ctx, nullptr);
        ks_select_stream(ctx, 0, 0, 0);
        ks_prepare(ctx, 0, 1);
        set_speed_time(tempo);
        ar_renderer* r = ar_init(kRate, 2, ctx, 1);
        ASSERT_NE(r, nullptr);
        waitForFade(r);
        ar_prepare(r, 0);
        ar_play(r, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto drained = [&] {
            ks_stream_queue* ring = ctx->pcmRing.load();
            return ctx->endOfFile.load() && ctx->audioDrained.load() && ctx->pendingPcmBytes.load() == 0 && ring &&
                   ks_stream_read_available(ring) == 0;
        };
        while (!drained() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int64_t mark = r->queue->bytesPlayed();
        while (r->queue->bytesPlayed() < mark + 4 * r->bufferBytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ar_release(r);
        ks_release_decoder(ctx);
        set_speed_time(1.0f);

        std::vector<int16_t> pcm = testsupport::readPcm16(capture);
        std::vector<int16_t> left;
        for (size_t i = 0; i + 1 < pcm.size(); i += 2)
            left.push_back(pcm[i]);
        auto [first, last] = soundSpan(left, 1500);
        ASSERT_GE(first, 0);
        EXPECT_NEAR((last - first) / static_cast<double>(kRate), 6.0 / tempo, 0.02 * 6.0 / tempo);
        EXPECT_NEAR(zeroCrossingFrequency(left, first + kRate / 2, last - kRate / 2), 1000.0, 10.0);
    }
    setenv("SDL_DISKAUDIODELAY", "5", 1);
}

// A change of speed makes the queued sound again at the new tempo, out of the ring: what the core keeps ahead at
// normal speed covers the output's buffers made again at twice the speed with room to spare, so a core held off for a
// moment (a busy machine) leaves no gap in the sound. The device pulls at the real pace; the wait is counted in
// sound played, not in time.
TEST(AudioRenderer, SpeedChangeLeavesNoGapWhileTheCoreCatchesUp) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("tone.m4a").toStdString();
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=1000:sample_rate=48000:duration=12' "
        "-af volume=3 -ac 2 -c:a aac -b:a 128k '" +
        file + "'";
    ASSERT_EQ(testsupport::runCommand(cmd), 0) << cmd;
    const std::string capture = dir.filePath("change.raw").toStdString();
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "85", 1); // 4096 frames a period: about the real pace
    ks_decoder_ctx* ctx = ks_init_decoder(file.c_str(), nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    ks_select_stream(ctx, 0, 0, 0);
    ks_prepare(ctx, 0, 1);
    set_speed_time(1.0f);
    ar_renderer* r = ar_init(kRate, 2, ctx, 1);
    ASSERT_NE(r, nullptr);
    waitForFade(r);
    ar_prepare(r, 0);
    ar_play(r, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const int64_t second = static_cast<int64_t>(kRate) * 4;
    auto playFor = [&](double seconds) {
        const int64_t until = r->queue->bytesPlayed() + static_cast<int64_t>(seconds * second);
        while (r->queue->bytesPlayed() < until && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    playFor(2.0);  // the core has long filled the ring as far ahead as it keeps it
    ks_pause(ctx); // the core's threads held off, as a busy machine may
    set_speed_time(2.0f);
    ar_flush(r);
    playFor(0.5); // two buffers' time at the new speed: the output takes a second of media from the ring meanwhile
    ks_resume(ctx);
    playFor(1.0);
    ar_release(r);
    ks_release_decoder(ctx);
    set_speed_time(1.0f);
    setenv("SDL_DISKAUDIODELAY", "5", 1);

    const std::vector<int16_t> pcm = testsupport::readPcm16(capture);
    std::vector<int16_t> left;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        left.push_back(pcm[i]);
    const auto [first, last] = soundSpan(left, 1500);
    ASSERT_GE(first, 0);
    EXPECT_GT(last - first, 3 * kRate); // the tone up to the end of the capture
    // The longest run of near silence inside the tone: a few samples about each zero crossing, never a buffer.
    long run = 0, longest = 0;
    for (long i = first; i <= last; ++i) {
        run = std::abs(left[i]) < 200 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, kRate / 200) << "a gap of " << longest * 1000.0 / kRate << " ms";
}

// The sound plays to its last sample at every tempo: at the end of the stream the frames still inside the tempo
// processor are flushed out, and the output lasts media / tempo. The renderer's fill is driven directly, as fast as
// the core decodes, so a few seconds of tone suffice.
TEST(AudioRenderer, EndOfStreamPlaysOutTheLastSample) {
    QTemporaryDir dir;
    const double media = 3.0;
    // A tone up to the very last sample (no trailing silence to hide a cut), in a lossless format of exact length.
    const std::string file = testsupport::makeMedia(
        dir.path().toStdString(), "tone.flac", "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=3 -ac 2");
    ASSERT_FALSE(file.empty());
    InitAudioTempo(kRate, 2);
    for (float tempo : {0.5f, 1.0f, 2.0f}) {
        SCOPED_TRACE(tempo);
        ks_decoder_ctx* ctx = ks_init_decoder(file.c_str(), nullptr, 1);
        ASSERT_NE(ctx, nullptr);
        ks_select_stream(ctx, -1, 0, -1);
        set_speed_time(tempo);
        AudioClearBuffer();
        ks_prepare(ctx, 0, 1);
        std::vector<int16_t> played;
        std::vector<uint8_t> buf(48000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (ar_fill_buffer(ctx, buf.data(), static_cast<int>(buf.size()), 1) > 0) {
                // Only buffers with sound: silence from a ring that this unpaced pull drained is not the stream's.
                const auto* s = reinterpret_cast<const int16_t*>(buf.data());
                for (size_t i = 0; i < buf.size() / 2; i += 2)
                    played.push_back(s[i]);
                continue;
            }
            if (ks_audio_reached_end(ctx) || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ks_release_decoder(ctx);
        auto [first, last] = soundSpan(played, 1000);
        ASSERT_GE(first, 0);
        EXPECT_LT(first, kRate / 100);
        EXPECT_NEAR((last + 1) / static_cast<double>(kRate), media / tempo, 0.02);
    }
    set_speed_time(1.0f);
    AudioClearBuffer();
}

// A click stretched with the sound comes out where the processor's own time says its media time is: at half and
// double speed each click of a click-over-noise track is found within 8 ms of its place, and hardly any is lost.
TEST(AudioRenderer, StretchedClicksStayInPlace) {
    constexpr int channels = 2, seconds = 30, block = 1024;
    std::vector<int16_t> in(static_cast<size_t>(kRate) * seconds * channels);
    uint32_t seed = 1;
    for (int i = 0; i < kRate * seconds; ++i) {
        seed = seed * 1664525u + 1013904223u;
        double v = ((seed >> 8) / 16777216.0 - 0.5) * 0.1; // noise at -26 dBFS
        const double t = static_cast<double>(i) / kRate;
        if (t > 0.5 && std::fmod(t, 1.0) < 0.01) v += 0.8 * std::sin(2 * M_PI * 1000 * t);
        for (int c = 0; c < channels; ++c)
            in[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v * 32767);
    }
    for (float tempo : {0.5f, 2.0f}) {
        SCOPED_TRACE(tempo);
        InitAudioTempo(kRate, channels);
        SetTempo(tempo);
        std::vector<double> times; // media time of each output frame (left channel)
        std::vector<int16_t> out, buffer(block * channels);
        for (int i = 0; i + block <= kRate * seconds; i += block) {
            AudioPutProcessing(&in[static_cast<size_t>(i) * channels], block * channels * 2,
                               static_cast<double>(i) / kRate);
            for (;;) {
                const double t0 = AudioNextOutputTime();
                const int got = AudioGetProceed(buffer.data(), block * channels * 2);
                if (got <= 0) break;
                for (int k = 0; k < got / 2 / channels; ++k) {
                    times.push_back(t0 + static_cast<double>(k) * tempo / kRate);
                    out.push_back(buffer[static_cast<size_t>(k) * channels]);
                }
            }
        }
        int found = 0;
        double worst = 0;
        long quiet = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (std::abs(out[i]) > 0.4 * 32767) {
                if (quiet > kRate / 4) {
                    ++found;
                    // Output seconds between where the click is heard and where its media time falls.
                    worst = std::max(worst, std::fabs(times[i] - std::round(times[i])) / tempo);
                }
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        EXPECT_GE(found, 26); // of 29 (the last second may still sit in the processor)
        EXPECT_LT(worst, 0.008);
    }
    ReleaseAudioTempo();
}
