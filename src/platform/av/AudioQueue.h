#pragma once
// An LPCM output queue with buffer callbacks, over SDL2 audio.
//
// The owner allocates a few buffers, fills them and enqueues them. SDL's audio thread plays the queued buffers in
// order; each time one has been played completely it is handed back to the owner's callback (on that same audio
// thread), which normally refills it and enqueues it again. With no sound device the queue falls back to SDL's
// "dummy" driver, which still pulls at the real rate, so a clock driven by the callbacks keeps running. The dummy and
// "disk" drivers have one device only: there, one queue can be open at a time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class AudioQueue;

struct AudioQueueBuffer {
    std::vector<uint8_t> data; // capacity = data.size()
    int dataSize = 0;          // bytes of valid audio in data
    AudioQueue* owner = nullptr;
    // Where the buffer starts in the stream of bytes the queue plays (set by enqueueBuffer).
    int64_t streamPosition = 0;
};

class AudioQueue {
public:
    // Called on the audio thread with a buffer that has finished playing. It may enqueue the buffer again.
    using OutputCallback = std::function<void(AudioQueue&, AudioQueueBuffer*)>;

    // Packed signed 16-bit interleaved PCM. Returns null when no output (not even the dummy driver) can be opened.
    static std::unique_ptr<AudioQueue> createOutput(int sampleRate, int channels, OutputCallback callback);
    ~AudioQueue(); // disposes immediately: waits for the audio thread to end (a few periods)
    // Disposes of the queue on a thread of its own: the callback is never called again once this returns, so what it
    // touches may go at once. A queue opened later on a driver of one device (dummy, disk) waits for the close.
    static void disposeInBackground(std::unique_ptr<AudioQueue> queue);

    AudioQueueBuffer* allocateBuffer(int bytes);
    // Appends a buffer to the play queue; false when it belongs to another queue or the queue is disposed.
    bool enqueueBuffer(AudioQueueBuffer* buffer);

    bool start();
    void pause();
    // Calls `taken` once, on the audio thread, when the device next takes a period from the queue while it runs (a
    // sound server may first ask a second and more after the device opens). A later call replaces one not made yet;
    // an empty function cancels it.
    void whenTaking(std::function<void()> taken);
    // Immediate: stop now and drop what is queued. Otherwise the queued buffers play out first, then the queue stops.
    void stop(bool immediate);
    // Drops every queued buffer without handing it to the callback; the queue keeps its state (running or paused).
    void reset();
    // Drops what is queued and not yet handed to the device, and has it made again: with the audio thread held off,
    // `prepare` is called with the stream position the dropped sound began at, then each dropped buffer goes to the
    // callback in its order, to be filled and enqueued anew. The period the device holds plays on, and the new sound
    // follows it without a gap. The queue keeps its state (running or paused).
    void flush(const std::function<void(int64_t position)>& prepare);
    // Our own gain, 0.0 to 1.0, applied to every sample played.
    void setVolume(float volume);
    float volume() const { return m_volume.load(); }
    // The system volume, 0.0 to 1.0: one gain for every queue of the process, on top of each queue's own.
    static void setSystemVolume(float volume);
    static float systemVolume();

    bool isRunning() const { return m_running.load(); }
    // Whether the output device is open: while the queue runs and for a few seconds after a pause (the disk driver's
    // stays open throughout).
    bool isDeviceOpen() const { return m_device != 0; }
    int sampleRate() const { return m_rate; }
    int channels() const { return m_channels; }
    // Name of the SDL driver in use ("pulseaudio", "dummy", "disk", ...).
    const char* driverName() const;
    // Bytes handed to the device since creation (tests and latency estimates).
    int64_t bytesPlayed() const { return m_bytesPlayed.load(); }
    // The stream position heard at the steady-clock time `at` (seconds): the period handed to the device last is
    // heard from outputLatency() after it was handed over, at the real rate, and no further. False until sound of
    // this start is heard.
    bool playbackPosition(double at, int64_t* position) const;
    // Seconds of sound enqueued and not yet heard at the steady-clock time `at`: what waits in the queue, in the
    // device and in the sound server.
    double queuedSeconds(double at) const;
    // Seconds from handing a period to the device until its first sample is heard, from what the sound server reports
    // of this stream (the mean of its recent reports); 0 where no server reports it (the dummy and disk drivers).
    double outputLatency() const { return m_outputLatency.load(); }
    int queuedBufferCount() const;
    // Seconds of audio the device takes per period: a sample waits on average half of it before it is heard.
    double devicePeriod() const { return m_periodFrames > 0 ? static_cast<double>(m_periodFrames) / m_rate : 0; }

    // Sees every period handed to the device, as it is handed over, with the steady-clock time in seconds (tools
    // that measure when sound is played). Process-wide; an empty function removes it.
    using PlaybackMonitor = std::function<void(const uint8_t* data, int bytes, double steadySeconds)>;
    static void setPlaybackMonitor(PlaybackMonitor monitor);

private:
    AudioQueue(int rate, int channels, OutputCallback cb);
    bool openDevice();
    void closeDevice();
    static void sdlCallback(void* user, uint8_t* stream, int len);
    void fill(uint8_t* stream, int len);

    int m_rate;
    int m_channels;
    OutputCallback m_callback;
    // Closes the device once the queue has stayed paused for kPausedCloseSeconds.
    void closeWhenIdle();
    void closerLoop();
    std::atomic<uint32_t> m_device{0}; // 0 while closed; opened and closed under m_deviceLock
    std::mutex m_deviceLock;
    std::condition_variable m_closerWake;
    double m_closeAt = -1; // steady seconds at which the paused device closes, -1 for none
    bool m_closerStop = false;
    std::thread m_closer;
    bool m_valid = false;    // an output could be opened: the queue is usable
    bool m_keepOpen = false; // never closed before the end (the disk driver)
    std::vector<std::unique_ptr<AudioQueueBuffer>> m_buffers;
    mutable std::mutex m_lock; // guards m_queue and m_offset
    std::deque<AudioQueueBuffer*> m_queue;
    int m_offset = 0;          // bytes of the front buffer already played
    int64_t m_enqueuedEnd = 0; // stream position after the last buffer enqueued
    // The period the device took last: its stream position, its bytes of queued audio and when it was handed over.
    int64_t m_handedPosition = 0;
    int m_handedBytes = 0;
    double m_handedAt = -1; // -1: none since the queue last started
    int m_periodFrames = 0;
    std::atomic<float> m_volume{1.0f};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopWhenDrained{false};
    std::atomic<bool> m_detached{false}; // set under the device's lock: the audio thread plays silence from then on
    std::atomic<int64_t> m_bytesPlayed{0};
    int64_t m_startPosition = 0;        // the stream position of the first period handed since the queue last started
    std::function<void()> m_whenTaking; // guarded by m_lock

    // Asks the sound server for the stream's latency a few times a second while the queue runs.
    // Runs only while the queue does: it sleeps untimed from a pause or stop until the next start.
    void latencyLoop();
    void wakeLatencyLoop();
    std::thread m_latencyThread;
    std::mutex m_latencyLock; // m_latencyStop
    std::condition_variable m_latencyWake;
    bool m_latencyStop = false;
    std::atomic<double> m_outputLatency{0};
};

} // namespace platform
