#pragma once
// The application delegate: the launch sequence, the window and the root controller, URLs handed over from
// outside, the sign-in redirects of the cloud accounts, and the background mark.
#include "platform/ui/AppLifecycle.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>

namespace platform {
class Window;
}

namespace shell {

class MainViewController;

// Posted on the default NotificationCenter when the application is about to end (the player stores its position).
inline constexpr const char* kApplicationWillTerminateNotification = "ApplicationWillTerminate";

class AppDelegate : public QObject, public platform::ApplicationDelegate {
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;
    // The delegate of the running application, or none.
    static AppDelegate* shared();

    // Runs the application: hands the command line's URLs to an instance that already runs (and returns 0), or
    // launches, opens them and runs the main loop. The result is the process exit code.
    static int main(int argc, char** argv);

    bool application_didFinishLaunchingWithOptions(const QVariantMap& options);
    bool application_openURL_options(const QUrl& url, const QVariantMap& options);
    bool application_openURL_sourceApplication_annotation(const QUrl& url, const QString& sourceApplication,
                                                          const QVariant& annotation);
    bool application_handleOpenURL(const QUrl& url);
    void processURL(const QUrl& url);

    void applicationDidEnterBackground() override;
    void applicationWillResignActive() override {}
    void applicationWillEnterForeground() override {}
    void applicationDidBecomeActive() override {}
    void applicationWillTerminate() override;
    void networkRequestStarted() {}
    void networkRequestStopped() {}

    platform::Window* window() const { return m_window.get(); }
    MainViewController* mainController() const { return m_mainController.get(); }
    int bgTask() const { return m_bgTask; }

    // The cloud sign-in layer takes its redirects here: the Dropbox one, and the Google one (true when handled).
    std::function<void(const QUrl& url)> dropboxRedirectHandler;
    std::function<bool(const QUrl& url, const QString& sourceApplication, const QVariant& annotation)>
        googleSignInHandler;

private:
    std::unique_ptr<platform::Window> m_window;
    std::unique_ptr<MainViewController> m_mainController;
    int m_bgTask = 0;
};

} // namespace shell
