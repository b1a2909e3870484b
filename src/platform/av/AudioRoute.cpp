#include "platform/av/AudioRoute.h"

#include "platform/foundation/RunLoop.h"

#include <QDebug>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

bool isHeadphoneOutput(const QString& portName, int portType, const QString& formFactor, const QString& bus,
                       const QString& bluetoothProfile) {
    if (portType == PA_DEVICE_PORT_TYPE_HEADPHONES || portType == PA_DEVICE_PORT_TYPE_HEADSET) return true;
    if (portName.contains(QLatin1String("headphone"), Qt::CaseInsensitive)) return true;
    if (formFactor == QLatin1String("headphone") || formFactor == QLatin1String("headset")) return true;
    // Bluetooth counts as headphones while it plays stereo music (A2DP), not as a hands-free call.
    return bus == QLatin1String("bluetooth") && bluetoothProfile.contains(QLatin1String("a2dp"), Qt::CaseInsensitive);
}

struct AudioSession::Impl {
    std::mutex lock; // route, known, settled, listeners
    std::condition_variable settledChanged;
    AudioRoute route;
    bool known = false;   // a route has been read
    bool settled = false; // the first read ended (with a route or without a server)
    std::map<int, std::function<void()>> listeners;
    int nextId = 1;
    std::once_flag started;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    void start();
    void settle();
    void update(const AudioRoute& next);
    void notifyListeners();

    // These run on the server connection's thread with its loop locked.
    void query();
    static void stateChanged(pa_context* c, void* self);
    static void eventArrived(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void serverInfo(pa_context* c, const pa_server_info* info, void* self);
    static void sinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self);
};

AudioSession& AudioSession::shared() {
    // Lives for the process: the server thread may still answer while static objects are destroyed.
    static AudioSession* session = new AudioSession;
    return *session;
}

AudioSession::AudioSession() : d(new Impl) {}

void AudioSession::Impl::start() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return settle();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Kestrel");
    if (!context) return settle();
    pa_context_set_state_callback(context, &Impl::stateChanged, this);
    // Never start a server of our own: a desktop without one plays through SDL's own choice.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop) < 0) {
        qInfo("audio: no sound server to follow; the output counts as a loudspeaker");
        return settle();
    }
}

void AudioSession::Impl::settle() {
    {
        std::lock_guard<std::mutex> guard(lock);
        settled = true;
    }
    settledChanged.notify_all();
}

void AudioSession::Impl::update(const AudioRoute& next) {
    bool changed;
    {
        std::lock_guard<std::mutex> guard(lock);
        changed = known && !(next == route);
        route = next;
        known = true;
        settled = true;
    }
    settledChanged.notify_all();
    if (changed) dispatchMain([this] { notifyListeners(); });
}

void AudioSession::Impl::notifyListeners() {
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [id, fn] : listeners)
            ids.push_back(id);
    }
    // A listener may remove itself or another one while it runs.
    for (int id : ids) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = listeners.find(id);
            if (it == listeners.end()) continue;
            fn = it->second;
        }
        fn();
    }
}

void AudioSession::Impl::query() {
    if (pa_operation* op = pa_context_get_server_info(context, &Impl::serverInfo, this)) pa_operation_unref(op);
}

void AudioSession::Impl::stateChanged(pa_context* c, void* self) {
    auto* d = static_cast<Impl*>(self);
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        pa_context_set_subscribe_callback(c, &Impl::eventArrived, d);
        // The server's default sink and the sinks' ports; a change of either may move the route.
        if (pa_operation* op = pa_context_subscribe(
                c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                nullptr, nullptr))
            pa_operation_unref(op);
        d->query();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        if (d->known)
            qInfo("audio: the sound server is gone; route changes are no longer followed");
        else
            qInfo("audio: no sound server to follow; the output counts as a loudspeaker");
        d->settle();
        break;
    default:
        break;
    }
}

void AudioSession::Impl::eventArrived(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<Impl*>(self)->query();
}

void AudioSession::Impl::serverInfo(pa_context* c, const pa_server_info* info, void* self) {
    auto* d = static_cast<Impl*>(self);
    if (!info) return d->settle();
    if (!info->default_sink_name || !*info->default_sink_name) return d->update(AudioRoute{});
    if (pa_operation* op = pa_context_get_sink_info_by_name(c, info->default_sink_name, &Impl::sinkInfo, d))
        pa_operation_unref(op);
}

void AudioSession::Impl::sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* d = static_cast<Impl*>(self);
    if (eol < 0) return d->settle(); // the sink went between the two questions: the next event asks again
    if (!info) return;
    auto prop = [info](const char* key) {
        const char* v = pa_proplist_gets(info->proplist, key);
        return v ? QString::fromUtf8(v) : QString();
    };
    AudioRoute r;
    r.sink = QString::fromUtf8(info->name);
    const pa_sink_port_info* port = info->active_port;
    if (port) r.port = QString::fromUtf8(port->name);
    QString profile = prop("bluetooth.protocol");
    if (profile.isEmpty()) profile = prop("api.bluez5.profile");
    r.headphones = isHeadphoneOutput(r.port, port ? static_cast<int>(port->type) : 0, prop(PA_PROP_DEVICE_FORM_FACTOR),
                                     prop(PA_PROP_DEVICE_BUS), profile);
    d->update(r);
}

AudioRoute AudioSession::currentRoute() {
    std::call_once(d->started, [this] { d->start(); });
    std::unique_lock<std::mutex> guard(d->lock);
    // A local server answers within milliseconds; one that hangs must not hold the player.
    d->settledChanged.wait_for(guard, std::chrono::seconds(2), [this] { return d->settled; });
    return d->route;
}

void AudioSession::readRoute(std::function<void(const AudioRoute&)> fn) {
    std::thread reader([this, fn = std::move(fn)] {
        // One reader at a time, each reading the route as it hands it over: a reader that took long (the first, or
        // one behind a server that hangs) never hands over an older route after a later reader.
        static std::mutex readers;
        std::lock_guard<std::mutex> guard(readers);
        fn(currentRoute());
    });
    // Named by its maker, so that it carries the name from its first instruction on.
    pthread_setname_np(reader.native_handle(), "audio-route");
    reader.detach();
}

int AudioSession::addRouteChangeListener(std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(d->lock);
    const int id = d->nextId++;
    d->listeners[id] = std::move(fn);
    return id;
}

namespace {

struct LatencyQuery {
    std::mutex lock; // the fields below
    std::condition_variable done;
    bool finished = false;
    bool found = false;
    double seconds = 0;
    bool abandoned = false; // the asker stopped waiting: the answer frees the query
};

void sinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
    auto* q = static_cast<LatencyQuery*>(user);
    std::unique_lock<std::mutex> guard(q->lock);
    if (info && eol == 0) {
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (pid && std::atoll(pid) == static_cast<long long>(getpid()) && !q->found) {
            q->found = true;
            q->seconds = (info->buffer_usec + info->sink_usec) / 1e6;
        }
        return;
    }
    q->finished = true;
    if (q->abandoned) {
        guard.unlock();
        delete q;
        return;
    }
    q->done.notify_all();
}

} // namespace

bool AudioSession::ownPlaybackLatency(double* seconds) {
    std::call_once(d->started, [this] { d->start(); });
    if (!d->loop || !d->context) return false;
    auto* q = new LatencyQuery;
    pa_threaded_mainloop_lock(d->loop);
    pa_operation* op = pa_context_get_state(d->context) == PA_CONTEXT_READY
                           ? pa_context_get_sink_input_info_list(d->context, &sinkInputInfo, q)
                           : nullptr;
    pa_threaded_mainloop_unlock(d->loop);
    if (!op) {
        delete q;
        return false;
    }
    pa_operation_unref(op);
    std::unique_lock<std::mutex> guard(q->lock);
    if (!q->done.wait_for(guard, std::chrono::milliseconds(500), [q] { return q->finished; })) {
        q->abandoned = true; // a connection that dies cancels the question without an answer: it stays
        return false;
    }
    const bool found = q->found;
    if (found) *seconds = q->seconds;
    guard.unlock();
    delete q;
    return found;
}

void AudioSession::removeRouteChangeListener(int id) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->listeners.erase(id);
}

} // namespace platform
