// Plays a file in the player screen and switches TV-out on and off, printing where the picture is after each step
// as one JSON line. Run it on Qt's offscreen platform configured with two screens:
//   QT_QPA_PLATFORM=offscreen:configfile=screens.json tvout-probe FILE
#include "FolderView/LibraryServices.h"
#include "FolderView/PlayListServices.h"
#include "platform/ui/AppLifecycle.h"
#include "player/EngineServices.h"
#include "player/KestrelMainView.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"
#include "shell/SettingValue.h"
#include "support/placeholders/PlaceholderScreens.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QWindow>
#include <cstdio>

namespace {

// Runs the event loop until `done` holds or `ms` have passed, so timers, signals and repaints go
// on meanwhile. It does not say which of the two ended the wait: a caller that cares tests its own
// condition afterwards. A `done` that is always false makes it a fixed pause.
void waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// With no view, or a view without a player, the line holds only the step, the screen count and the
// TV-out flag.
void report(const char* step, KestrelMainView* s) {
    QJsonObject o;
    o["step"] = step;
    o["screens"] = static_cast<int>(QGuiApplication::screens().size());
    o["tvout"] = GetGlobalValue()->externalDisplayOn.load();
    KSMainPlayer* p = s ? s->player() : nullptr;
    if (p) {
        QWidget* top = p->window();
        // A widget has no window handle until its native window exists; the screen is then printed
        // as an empty string.
        QScreen* screen = top->windowHandle() ? top->windowHandle()->screen() : nullptr;
        o["window"] = top->objectName().isEmpty() ? QString::fromLatin1(top->metaObject()->className())
                                                  : top->objectName();
        o["screen"] = screen ? screen->name() : QString();
        o["window_size"] = QJsonArray{top->width(), top->height()};
        o["picture_size"] = QJsonArray{p->width(), p->height()};
        o["playing"] = p->playbackStatus();
    }
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    // Into a pipe stdout is buffered in blocks; flushing hands over each step even if a later one
    // crashes.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tvout-probe FILE\n");
        return 2;
    }
    QApplication app(argc, argv);
    // The real player; the other screens are stand-ins.
    shell::placeholders::useStandIns();
    installLibraryStoreServices();
    installEngineServices();
    installPlayListServices();
    shell::ScreenFactories::shared().player = [](shell::MainViewController* p) -> shell::PlayerScreen* {
        return new KestrelMainView(p);
    };
    shell::AppDelegate delegate;
    platform::AppLifecycle::shared().setDelegate(&delegate);
    delegate.application_didFinishLaunchingWithOptions({});
    // The system player's picture: the offscreen platform has no GL widgets.
    GetSettingValue()->decodeMode = 1;
    delegate.mainController()->playerLaunched(QStringLiteral("file://") + QString::fromLocal8Bit(argv[1]), std::nullopt,
                                              std::nullopt);
    KestrelMainView* s = KestrelMainView::mainView();
    bool loaded = false;
    // `loaded` stays false without a view, after a failed open and on a timeout alike, so the
    // check below returns before `s` is used. A failed open still waits out the full 20 s.
    if (s) QObject::connect(s, &KestrelMainView::loaded, [&](bool ok) { loaded = ok; });
    waitFor([&] { return loaded; }, 20000);
    if (!loaded) {
        std::fprintf(stderr, "tvout-probe: the file did not open\n");
        return 1;
    }
    waitFor([] { return false; }, 800);
    report("opened", s);
    s->touchTVOut();
    waitFor([] { return false; }, 800);
    report("on", s);
    // The same call as for switching on: it toggles, so the order of the steps matters.
    s->touchTVOut();
    waitFor([] { return false; }, 1500);
    report("off", s);
    delegate.mainController()->freePlayer();
    // No event loop runs after this point, so objects given to deleteLater() are deleted here,
    // while the application and the delegate still exist. `s` must not be used from here on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
