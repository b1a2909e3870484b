#include "app/TestHooks.h"

#include "WIFIView/WebShareSettings.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {

// Stands in for the network hub as the sharing screens' delegate.
class ShareHookDelegate : public WebShareSettingsDelegate, public WebShareControllerDelegate {
public:
    explicit ShareHookDelegate(shell::NetworkHubScreen* hub) : m_hub(hub) {}
    void open() {
        m_settings = new WebShareSettings(m_hub, QStringLiteral("WebShareSettings"), this);
        m_settings->view()->setGeometry(m_hub->view()->rect());
        m_settings->view()->show();
        m_settings->view()->raise();
    }
    void requestShowWebShareView() override {
        closeSettings();
        m_controller = new WebShareController(m_hub, QStringLiteral("WebShareView"), this);
        m_controller->view()->setGeometry(m_hub->view()->rect());
        m_controller->view()->show();
        m_controller->view()->raise();
    }
    void requestCloseWebShareSetting() override { closeSettings(); }
    void requestCloseWebShareController() override {
        if (m_controller) m_controller->deleteLater();
        m_controller = nullptr;
    }

private:
    void closeSettings() {
        if (m_settings) {
            m_settings->view()->hide();
            m_settings->deleteLater();
        }
        m_settings = nullptr;
    }
    QPointer<shell::NetworkHubScreen> m_hub;
    QPointer<WebShareSettings> m_settings;
    QPointer<WebShareController> m_controller;
};

void runHooks(const QJsonObject& hooks) {
    shell::AppDelegate* app = shell::AppDelegate::shared();
    shell::MainViewController* root = app ? app->mainController() : nullptr;
    // Acts once the user has left the welcome screen, as a person would before reaching these screens.
    const bool welcome =
        root && root->splashView() && root->splashView()->isViewLoaded() && root->splashView()->view()->isVisible();
    if (!root || welcome) {
        QTimer::singleShot(100, qApp, [hooks] { runHooks(hooks); });
        return;
    }
    const QJsonArray downloads = hooks.value(QStringLiteral("downloads")).toArray();
    for (const QJsonValue& job : downloads)
        platform::NotificationCenter::defaultCenter().post("Add_Download", job.toObject().toVariantMap());
    if (!downloads.isEmpty()) platform::NotificationCenter::defaultCenter().post("See_Download");
    if (hooks.value(QStringLiteral("open")).toString() == QLatin1String("webshare")) {
        root->touchWIFI(nullptr);
        if (shell::NetworkHubScreen* hub = root->wifiView()) {
            static ShareHookDelegate* delegate = nullptr; // lives for the run
            delete delegate;
            delegate = new ShareHookDelegate(hub);
            delegate->open();
        }
    }
}

void startHooks() {
    // Runs for every application object made; only the one with a window takes the hooks.
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        QFile file(qEnvironmentVariable("KESTREL_TEST_HOOKS"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "test hooks: cannot read %s\n", qPrintable(file.fileName()));
            return;
        }
        runHooks(QJsonDocument::fromJson(file.readAll()).object());
    });
}

} // namespace

void installTestHooks() {
    if (qEnvironmentVariableIsEmpty("KESTREL_TEST_HOOKS")) return;
    qAddPreRoutine(startHooks);
}
