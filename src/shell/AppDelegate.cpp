#include "shell/AppDelegate.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Teardown.h"
#include "platform/foundation/UrlHandover.h"
#include "platform/ui/MemoryPressure.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/WidgetMap.h"
#include "platform/ui/Window.h"
#include "shell/HandedOverURL.h"
#include "shell/MainViewController.h"
#include "shell/ShellStores.h"

#include <QApplication>
#include <cstdio>

namespace shell {
namespace {
AppDelegate* g_delegate = nullptr;
}

AppDelegate::AppDelegate() {
    if (!g_delegate) g_delegate = this;
}

AppDelegate::~AppDelegate() {
    if (platform::AppLifecycle::shared().delegate() == this) platform::AppLifecycle::shared().setDelegate(nullptr);
    // The root controller goes first: its screens live in the window's views.
    m_mainController.reset();
    m_window.reset();
    // What the players closed last took down may still be going: it ends before the application object does.
    platform::finishTeardowns();
    if (g_delegate == this) g_delegate = nullptr;
}

AppDelegate* AppDelegate::shared() {
    return g_delegate;
}

namespace {

const char* const kUsage =
    "Usage: kestrel [FILE | URL]...\n"
    "\n"
    "Plays video and audio files and network streams, and keeps a media library in its Documents folder.\n"
    "\n"
    "Arguments:\n"
    "  FILE            a media file to play where it is (a path, relative to the current folder or absolute,\n"
    "                  or a file:// URL)\n"
    "  URL             a network file or stream to play: an http, https, rtsp, ftp, ftps, sftp or smb address\n"
    "                  (a login may be part of it: ftp://user:password@host/path), or\n"
    "                  kestrel://?url=ADDRESS[&subtitle=ADDRESS[&subtitle_aux=ADDRESS]] to play ADDRESS with up\n"
    "                  to two subtitle files\n"
    "A file handed over from the Inbox folder of Kestrel's Documents folder is moved into its INBOX folder instead\n"
    "of played. When Kestrel already runs for this user, display and Documents folder, the files and URLs are\n"
    "handed to it and its window comes to the front.\n"
    "\n"
    "Options:\n"
    "  -h, --help      show this text and exit\n"
    "  --              everything after this is a file or URL, even when it starts with '-'\n"
    "\n"
    "Environment:\n"
    "  KESTREL_DOCUMENTS       the Documents folder (default $XDG_DATA_HOME/kestrel/Documents)\n"
    "  KESTREL_DEVICE          phone or pad: the screen layout to use (default pad)\n"
    "  KESTREL_SYSTEM_VERSION  the system version the screens follow (default 12.0)\n"
    "  KESTREL_DEVICE_MODEL    the device model reported to the player (default: the machine's)\n"
    "  KESTREL_WIFI_IF         the network interface to share on (default: the first one up)\n"
    "  KESTREL_HANDOVER_NAME   the local socket through which a running instance takes files and URLs\n"
    "  XDG_CONFIG_HOME         where preferences and the window's size and place are kept\n"
    "\n"
    "Keys: Ctrl+Q quits (settings are saved first).\n";

QStringList argumentList(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << platform::fileNameText(argv[i]); // file names keep their bytes
    return args;
}

// A file URL's path with its escapes removed. The bytes of a name that is not UTF-8 are kept, so the file is found.
QString fileURLText(const QUrl& url) {
    return platform::fileNameText(QByteArray::fromPercentEncoding(url.toString(QUrl::FullyEncoded).toUtf8()));
}

QString placementKey() {
    return platform::Device::current().isPad() ? QStringLiteral("WindowPlacementPad")
                                               : QStringLiteral("WindowPlacementPhone");
}

// Brings the window back from the task bar and in front of the others.
void bringToFront(QWidget* window) {
    if (!window) return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

int AppDelegate::main(int argc, char** argv) {
    const QStringList args = argumentList(argc, argv);
    for (const QString& arg : args.mid(1)) {
        if (arg == QLatin1String("--")) break;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    const QStringList urls = platform::UrlHandover::urlsFromArguments(args);
    {
        // Handing over needs no display: only the local socket.
        QCoreApplication probe(argc, argv);
        if (platform::UrlHandover::sendToRunningInstance(urls)) {
            std::fprintf(stderr, "Kestrel is already running; handed over %lld URL(s)\n",
                         static_cast<long long>(urls.size()));
            return 0;
        }
    }

    // No GL context is made at start-up: the web screens' loader sets up the shared one that their web views need
    // when one of them is first shown.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    platform::UrlHandover handover;
    if (!handover.listen()) std::fprintf(stderr, "URL hand-over channel not available\n");

    AppDelegate delegate;
    platform::AppLifecycle::shared().setDelegate(&delegate);
    platform::AppLifecycle::shared().quitOnTerminationSignals();
    // The kernel's memory pressure reports are the application's memory warnings.
    platform::MemoryPressureMonitor memoryPressure;
    memoryPressure.start();
    delegate.application_didFinishLaunchingWithOptions({});
    QObject::connect(&handover, &platform::UrlHandover::urlReceived, &delegate, [&delegate](const QString& url) {
        bringToFront(delegate.window());
        delegate.application_openURL_options(QUrl(url), {});
    });
    for (const QString& url : urls)
        delegate.application_openURL_options(QUrl(url), {});
    platform::WidgetMap::startFromEnvironment();
    return app.exec();
}

bool AppDelegate::application_didFinishLaunchingWithOptions(const QVariantMap&) {
    stores::readInformation();
    m_window = std::make_unique<platform::Window>();
    m_window->restorePlacement(placementKey());
    m_mainController = std::make_unique<MainViewController>();
    m_window->setRootViewController(m_mainController.get());
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    platform::AppLifecycle::shared().watchWindow(m_window.get());
    if (stores::systemVersion() >= 7.0f) platform::StatusBar::setStyle(platform::StatusBarStyle::LightContent);
    // The audio session has no counterpart here: the sound output opens when playback starts.
    return true;
}

bool AppDelegate::application_openURL_options(const QUrl& url, const QVariantMap& options) {
    QString source;
    if (!options.isEmpty()) source = options.first().toString();
    return application_openURL_sourceApplication_annotation(url, source, QVariant());
}

bool AppDelegate::application_openURL_sourceApplication_annotation(const QUrl& url, const QString& source,
                                                                   const QVariant& annotation) {
    switch (classifyHandedOverURL(url, stores::dropboxKey(), QString::fromStdString(platform::documentsPath()))) {
    case HandOverKind::PlayFile:
        if (m_mainController) m_mainController->playerLaunched(fileURLText(url), std::nullopt, std::nullopt);
        return true;
    case HandOverKind::DropboxRedirect:
        if (dropboxRedirectHandler) dropboxRedirectHandler(url);
        return true;
    case HandOverKind::ProductScheme:
        processURL(url);
        return true;
    case HandOverKind::GoogleRedirect:
        if (googleSignInHandler && googleSignInHandler(url, source, annotation)) return true;
        break;
    case HandOverKind::PlayAddress:
        // A desktop player is given addresses bare: each plays as the product scheme's "?url=" would play it. Its
        // escapes stay where they matter (a login's "@" or ":"), so the address reaches the server as given.
        if (m_mainController) m_mainController->playerLaunched(url.toString(), std::nullopt, std::nullopt);
        return true;
    case HandOverKind::Other:
        break;
    }
    if (stores::systemVersion() < 11.0f) return true;
    moveIntoInbox(url, QString::fromStdString(platform::documentsPath()));
    return true;
}

bool AppDelegate::application_handleOpenURL(const QUrl& url) {
    processURL(url);
    return true;
}

void AppDelegate::processURL(const QUrl& url) {
    const auto request = parseProductURL(url.toString(QUrl::FullyEncoded));
    if (request && m_mainController) m_mainController->playerLaunched(request->media, request->sub1, request->sub2);
}

void AppDelegate::applicationDidEnterBackground() {
    stores::setInBackground(1);
}

void AppDelegate::applicationWillTerminate() {
    // Quitting (Ctrl+Q, closing the window, the session ending) keeps what entering the background keeps: the
    // settings, and whatever the screens save when told the application ends.
    stores::writeSettingValue();
    if (m_window) m_window->savePlacement(placementKey());
    platform::NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification);
}

} // namespace shell
