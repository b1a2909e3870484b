#pragma once
// Helpers shared by the tests.
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// A fresh Documents root for one test; the platform points at it until the object goes away.
class TempDocuments {
public:
    TempDocuments();
    ~TempDocuments();
    std::string path() const { return m_dir.path().toStdString() + "/Documents"; }
    std::string root() const { return m_dir.path().toStdString(); }

private:
    QTemporaryDir m_dir;
};

// Runs the Qt event loop until pred() holds or timeoutMs passes; returns pred().
bool runUntil(const std::function<bool()>& pred, int timeoutMs = 60000);

// A mark on the program's own clock: a precise timer of the main thread that passes `ms` after it is set. Timers
// fire in the order they fall due, however busy the machine: what the program does at a time due after the mark's
// comes once the mark has passed, so a delay is checked as an order of events, not by timing it.
class Mark {
public:
    explicit Mark(int ms);
    bool passed() const { return m_passed; }

private:
    QTimer m_timer;
    bool m_passed = false;
};

// Path of a command-line test program built from tests/tools.
std::string toolPath(const std::string& name);
// Runs a shell command and returns its exit status; its standard output goes to `out` when given.
int runCommand(const std::string& command, std::string* out = nullptr);

// A deadlock breaker for tests whose proof is that a call returns at all (a call that waited on something the test
// holds back would never return): unless disarmed within `seconds`, it runs `rescue` on a thread of its own, which
// must release whatever the call waits on. fired() tells afterwards whether it had to. The limit is no measure of
// speed: it only turns a hang into a failure with a message.
class Watchdog {
public:
    explicit Watchdog(std::function<void()> rescue, int seconds = 120);
    ~Watchdog();
    void disarm();
    bool fired() const { return m_fired.load(); }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_disarmed = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

} // namespace testsupport
