/*
 * Replays start-up actions from a JSON file by posting them as notifications. installTestHooks()
 * registers startHooks(), which puts the file read off until the event loop runs, because it is
 * called while the application object is still being constructed. runHooks() then waits for the
 * main controller and for its welcome screen to go before it posts anything.
 */
#include "app/TestHooks.h"

#include "platform/foundation/NotificationCenter.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {

void runHooks(const QJsonObject& hooks) {
    shell::AppDelegate* app = shell::AppDelegate::shared();
    shell::MainViewController* root = app ? app->mainController() : nullptr;
    // Acts once the user has left the welcome screen, as a person would before reaching these screens.
    const bool welcome =
        root && root->splashView() && root->splashView()->isViewLoaded() && root->splashView()->view()->isVisible();
    // Polls every 100 ms without blocking the event loop; the parsed hooks travel by value in the
    // lambda, so nothing has to outlive this call.
    if (!root || welcome) {
        QTimer::singleShot(100, qApp, [hooks] { runHooks(hooks); });
        return;
    }
    const QJsonArray downloads = hooks.value(QStringLiteral("downloads")).toArray();
    for (const QJsonValue& job : downloads)
        platform::NotificationCenter::defaultCenter().post("Add_Download", job.toObject().toVariantMap());
    if (!downloads.isEmpty()) platform::NotificationCenter::defaultCenter().post("See_Download");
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
        // Text that is not a JSON object parses to an empty one, so nothing gets posted.
        runHooks(QJsonDocument::fromJson(file.readAll()).object());
    });
}

} // namespace

void installTestHooks() {
    if (qEnvironmentVariableIsEmpty("KESTREL_TEST_HOOKS")) return;
    qAddPreRoutine(startHooks);
}
