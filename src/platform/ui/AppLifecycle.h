#pragma once
// The application's life as the screens see it: background and foreground, memory warnings, background tasks.
// A desktop has no such events of its own: the window being minimised (or the platform suspending or hiding the
// application) counts as entering the background, coming back as returning to the foreground. Tests drive the same
// paths through the hooks below.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

class QWindow;
class QWidget;

namespace platform {

// Posted on the default NotificationCenter after the delegate has been told.
extern const char* const kApplicationDidEnterBackgroundNotification;  // "ApplicationDidEnterBackground"
extern const char* const kApplicationWillEnterForegroundNotification; // "ApplicationWillEnterForeground"
extern const char* const kApplicationDidReceiveMemoryWarningNotification;

// The application delegate's lifecycle operations; every one is optional.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationWillResignActive() {}
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground() {}
    virtual void applicationDidBecomeActive() {}
    virtual void applicationDidReceiveMemoryWarning() {}
    virtual void applicationWillTerminate() {}
};

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    static AppLifecycle& shared();

    void setDelegate(ApplicationDelegate* delegate) { m_delegate = delegate; }
    ApplicationDelegate* delegate() const { return m_delegate; }

    // Follows the window: minimised is the background. Also follows QGuiApplication's application state.
    void watchWindow(QWidget* window);

    bool isInBackground() const { return m_background.load(); }

    // The real triggers end here; tests call them directly. Repeated calls in the same state do nothing.
    void enterBackground();
    void enterForeground();
    // Linux sends no memory warnings; this is the one way in.
    void receiveMemoryWarning();
    // Tells the delegate the application ends (QCoreApplication::aboutToQuit).
    void terminate();
    // SIGTERM, SIGINT and SIGHUP (a session ending, a kill, Ctrl+C in a terminal) quit the event loop, so the
    // application ends as when the user quits; a second such signal ends the process at once.
    void quitOnTerminationSignals();

    // Background tasks: on a desktop nothing suspends the process, so a task only records that work is running and
    // gives its expiry handler to whoever ends the process. Thread-safe.
    int beginBackgroundTask(std::function<void()> expiry = {});
    void endBackgroundTask(int task);
    int runningBackgroundTasks();

signals:
    void didEnterBackground();
    void willEnterForeground();
    void didReceiveMemoryWarning();

private:
    AppLifecycle();
    void onApplicationStateChanged(Qt::ApplicationState state);

    ApplicationDelegate* m_delegate = nullptr;
    std::atomic<bool> m_background{false};
    QPointer<QWindow> m_window;
    bool m_terminated = false;
    std::mutex m_taskLock; // guards m_tasks and m_nextTask
    std::map<int, std::function<void()>> m_tasks;
    int m_nextTask = 1;
};

} // namespace platform
