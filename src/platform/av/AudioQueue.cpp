#include "platform/av/AudioQueue.h"

#include "platform/av/AudioRoute.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <utility>

namespace platform {

namespace {

std::mutex g_sdlLock; // guards bringing SDL's audio subsystem up

std::mutex g_monitorLock; // guards g_monitor
AudioQueue::PlaybackMonitor g_monitor;

double steadySeconds() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1e9;
}

// Brings up SDL audio once for the process: the default driver, else the "dummy" driver.
bool ensureAudioSubsystem(bool forceDummy) {
    std::lock_guard<std::mutex> guard(g_sdlLock);
    static bool up = false;
    static bool dummy = false;
    if (up && (!forceDummy || dummy)) return true;
    // SDL would otherwise turn SIGINT and SIGTERM into quit events nobody reads, and the process would no longer end
    // on them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (up) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        up = false;
    }
    if (!forceDummy && SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        up = true;
        return true;
    }
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE); // over SDL_AUDIODRIVER too
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    up = true;
    dummy = true;
    return true;
}

// Queues being disposed of in the background. Left to the process's end on purpose: a close may still run then.
struct Closing {
    std::mutex lock;
    std::condition_variable done;
    int count = 0;
};
Closing& closing() {
    static auto* c = new Closing;
    return *c;
}

// The dummy and disk drivers have one device: a new one opens once the last is closed. A close that never ends
// (a stuck driver) holds an open no longer than this.
constexpr auto kCloseWaitBound = std::chrono::seconds(3);

void waitForBackgroundCloses() {
    const char* driver = SDL_GetCurrentAudioDriver();
    if (!driver || (std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "disk") != 0)) return;
    Closing& c = closing();
    std::unique_lock<std::mutex> guard(c.lock);
    c.done.wait_for(guard, kCloseWaitBound, [&c] { return c.count == 0; });
}

} // namespace

AudioQueue::AudioQueue(int rate, int channels, OutputCallback cb)
    : m_rate(rate), m_channels(channels), m_callback(std::move(cb)) {}

std::unique_ptr<AudioQueue> AudioQueue::createOutput(int sampleRate, int channels, OutputCallback callback) {
    if (sampleRate <= 0 || channels <= 0 || channels > 8) return nullptr;
    std::unique_ptr<AudioQueue> q(new AudioQueue(sampleRate, channels, std::move(callback)));
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureAudioSubsystem(attempt == 1)) continue;
        if (q->openDevice()) {
            q->m_valid = true;
            // The disk driver writes its file anew at every open: a capture must keep the one device.
            q->m_keepOpen = std::strcmp(q->driverName(), "disk") == 0;
            // A sound server holds what it was given for a while before it is heard, and says for how long.
            if (std::strcmp(q->driverName(), "pulseaudio") == 0 || std::strcmp(q->driverName(), "pipewire") == 0)
                q->m_latencyThread = std::thread([raw = q.get()] { raw->latencyLoop(); });
            return q;
        }
        // A real driver with no usable device: fall back to the dummy driver, which keeps the real rate.
        if (SDL_GetCurrentAudioDriver() && std::strcmp(SDL_GetCurrentAudioDriver(), "dummy") == 0) break;
    }
    return nullptr;
}

bool AudioQueue::openDevice() {
    if (m_device) return true;
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = m_rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(m_channels);
    want.samples = 4096;
    want.callback = &AudioQueue::sdlCallback;
    want.userdata = this;
    SDL_AudioSpec have;
    waitForBackgroundCloses();
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_device) m_periodFrames = have.samples;
    return m_device != 0;
}

void AudioQueue::closeDevice() {
    if (!m_device) return;
    SDL_CloseAudioDevice(m_device); // waits for the audio thread
    m_device = 0;
}

AudioQueue::~AudioQueue() {
    {
        std::lock_guard<std::mutex> guard(m_latencyLock);
        m_latencyStop = true;
    }
    m_latencyWake.notify_all();
    if (m_latencyThread.joinable()) m_latencyThread.join();
    {
        std::lock_guard<std::mutex> guard(m_deviceLock);
        m_closerStop = true;
    }
    m_closerWake.notify_all();
    if (m_closer.joinable()) m_closer.join();
    closeDevice();
}

void AudioQueue::disposeInBackground(std::unique_ptr<AudioQueue> queue) {
    if (!queue) return;
    {
        // The device's lock is held by the audio thread while it fills a period: once it is ours, no fill runs, and
        // every later one sees the flag.
        std::lock_guard<std::mutex> device(queue->m_deviceLock);
        if (queue->m_device) SDL_LockAudioDevice(queue->m_device);
        queue->m_detached = true;
        if (queue->m_device) SDL_UnlockAudioDevice(queue->m_device);
    }
    Closing& c = closing();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        ++c.count;
    }
    std::thread([q = std::move(queue)]() mutable {
        q.reset();
        Closing& c = closing();
        std::lock_guard<std::mutex> guard(c.lock);
        --c.count;
        c.done.notify_all();
    }).detach();
}

namespace {
// A pause as short as a seek's or a user's quick one keeps the device: opened again, a sound server can take a second
// and more before it asks for sound at the usual pace, and the picture waits for the sound meanwhile. A longer pause
// closes it, so that no audio thread wakes while nothing plays.
constexpr double kPausedCloseSeconds = 5.0;
} // namespace

void AudioQueue::closeWhenIdle() {
    // Called with m_deviceLock held.
    m_closeAt = steadySeconds() + kPausedCloseSeconds;
    if (!m_closer.joinable()) m_closer = std::thread([this] { closerLoop(); });
    m_closerWake.notify_all();
}

void AudioQueue::closerLoop() {
    std::unique_lock<std::mutex> guard(m_deviceLock);
    while (!m_closerStop) {
        if (m_closeAt < 0) {
            m_closerWake.wait(guard);
            continue;
        }
        const double wait = m_closeAt - steadySeconds();
        if (wait > 0) {
            m_closerWake.wait_for(guard, std::chrono::duration<double>(wait));
            continue;
        }
        m_closeAt = -1;
        if (!m_running) closeDevice();
    }
}

const char* AudioQueue::driverName() const {
    const char* name = SDL_GetCurrentAudioDriver();
    return name ? name : "";
}

AudioQueueBuffer* AudioQueue::allocateBuffer(int bytes) {
    if (bytes <= 0) return nullptr;
    auto buffer = std::make_unique<AudioQueueBuffer>();
    buffer->data.assign(static_cast<size_t>(bytes), 0);
    buffer->owner = this;
    AudioQueueBuffer* raw = buffer.get();
    std::lock_guard<std::mutex> guard(m_lock);
    m_buffers.push_back(std::move(buffer));
    return raw;
}

bool AudioQueue::enqueueBuffer(AudioQueueBuffer* buffer) {
    if (!buffer || buffer->owner != this || !m_valid) return false;
    buffer->dataSize = std::clamp(buffer->dataSize, 0, static_cast<int>(buffer->data.size()));
    std::lock_guard<std::mutex> guard(m_lock);
    buffer->streamPosition = m_enqueuedEnd;
    m_enqueuedEnd += buffer->dataSize;
    m_queue.push_back(buffer);
    return true;
}

bool AudioQueue::start() {
    if (!m_valid) return false;
    m_stopWhenDrained = false;
    std::lock_guard<std::mutex> device(m_deviceLock);
    m_closeAt = -1;
    if (!openDevice()) return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_handedAt = -1;
        m_startPosition = -1;
    }
    m_running = true;
    SDL_PauseAudioDevice(m_device, 0);
    wakeLatencyLoop();
    return true;
}

void AudioQueue::whenTaking(std::function<void()> taken) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_whenTaking = std::move(taken);
}

void AudioQueue::wakeLatencyLoop() {
    // Taking the lock orders the change of m_running before the loop's test of it: the wake-up cannot fall between.
    { std::lock_guard<std::mutex> guard(m_latencyLock); }
    m_latencyWake.notify_all();
}

// A paused device still runs its audio thread, which wakes every period to play silence: once the pause has lasted
// a few seconds the device is closed, and opened again on start. The queued buffers stay.
void AudioQueue::pause() {
    std::lock_guard<std::mutex> device(m_deviceLock);
    if (!m_device) return;
    SDL_PauseAudioDevice(m_device, 1);
    m_running = false;
    wakeLatencyLoop();
    if (!m_keepOpen) closeWhenIdle();
}

void AudioQueue::stop(bool immediate) {
    if (!isDeviceOpen()) return;
    if (!immediate) {
        m_stopWhenDrained = true;
        return;
    }
    pause();
    reset();
}

void AudioQueue::reset() {
    if (!m_valid) return;
    // Holding the device lock keeps the audio thread out of fill() while the queue is emptied.
    std::lock_guard<std::mutex> device(m_deviceLock);
    if (m_device) SDL_LockAudioDevice(m_device);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.clear();
        m_offset = 0;
        m_enqueuedEnd = m_bytesPlayed.load();
        m_handedAt = -1;
    }
    if (m_device) SDL_UnlockAudioDevice(m_device);
}

void AudioQueue::flush(const std::function<void(int64_t position)>& prepare) {
    if (!m_valid) return;
    // As in reset: the audio thread stays out of fill() until the dropped buffers are queued again.
    std::lock_guard<std::mutex> device(m_deviceLock);
    if (m_device) SDL_LockAudioDevice(m_device);
    std::vector<AudioQueueBuffer*> dropped;
    int64_t position;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        dropped.assign(m_queue.begin(), m_queue.end());
        m_queue.clear();
        m_offset = 0;
        m_enqueuedEnd = m_bytesPlayed.load();
        position = m_enqueuedEnd;
    }
    if (prepare) prepare(position);
    if (m_callback && !m_stopWhenDrained)
        for (AudioQueueBuffer* buffer : dropped)
            m_callback(*this, buffer);
    if (m_device) SDL_UnlockAudioDevice(m_device);
}

namespace {
std::atomic<float> g_systemVolume{1.0f};
}

void AudioQueue::setSystemVolume(float volume) {
    g_systemVolume = std::clamp(volume, 0.0f, 1.0f);
}

float AudioQueue::systemVolume() {
    return g_systemVolume.load();
}

void AudioQueue::setVolume(float volume) {
    m_volume = std::clamp(volume, 0.0f, 1.0f);
}

int AudioQueue::queuedBufferCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_queue.size());
}

void AudioQueue::setPlaybackMonitor(PlaybackMonitor monitor) {
    std::lock_guard<std::mutex> guard(g_monitorLock);
    g_monitor = std::move(monitor);
}

void AudioQueue::sdlCallback(void* user, uint8_t* stream, int len) {
    static_cast<AudioQueue*>(user)->fill(stream, len);
}

bool AudioQueue::playbackPosition(double at, int64_t* position) const {
    const double latency = m_outputLatency.load();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_handedAt < 0) return false;
    const double bytesPerSecond = static_cast<double>(m_rate) * m_channels * 2;
    const double played = std::min((at - m_handedAt - latency) * bytesPerSecond, static_cast<double>(m_handedBytes));
    const int64_t heard = m_handedPosition + static_cast<int64_t>(std::floor(played / 2 / m_channels)) * 2 * m_channels;
    if (heard < m_startPosition) return false; // what this start handed over is not heard yet
    *position = heard;
    return true;
}

double AudioQueue::queuedSeconds(double at) const {
    const double latency = m_outputLatency.load();
    std::lock_guard<std::mutex> guard(m_lock);
    const double bytesPerSecond = static_cast<double>(m_rate) * m_channels * 2;
    // Nothing handed over since the start: all of it waits, and then the device's delay.
    if (m_handedAt < 0) return (m_enqueuedEnd - m_bytesPlayed.load()) / bytesPerSecond + latency;
    const double played = std::min((at - m_handedAt - latency) * bytesPerSecond, static_cast<double>(m_handedBytes));
    return std::max(0.0, (m_enqueuedEnd - m_handedPosition - played) / bytesPerSecond);
}

void AudioQueue::latencyLoop() {
    pthread_setname_np(pthread_self(), "AudioLatency");
    std::vector<double> recent; // the last reports, oldest first
    std::unique_lock<std::mutex> guard(m_latencyLock);
    while (!m_latencyStop) {
        // While the queue does not run there is nothing to ask: sleep until it starts (or goes), so that a paused
        // player's process does not wake a few times a second for this.
        m_latencyWake.wait(guard, [this] { return m_latencyStop || m_running.load(); });
        if (m_latencyStop) break;
        m_latencyWake.wait_for(guard, std::chrono::milliseconds(200), [this] { return m_latencyStop || !m_running; });
        if (m_latencyStop || !m_running) continue;
        guard.unlock();
        auto handed = [this] {
            std::lock_guard<std::mutex> g(m_lock);
            return std::make_pair(m_handedAt, m_handedBytes);
        };
        const auto before = handed();
        const double asked = steadySeconds();
        double server = 0;
        const bool known = AudioSession::shared().ownPlaybackLatency(&server);
        // The server's figure stands for a moment between the question and the answer.
        const double at = (asked + steadySeconds()) / 2;
        const auto after = handed();
        guard.lock();
        // The server's figure is the wait of the last byte handed over: valid only if no period came meanwhile.
        if (!known || before != after || before.first < 0) continue;
        const double bytesPerSecond = static_cast<double>(m_rate) * m_channels * 2;
        const double latency = at + server - before.second / bytesPerSecond - before.first;
        // A sink takes what it plays in blocks, so the figure saws up and down by up to a block: the mean of the
        // last few seconds of reports, once there are a few.
        recent.push_back(std::clamp(latency, 0.0, 2.0));
        if (recent.size() > 16) recent.erase(recent.begin());
        if (recent.size() >= 5) {
            double sum = 0;
            for (double v : recent)
                sum += v;
            m_outputLatency = sum / recent.size();
        }
        if (std::getenv("KESTREL_AUDIO_DEBUG"))
            std::fprintf(stderr, "audio: server %.1f ms, output latency %.1f ms (mean %.1f)\n", server * 1000,
                         latency * 1000, m_outputLatency.load() * 1000);
    }
}

void AudioQueue::fill(uint8_t* stream, int len) {
    if (m_detached) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    const double handedAt = steadySeconds();
    const int64_t handedPosition = m_bytesPlayed.load();
    int done = 0;
    int idle = 0; // buffers returned without any audio, so an empty buffer enqueued over and over cannot spin here
    while (done < len && idle < 8) {
        AudioQueueBuffer* finished = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_queue.empty()) break;
            AudioQueueBuffer* buffer = m_queue.front();
            int n = std::min(buffer->dataSize - m_offset, len - done);
            if (n > 0) {
                std::memcpy(stream + done, buffer->data.data() + m_offset, static_cast<size_t>(n));
                m_offset += n;
                done += n;
                idle = 0;
            } else {
                ++idle;
            }
            if (m_offset >= buffer->dataSize) {
                m_queue.pop_front();
                m_offset = 0;
                finished = buffer;
            }
        }
        if (finished && m_callback && !m_stopWhenDrained) m_callback(*this, finished);
    }
    if (done < len) std::memset(stream + done, 0, static_cast<size_t>(len - done));
    float gain = m_volume.load() * systemVolume();
    if (gain < 1.0f) {
        auto* samples = reinterpret_cast<int16_t*>(stream);
        for (int i = 0; i < done / 2; ++i)
            samples[i] = static_cast<int16_t>(samples[i] * gain);
    }
    m_bytesPlayed += done;
    std::function<void()> taken;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_startPosition < 0 || m_handedAt < 0) m_startPosition = handedPosition;
        m_handedPosition = handedPosition;
        m_handedBytes = done;
        m_handedAt = handedAt;
        taken = std::exchange(m_whenTaking, nullptr);
    }
    if (taken) taken();
    {
        std::lock_guard<std::mutex> guard(g_monitorLock);
        if (g_monitor) g_monitor(stream, len, handedAt);
    }
    if (m_stopWhenDrained && done < len) {
        bool empty;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            empty = m_queue.empty();
        }
        if (empty) {
            SDL_PauseAudioDevice(m_device, 1); // the device lock is recursive and already ours here
            m_running = false;
            m_stopWhenDrained = false;
        }
    }
}

} // namespace platform
