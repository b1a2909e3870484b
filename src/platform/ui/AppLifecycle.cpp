/*
 * Turns window minimising, Qt's application state and termination signals into background,
 * foreground and quit events. The window and application state handlers both end in
 * enterBackground() and enterForeground(), which share one atomic flag, so a change reported by
 * both sources is announced once. The delegate hears of a change first, then the
 * NotificationCenter, then the Qt signal's receivers. Termination signals go through a pipe, so
 * the quit runs in the event loop and reaches terminate() through aboutToQuit.
 */
#include "platform/ui/AppLifecycle.h"

#include "platform/foundation/NotificationCenter.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Read end, then write end; -1 means not made yet, which lets quitOnTerminationSignals() run its
// setup once.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where write() is allowed but Qt calls are not. errno is restored because
// the signal may land between a failed call and the check of its errno.
void onTerminationSignal(int) {
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

const char* const kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackground";
const char* const kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForeground";
const char* const kApplicationDidReceiveMemoryWarningNotification = "ApplicationDidReceiveMemoryWarning";

AppLifecycle& AppLifecycle::shared() {
    static AppLifecycle* instance = new AppLifecycle; // lives as long as the process
    return *instance;
}

AppLifecycle::AppLifecycle() {
    // The connections are made here or not at all, so the application object must exist before the
    // first shared() call.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &AppLifecycle::onApplicationStateChanged);
        connect(app, &QCoreApplication::aboutToQuit, this, &AppLifecycle::terminate);
    }
}

void AppLifecycle::quitOnTerminationSignals() {
    if (g_signalPipe[0] >= 0) return;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] {
        char buf[16];
        // Empties the pipe; a leftover byte would make the notifier fire again.
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on delivery, so the same signal sent again kills
    // the process even when the event loop is stuck.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

void AppLifecycle::watchWindow(QWidget* window) {
    if (!window) return;
    window->winId(); // makes the native window so its state can be followed
    QWindow* handle = window->windowHandle();
    if (!handle || handle == m_window) return;
    if (m_window) disconnect(m_window, nullptr, this, nullptr);
    m_window = handle;
    connect(handle, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
        if (state == Qt::WindowMinimized)
            enterBackground();
        else
            enterForeground();
    });
}

void AppLifecycle::onApplicationStateChanged(Qt::ApplicationState state) {
    // Inactive only means another window has the focus; that is not the background.
    if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
        enterBackground();
    else if (state == Qt::ApplicationActive)
        enterForeground();
}

void AppLifecycle::enterBackground() {
    // exchange() tests and sets in one step, so of two callers just one goes on to tell the
    // listeners.
    if (m_background.exchange(true)) return;
    if (m_delegate) {
        m_delegate->applicationWillResignActive();
        m_delegate->applicationDidEnterBackground();
    }
    NotificationCenter::defaultCenter().post(kApplicationDidEnterBackgroundNotification);
    emit didEnterBackground();
}

void AppLifecycle::enterForeground() {
    if (!m_background.exchange(false)) return;
    if (m_delegate) m_delegate->applicationWillEnterForeground();
    NotificationCenter::defaultCenter().post(kApplicationWillEnterForegroundNotification);
    emit willEnterForeground();
    // Comes last, after the notification and the signal have been handled.
    if (m_delegate) m_delegate->applicationDidBecomeActive();
}

void AppLifecycle::receiveMemoryWarning() {
    if (m_delegate) m_delegate->applicationDidReceiveMemoryWarning();
    NotificationCenter::defaultCenter().post(kApplicationDidReceiveMemoryWarningNotification);
    emit didReceiveMemoryWarning();
}

void AppLifecycle::terminate() {
    if (m_terminated) return;
    m_terminated = true;
    if (m_delegate) m_delegate->applicationWillTerminate();
}

int AppLifecycle::beginBackgroundTask(std::function<void()> expiry) {
    std::lock_guard<std::mutex> lock(m_taskLock);
    // Numbers count up from 1 and are not reused after a task ends, so ending a task twice removes
    // nothing else.
    const int task = m_nextTask++;
    m_tasks.emplace(task, std::move(expiry));
    return task;
}

void AppLifecycle::endBackgroundTask(int task) {
    std::lock_guard<std::mutex> lock(m_taskLock);
    m_tasks.erase(task);
}

int AppLifecycle::runningBackgroundTasks() {
    std::lock_guard<std::mutex> lock(m_taskLock);
    return static_cast<int>(m_tasks.size());
}

} // namespace platform
