// Start-up actions a window test asks of the real program through KESTREL_TEST_HOOKS (a JSON file), to reach a
// screen without its usual way in: {"downloads": [job, ...]} posts each job as "Add_Download" and then
// "See_Download", so the Download Center fills without a server to browse. They run once the welcome screen is left.
//
// Built as a library of its own that the window tests preload into `kestrel` (tests/support/kestrel_gui.py does it
// when the variable is set): the program itself knows nothing of it. Its calls into the program resolve against the
// program's exported symbols.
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
#include <cstdlib>

namespace {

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
}

void startHooks() {
    // The program's own children (the web engine's processes, ...) are not to load it.
    unsetenv("LD_PRELOAD");
    if (qEnvironmentVariableIsEmpty("KESTREL_TEST_HOOKS")) return;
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

// Runs as the program makes its application object.
Q_COREAPP_STARTUP_FUNCTION(startHooks)
