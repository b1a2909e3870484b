#include "platform/ui/AppLifecycle.h"

#include "platform/foundation/NotificationCenter.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace platform {

const char* const kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackground";
const char* const kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForeground";
const char* const kApplicationDidReceiveMemoryWarningNotification = "ApplicationDidReceiveMemoryWarning";

AppLifecycle& AppLifecycle::shared() {
    static AppLifecycle* instance = new AppLifecycle; // lives as long as the process
    return *instance;
}

AppLifecycle::AppLifecycle() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &AppLifecycle::onApplicationStateChanged);
        connect(app, &QCoreApplication::aboutToQuit, this, &AppLifecycle::terminate);
    }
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
