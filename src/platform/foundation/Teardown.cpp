#include "platform/foundation/Teardown.h"

#include "platform/foundation/RunLoop.h"

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace platform {

namespace {

// Never destroyed: a teardown left behind may still end after main() has returned.
struct Teardowns {
    std::mutex lock; // guards underWay
    std::condition_variable changed;
    int underWay = 0;
};

Teardowns& teardowns() {
    static auto* t = new Teardowns;
    return *t;
}

void ended() {
    Teardowns& t = teardowns();
    std::lock_guard<std::mutex> guard(t.lock);
    --t.underWay;
    t.changed.notify_all();
}

} // namespace

void tearDownInBackground(const char* name, std::function<void()> work, std::function<void()> onMain) {
    Teardowns& t = teardowns();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        ++t.underWay;
    }
    std::thread([name = std::string(name), work = std::move(work), onMain = std::move(onMain)]() mutable {
        // Named for profilers; it keeps the normal priority, as it may hold what the main thread waits for next.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        work();
        work = nullptr;
        if (!onMain || !QCoreApplication::instance()) {
            ended();
            return;
        }
        dispatchMain([onMain = std::move(onMain)] {
            onMain();
            ended();
        });
    }).detach();
}

void finishTeardowns(double maxSeconds) {
    Teardowns& t = teardowns();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
    // Nothing under way: what else waits in the event queue is left as it is.
    while (teardownsUnderWay() > 0) {
        QCoreApplication::sendPostedEvents();
        std::unique_lock<std::mutex> guard(t.lock);
        if (t.underWay == 0 || std::chrono::steady_clock::now() >= giveUp) return;
        t.changed.wait_for(guard, std::chrono::milliseconds(10));
    }
}

int teardownsUnderWay() {
    Teardowns& t = teardowns();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.underWay;
}

} // namespace platform
