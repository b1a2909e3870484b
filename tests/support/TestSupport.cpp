/*
 * Gives tests a Documents folder of their own, waits that keep the Qt event loop going, a rescue
 * thread for calls that hang, and a shell runner. The timer behind a Mark fires only while events
 * are processed, which runUntil does between its checks. Watchdog has its own thread so that it
 * can act while the caller is blocked.
 */
#include "support/TestSupport.h"

#include "platform/foundation/Paths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace testsupport {

TempDocuments::TempDocuments() {
    platform::makeDirectories(path());
    platform::setDocumentsPathForTesting(path());
}

TempDocuments::~TempDocuments() { platform::setDocumentsPathForTesting(std::string()); }

Mark::Mark(int ms) {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { m_passed = true; });
    m_timer.start(ms);
}

bool runUntil(const std::function<bool()>& pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // The last round of events may have met the condition as the time ran out, so pred is
        // asked once more.
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

Watchdog::Watchdog(std::function<void()> rescue, int seconds) {
    m_thread = std::thread([this, rescue = std::move(rescue), seconds] {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate also covers a disarm that came before this wait began, and wake-ups
        // without cause.
        if (m_changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_disarmed; })) return;
        m_fired = true;
        // Unlocked first, so that disarm() does not block while the rescue runs.
        lock.unlock();
        rescue();
    });
}

Watchdog::~Watchdog() {
    disarm();
    m_thread.join();
}

void Watchdog::disarm() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_disarmed = true;
    }
    m_changed.notify_all();
}

std::string toolPath(const std::string& name) {
    const char* dir = std::getenv("KESTREL_TOOLS_DIR");
    return std::string(dir ? dir : "tests/tools") + "/" + name;
}

int runCommand(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out)
            out->append(buf, n);
    int status = pclose(p);
    // A command that exits with 3 gives 3; one killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
