#include "platform/foundation/RunLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <map>
#include <mutex>

namespace platform {
namespace {
std::mutex g_performLock;
std::multimap<const void*, QTimer*> g_performs; // main thread only, the lock guards against stray readers
// Orders each hand-off to the main thread in a way race detectors can see. Qt's event queue already orders the
// sender's writes before the call on the main thread, but it does so inside Qt's own locks, which ThreadSanitizer
// cannot see (Qt is not built with it): every hand-off then looks like a race on the call's captured values.
// The sender holds this lock while it moves the call into the copy Qt queues; the call takes it before it runs, and
// before it is destroyed (a call still queued when the application ends is destroyed without running). The sender
// never holds it while Qt queues the call: queuing wakes the main thread, which would then wait on the lock until a
// sender of lower priority got a core again. Recursive, because a moved-from copy takes it as it goes.
std::recursive_mutex g_handoffLock;

// The queued call: its captures are touched on the main thread only after the lock was taken there.
struct Handoff {
    std::function<void()> fn;
    explicit Handoff(std::function<void()> f) : fn(std::move(f)) {}
    Handoff(Handoff&& o) noexcept {
        std::lock_guard<std::recursive_mutex> ordered(g_handoffLock);
        fn = std::move(o.fn);
    }
    Handoff(const Handoff&) = delete;
    ~Handoff() { std::lock_guard<std::recursive_mutex> ordered(g_handoffLock); }
    void operator()() {
        { std::lock_guard<std::recursive_mutex> ordered(g_handoffLock); }
        fn();
    }
};

QObject* mainObject() {
    return QCoreApplication::instance();
}
} // namespace

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void dispatchMain(std::function<void()> fn) {
    QObject* app = mainObject();
    if (!app) return;
    QMetaObject::invokeMethod(app, Handoff(std::move(fn)), Qt::QueuedConnection);
}

void dispatchMainSync(const std::function<void()>& fn) {
    if (isMainThread() || !mainObject()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(mainObject(), fn, Qt::BlockingQueuedConnection);
}

void performAfter(const void* target, double seconds, std::function<void()> fn) {
    if (!isMainThread()) {
        dispatchMainSync([&] { performAfter(target, seconds, std::move(fn)); });
        return;
    }
    auto* timer = new QTimer(mainObject());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    {
        std::lock_guard<std::mutex> lock(g_performLock);
        g_performs.emplace(target, timer);
    }
    QObject::connect(timer, &QTimer::timeout, timer, [target, timer, fn = std::move(fn)]() {
        {
            std::lock_guard<std::mutex> lock(g_performLock);
            auto range = g_performs.equal_range(target);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == timer) {
                    g_performs.erase(it);
                    break;
                }
        }
        timer->deleteLater();
        fn();
    });
    timer->start(static_cast<int>(seconds * 1000.0 + 0.5));
}

void cancelPerforms(const void* target) {
    if (!isMainThread()) {
        dispatchMainSync([&] { cancelPerforms(target); });
        return;
    }
    std::lock_guard<std::mutex> lock(g_performLock);
    auto range = g_performs.equal_range(target);
    for (auto it = range.first; it != range.second; ++it) {
        it->second->stop();
        it->second->deleteLater();
    }
    g_performs.erase(range.first, range.second);
}

int pendingPerforms(const void* target) {
    std::lock_guard<std::mutex> lock(g_performLock);
    return static_cast<int>(g_performs.count(target));
}

} // namespace platform
