#include "engine/audio_tempo.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// Built with float samples (Debian's libsoundtouch), so 16-bit PCM is converted on the way in and out. At tempo 1 the
// sound goes round the processor through a plain FIFO: the same frames come out as went in, at no cost.
struct TempoState {
    soundtouch::SoundTouch processor;
    soundtouch::SoundTouch* active = nullptr; // set by InitAudioTempo
    float lastTempo = 1.0f;
    int channels = 2;
    int rate = 48000;
    std::vector<float> scratch;
    std::vector<int16_t> fifo; // tempo 1: the frames put and not yet taken, from `fifoHead` on
    size_t fifoHead = 0;
    bool bypass() const { return lastTempo == 1.0f; }
    int readyFrames() {
        if (bypass()) return static_cast<int>((fifo.size() - fifoHead) / static_cast<size_t>(channels));
        return static_cast<int>(active->numSamples());
    }
    void clearAll() {
        active->flush();
        active->clear();
        fifo.clear();
        fifoHead = 0;
    }
    // After the end of the stream was flushed out: the processor's last frames are handed out in whole buffers, the
    // last one padded with silence. `flushed` keeps a second flush from pushing more silence through.
    bool tail = false;
    bool flushed = false;
    // Since the last clear: frames put and frames taken, and the media times the input came with (runs of frames
    // that follow each other in time).
    int64_t framesIn = 0, framesOut = 0;
    struct Run {
        int64_t first; // index of its first input frame
        double time;   // media time of that frame
    };
    std::deque<Run> runs;
    void restart() {
        framesIn = framesOut = 0;
        runs.clear();
    }
};

// How far (seconds of output) the stretched sound lies from where its input would put it: the processor joins
// pieces of its input found by similarity, so a sound comes out up to a piece early when slowed and a little late when
// sped up. Measured with clicks over noise for the piece lengths set below at these tempos; 0 at tempo 1, where output
// and input match sample for sample.
double outputShift(double tempo) {
    static const double table[][2] = {{0.5, -0.0218}, {0.75, -0.0086}, {1.0, 0.0},
                                      {1.25, 0.0031}, {1.5, 0.0040},   {2.0, 0.0052}};
    constexpr int n = sizeof table / sizeof table[0];
    if (tempo <= table[0][0]) return table[0][1];
    for (int i = 1; i < n; ++i)
        if (tempo <= table[i][0]) {
            const double f = (tempo - table[i - 1][0]) / (table[i][0] - table[i - 1][0]);
            return table[i - 1][1] + f * (table[i][1] - table[i - 1][1]);
        }
    return table[n - 1][1];
}

std::mutex g_tempoLock; // guards the processor and its scratch

TempoState& tempo() {
    static TempoState state; // constructed on first use, destroyed at exit
    return state;
}

float* scratchFor(TempoState& t, size_t samples) {
    if (t.scratch.size() < samples) t.scratch.resize(samples);
    return t.scratch.data();
}

} // namespace

void InitAudioTempo(int rate, int channels) {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    t.rate = rate > 0 ? rate : 48000;
    t.channels = channels > 0 ? channels : 2;
    t.processor.setSampleRate(static_cast<unsigned>(t.rate));
    t.processor.setChannels(static_cast<unsigned>(t.channels));
    t.processor.setSetting(SETTING_USE_AA_FILTER, 0);
    t.processor.setSetting(SETTING_USE_QUICKSEEK, 1);
    // Short pieces (20 ms, searched within 10 ms, 8 ms cross-fades) at every tempo. The processor's own choice grows
    // them to 90 ms when slowing down, and a sound then comes out anywhere within a piece of where its picture is
    // shown (a spread of 11 ms at half speed); at double speed its longer search skips a short sound now and then.
    t.processor.setSetting(SETTING_SEQUENCE_MS, 20);
    t.processor.setSetting(SETTING_SEEKWINDOW_MS, 10);
    t.processor.setSetting(SETTING_OVERLAP_MS, 8);
    t.processor.setTempo(1.0);
    t.lastTempo = 1.0f;
    // No allocation on the audio path afterwards.
    scratchFor(t, 48000 * static_cast<size_t>(t.channels));
    t.fifo.clear();
    t.fifo.reserve(static_cast<size_t>(t.rate) * static_cast<size_t>(t.channels));
    t.fifoHead = 0;
    t.active = &t.processor;
}

void SetTempo(float value) {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    if (!t.active || value == t.lastTempo || !(value > 0)) return;
    t.clearAll();
    t.active->setTempo(value);
    t.lastTempo = value;
    t.tail = t.flushed = false;
    t.restart();
}

void AudioPutProcessing(const void* data, int bytes, double time) {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    if (!t.active || bytes <= 0) return;
    int frames = bytes / 2 / t.channels;
    if (!std::isnan(time)) {
        // A new run unless the time follows on from the last one.
        const bool follows =
            !t.runs.empty() &&
            std::fabs(t.runs.back().time + static_cast<double>(t.framesIn - t.runs.back().first) / t.rate - time) <
                0.5 / t.rate + 1e-6;
        if (!follows) t.runs.push_back({t.framesIn, time});
        while (t.runs.size() > 64)
            t.runs.pop_front();
    }
    t.framesIn += frames;
    size_t samples = static_cast<size_t>(frames) * t.channels;
    const auto* s = static_cast<const int16_t*>(data);
    t.tail = t.flushed = false;
    if (t.bypass()) {
        if (t.fifoHead > 0 && t.fifo.size() + samples > t.fifo.capacity()) {
            t.fifo.erase(t.fifo.begin(), t.fifo.begin() + static_cast<std::ptrdiff_t>(t.fifoHead));
            t.fifoHead = 0;
        }
        t.fifo.insert(t.fifo.end(), s, s + samples);
        return;
    }
    float* f = scratchFor(t, samples);
    for (size_t i = 0; i < samples; ++i)
        f[i] = s[i] * (1.0f / 32768.0f);
    t.active->putSamples(f, static_cast<unsigned>(frames));
}

int AudioGetProceed(void* data, int bytes) {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    if (!t.active || bytes <= 0) return 0;
    int frames = bytes / 2 / t.channels;
    const int ready = t.readyFrames();
    if (ready <= frames && !(t.tail && ready > 0)) return 0;
    size_t samples = static_cast<size_t>(frames) * t.channels;
    auto* out = static_cast<int16_t*>(data);
    unsigned got;
    if (t.bypass()) {
        got = static_cast<unsigned>(std::min(ready, frames));
        const size_t n = static_cast<size_t>(got) * t.channels;
        std::copy_n(t.fifo.begin() + static_cast<std::ptrdiff_t>(t.fifoHead), n, out);
        t.fifoHead += n;
        if (t.fifoHead == t.fifo.size()) {
            t.fifo.clear();
            t.fifoHead = 0;
        }
    } else {
        float* f = scratchFor(t, samples);
        got = t.active->receiveSamples(f, static_cast<unsigned>(frames));
        const size_t n = static_cast<size_t>(got) * t.channels;
        for (size_t i = 0; i < n; ++i) {
            float v = f[i] * 32768.0f;
            v += v >= 0 ? 0.5f : -0.5f; // round to nearest
            out[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
    t.framesOut += got;
    size_t n = static_cast<size_t>(got) * t.channels;
    if (t.tail) {
        // The last frames of the stream: the rest of the buffer is silence.
        std::fill(out + n, out + samples, int16_t(0));
        if (t.readyFrames() == 0) t.tail = false;
        return frames * t.channels * 2;
    }
    return static_cast<int>(got) * t.channels * 2;
}

void AudioFlushTail() {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    if (!t.active || t.flushed) return;
    // SoundTouch pads its input with silence until every frame it still owes has come out, and trims the output to
    // exactly the length the stream should have at this tempo. The FIFO owes nothing.
    if (!t.bypass()) t.active->flush();
    t.flushed = true;
    t.tail = t.readyFrames() > 0;
}

int AQFilledBufferSize() {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    if (!t.active) return 0;
    const int ready = t.readyFrames() * 2;
    // In the tail every frame left makes a buffer: report it as full.
    if (t.tail && ready > 0) return std::numeric_limits<int>::max();
    return ready;
}

void AudioClearBuffer() {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    if (!t.active) return;
    t.clearAll();
    t.tail = t.flushed = false;
    t.restart();
}

double AudioNextOutputTime() {
    std::lock_guard<std::mutex> guard(g_tempoLock);
    TempoState& t = tempo();
    if (!t.active || t.runs.empty()) return NAN;
    // The input frame the next output frame stands for.
    const double in = (static_cast<double>(t.framesOut) - outputShift(t.lastTempo) * t.rate) * t.lastTempo;
    const TempoState::Run* run = &t.runs.front();
    for (const auto& r : t.runs)
        if (r.first <= in) run = &r;
    return run->time + (in - run->first) / t.rate;
}

void ReleaseAudioTempo() {
    AudioClearBuffer();
}
