#pragma once
// Audio renderer, playback clock and tempo.
//
// The renderer plays the PCM ring of a ks_decoder_ctx through a platform::AudioQueue of three 0.25 s buffers. Its
// buffer callback (on the queue's audio thread) pulls from the ring through the tempo processor, applies the volume
// boost and measures how far the audio leads the master clock. The master clock is wall time scaled by the playback
// speed plus a small correction (boost) that the playback object steers from the measured lead.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct ks_decoder_ctx;
namespace platform {
class AudioQueue;
struct AudioQueueBuffer;
} // namespace platform

struct ar_renderer {
    std::unique_ptr<platform::AudioQueue> queue;
    platform::AudioQueueBuffer* buffers[3] = {nullptr, nullptr, nullptr};
    int channels = 2;
    int sampleRate = 48000;
    int bufferBytes = 0;
    ks_decoder_ctx* decoder = nullptr;
    // 1 in music mode (and while playing in the background): no drift correction.
    std::atomic<int> music{0};
    // Last measured audio lead in seconds; 100000 asks the next callback to store its measurement.
    std::atomic<float> driftSample{0};
    // The lead the next fill moves the sound to, skipping or holding it back (NAN: none asked). The system player's
    // picture cannot be moved without a stall (each rate change of its pipeline is a flushing seek), so its sound
    // goes to the picture instead.
    std::atomic<float> anchorLead{NAN};
    // The move to anchorLead may only hold the sound back, never skip it: at the start nothing of it has been heard.
    std::atomic<bool> anchorHoldsOnly{false};
    // ... but sound before this media time of the ring (NAN: none) may be skipped all the same.
    std::atomic<double> anchorSkipTo{NAN};
    std::atomic<int> playing{0};
    std::atomic<int> primed{0};
    // Set while the system player's picture stands still in the seek its pipeline makes for a rate change: the fills
    // give silence and leave the ring alone, so that the sound starts again with the picture (see ar_flush).
    std::atomic<int> waitForPicture{0};
    // A picture that keeps its old speed until the sound handed to the device at a change of the speed has been
    // heard: until the steady-clock time `pictureSpeedUntil` it runs at `pictureSpeedBefore` (see ar_flush).
    std::atomic<double> pictureSpeedUntil{0};
    std::atomic<float> pictureSpeedBefore{0};

    // What the fills took from the ring lately, as it came: a flush makes the sound that was dropped from the queue
    // again from here. `historyStart`..`historyEnd` count bytes ever kept; `historyEndTime` is the media time of the
    // byte at `historyEnd`; `historyRuns` holds where each run of sound that follows on in time starts (byte, media
    // time), oldest first: a skip forward starts a run, and the sound before it can still be made again. `replayAt`,
    // when not -1, is the next byte to be fed again before the ring. Guarded by historyLock.
    std::mutex historyLock;
    std::vector<uint8_t> history;
    int64_t historyStart = 0, historyEnd = 0, replayAt = -1;
    double historyEndTime = 0;
    std::deque<std::pair<int64_t, double>> historyRuns;

    // What the enqueued buffers hold: where each starts in the queue's stream, its media time (NAN: silence) and the
    // tempo it was made at. Written as buffers are enqueued, read by ar_audio_time.
    struct Span {
        int64_t position;
        int bytes;
        double time;
        float tempo;
    };
    std::mutex spanLock; // guards spans
    std::deque<Span> spans;

    // The start-up volume fade; stopped and joined by ar_release.
    std::thread fade;
    std::mutex fadeLock; // guards fadeStop
    std::condition_variable fadeWake;
    bool fadeStop = false;
};

constexpr float kDriftSampleRequest = 100000.0f;

// ---- renderer ----
ar_renderer* ar_init(int sampleRate, int channels, ks_decoder_ctx* ctx, int music);
// Fills one buffer of `bytes` from the context's PCM ring; returns bytes (sound) or 0 (silence written). `time`, when
// given, receives the media time of the buffer's first frame (NAN for silence).
int ar_fill_buffer(ks_decoder_ctx* ctx, uint8_t* data, int bytes, int noCorrection, double* time = nullptr);
void ar_prepare(ar_renderer* r, int silence);
void ar_play(ar_renderer* r, float time);
// Calls `taken` once, on the audio thread, when the device next takes the renderer's sound while it plays: the sound
// device may first ask for it well after it is started. An empty function cancels one not made yet.
void ar_when_taking(ar_renderer* r, std::function<void()> taken);
void ar_pause(ar_renderer* r);
void ar_reset(ar_renderer* r);
// Drops the sound queued and not yet handed to the device (made at the tempo of its time) and makes it again at the
// current tempo from where the handed sound ends, so that a new speed is heard after the device's own delay, not after
// the queue's three buffers; nothing is lost or played twice. A lead in anchorLead is applied to the new sound.
// `pictureSpeed`, when given, is the speed the picture keeps until the sound already handed to the device has been
// heard, the sound made again being timed against it. Returns the steady-clock time that sound ends being heard (NAN
// when not known).
double ar_flush(ar_renderer* r, float pictureSpeed = NAN);
void ar_release(ar_renderer* r);
// The media time of the sound the device plays at the steady-clock time `at` (seconds): the audio clock, below 0 for
// the first moments of a file whose sound the audio delay moves before its start. NAN while it is not known (not
// playing, nothing played since the start, or silence playing).
double ar_audio_time(ar_renderer* r, double at);
// The process-wide renderer, or NULL.
ar_renderer* ar_current();

// GlobalValue.audioBoost and GlobalValue.airPlayMute, which the renderer reads on every fill (0 or 1: no boost).
void ar_set_audio_boost(int boost);
int ar_audio_boost();
void ar_set_airplay_mute(int mute);

// ---- playback clock ----
double get_elasped_scaled_time();
void set_base_time_elasped(double t);
void set_speed_time(float s);
void set_boost_time(float b);
float get_speed_scale();
