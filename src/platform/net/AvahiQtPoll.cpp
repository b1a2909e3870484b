/*
 * Lets Avahi run on Qt's event loop by filling its table of poll functions. A watch becomes a pair
 * of socket notifiers and a timeout a single-shot timer, parented to one context object. When Qt
 * signals one of them, the stored Avahi callback runs on that event loop. The poll object must
 * outlive the Avahi objects using it, since its end destroys the notifiers and timers they still
 * point to.
 */
#include "platform/net/AvahiQtPoll.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <sys/time.h>

// Avahi declares this type and AvahiTimeout by name and leaves their contents to the poll
// implementation, hence the global namespace.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent events = AvahiWatchEvent(0);
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    QSocketNotifier* in = nullptr;
    QSocketNotifier* out = nullptr;
    QObject* context = nullptr;

    void fire(AvahiWatchEvent e) {
        // Set before the callback runs, so that watchGetEvents() called from inside it reports the
        // event being delivered.
        happened = e;
        callback(this, fd, e, userdata);
        // The callback may have freed the watch; it is then only deleted later (see watchFree).
    }
    void apply(AvahiWatchEvent e) {
        events = e;
        in->setEnabled(e & AVAHI_WATCH_IN);
        out->setEnabled(e & AVAHI_WATCH_OUT);
    }
};

struct AvahiTimeout {
    QTimer* timer = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;

    // Avahi gives an absolute wall-clock time, or null to disarm; QTimer wants a delay. For a
    // deadline of 10.2 s at 9.9 s this is 1000 - 700 = 300 ms. A time already past becomes 0 and
    // fires on the next loop pass, and the upper limit of a day keeps the value within int.
    // Starting a running timer replaces its old deadline.
    void arm(const struct timeval* tv) {
        if (!tv) {
            timer->stop();
            return;
        }
        struct timeval now {};
        gettimeofday(&now, nullptr);
        const long long ms = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000 +
                             (static_cast<long long>(tv->tv_usec) - now.tv_usec) / 1000;
        timer->start(static_cast<int>(std::clamp(ms, 0LL, 24LL * 3600 * 1000)));
    }
};

namespace platform {

struct AvahiQtPoll::Impl {
    AvahiPoll api{};
    QObject context;
};

namespace {

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void* userdata) {
    auto* impl = static_cast<AvahiQtPoll::Impl*>(api->userdata);
    auto* w = new AvahiWatch;
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    w->in = new QSocketNotifier(fd, QSocketNotifier::Read, &impl->context);
    w->out = new QSocketNotifier(fd, QSocketNotifier::Write, &impl->context);
    QObject::connect(w->in, &QSocketNotifier::activated, w->in, [w] { w->fire(AVAHI_WATCH_IN); });
    QObject::connect(w->out, &QSocketNotifier::activated, w->out, [w] { w->fire(AVAHI_WATCH_OUT); });
    // New notifiers start enabled, so this switches off the directions Avahi did not ask for.
    w->apply(event);
    return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
    w->apply(event);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) {
    return w->happened;
}

void watchFree(AvahiWatch* w) {
    w->in->setEnabled(false);
    w->out->setEnabled(false);
    // A watch may be freed from inside its own callback: the notifiers and the record go once that has returned.
    w->in->deleteLater();
    w->out->deleteLater();
    QTimer::singleShot(0, [w] { delete w; });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* impl = static_cast<AvahiQtPoll::Impl*>(api->userdata);
    auto* t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer = new QTimer(&impl->context);
    // Fires once per arming; Avahi calls timeoutUpdate() when it wants another.
    t->timer->setSingleShot(true);
    QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] { t->callback(t, t->userdata); });
    t->arm(tv);
    return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
    t->arm(tv);
}

void timeoutFree(AvahiTimeout* t) {
    t->timer->stop();
    t->timer->deleteLater();
    // Delayed like the watch's record, because the callback may free its own timeout while the
    // timer's signal is still being delivered.
    QTimer::singleShot(0, [t] { delete t; });
}

} // namespace

AvahiQtPoll::AvahiQtPoll() : m_impl(std::make_unique<Impl>()) {
    // The way back from the C callbacks to the context object; Impl lives on the heap, so this
    // address stays valid for the object's life.
    m_impl->api.userdata = m_impl.get();
    m_impl->api.watch_new = watchNew;
    m_impl->api.watch_update = watchUpdate;
    m_impl->api.watch_get_events = watchGetEvents;
    m_impl->api.watch_free = watchFree;
    m_impl->api.timeout_new = timeoutNew;
    m_impl->api.timeout_update = timeoutUpdate;
    m_impl->api.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;

const AvahiPoll* AvahiQtPoll::poll() const {
    return &m_impl->api;
}

} // namespace platform
