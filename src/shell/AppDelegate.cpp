#include "shell/AppDelegate.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UrlHandover.h"
#include "platform/ui/StatusBar.h"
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
    if (g_delegate == this) g_delegate = nullptr;
}

AppDelegate* AppDelegate::shared() {
    return g_delegate;
}

int AppDelegate::main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    const QStringList urls = platform::UrlHandover::urlsFromArguments(QCoreApplication::arguments());
    if (platform::UrlHandover::sendToRunningInstance(urls)) {
        std::fprintf(stderr, "Kestrel is already running; handed over %lld URL(s)\n",
                     static_cast<long long>(urls.size()));
        return 0;
    }
    platform::UrlHandover handover;
    if (!handover.listen()) std::fprintf(stderr, "URL hand-over channel not available\n");

    AppDelegate delegate;
    platform::AppLifecycle::shared().setDelegate(&delegate);
    delegate.application_didFinishLaunchingWithOptions({});
    QObject::connect(&handover, &platform::UrlHandover::urlReceived, &delegate,
                     [&delegate](const QString& url) { delegate.application_openURL_options(QUrl(url), {}); });
    for (const QString& url : urls)
        delegate.application_openURL_options(QUrl(url), {});
    return app.exec();
}

bool AppDelegate::application_didFinishLaunchingWithOptions(const QVariantMap&) {
    stores::readInformation();
    m_window = std::make_unique<platform::Window>();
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
    switch (classifyHandedOverURL(url, stores::dropboxKey())) {
    case HandOverKind::PlayFile:
        if (m_mainController)
            m_mainController->playerLaunched(removePercentEscapes(url.toString(QUrl::FullyEncoded)), std::nullopt,
                                             std::nullopt);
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

} // namespace shell
