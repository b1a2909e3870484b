// The root controller in a real window: launch, taps on the tab column, hand-overs, background, memory pressure.
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Animate.h"
#include "platform/ui/AppLifecycle.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Tag.h"
#include "platform/ui/Window.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"
#include "shell/PasswordInput.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"
#include "support/TestSupport.h"
#include "support/placeholders/PlaceholderScreens.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace shell;
using namespace shell::placeholders;

namespace {

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A thread of the shared pool asleep in a timed wait, as the kernel shows it in /proc: the background worker has
// taken its first look and keeps the task for its next round.
bool aPooledThreadSleeps() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (firstLine(task.path() / "comm") != "Thread (pooled)") continue;
        if (firstLine(task.path() / "wchan") == "hrtimer_nanosleep") return true;
        const std::string call = firstLine(task.path() / "syscall");
        const long number = std::atol(call.c_str());
        if (!call.empty() && call[0] != '-' && call != "running" && number == SYS_clock_nanosleep) return true;
#ifdef SYS_nanosleep
        if (!call.empty() && call[0] != '-' && call != "running" && number == SYS_nanosleep) return true;
#endif
    }
    return false;
}

struct Profile {
    const char* name;
    platform::Idiom idiom;
    QSize screen;
};

// One launched application in a temporary home.
class Root : public ::testing::Test {
protected:
    void launch(platform::Idiom idiom = platform::Idiom::Pad, QSize screen = QSize(768, 1024)) {
        platform::Device::current().reset();
        platform::Device::current().setIdiom(idiom);
        platform::Device::current().setScreenSize(screen);
        platform::UserDefaults::resetForTesting(m_home.filePath(QStringLiteral("defaults.ini")));
        platform::StatusBar::reset();
        platform::AnimationClock::setVirtual(true);
        useStandIns();
        resetCounters();
        stores::setKeepAlive(0);
        stores::setNetPlaybackInBackground(0);
        MainViewController::setBackgroundTickForTesting(0.01);
        m_app = std::make_unique<AppDelegate>();
        platform::AppLifecycle::shared().setDelegate(m_app.get());
        ASSERT_TRUE(m_app->application_didFinishLaunchingWithOptions({}));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_app->window()));
        // The root's second orientation pass, a moment after it loads, takes its view off the window and back (and
        // the keyboard focus with it): the test acts after it.
        ASSERT_TRUE(testsupport::runUntil([&] { return platform::pendingPerforms(root()) == 0; }, 20000));
        settle();
    }

    void TearDown() override {
        if (platform::AppLifecycle::shared().isInBackground()) platform::AppLifecycle::shared().enterForeground();
        m_app.reset();
        platform::AnimationClock::finishAll();
        platform::AnimationClock::setVirtual(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        stores::setKeepAlive(0);
        testsupport::runUntil([] { return MainViewController::backgroundWorkersRunning() == 0; }, 5000);
        platform::Device::current().reset();
    }

    // Lets pending events, deferred deletes and the animations run out.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            platform::AnimationClock::advance(1.0);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    MainViewController* root() { return m_app->mainController(); }
    platform::Window* window() { return m_app->window(); }

    // A tap where the widget is, delivered to the window as the display server would: whatever lies on top there
    // receives it.
    void tap(QWidget* target) {
        ASSERT_NE(target, nullptr);
        const QPoint at = target->mapTo(window(), target->rect().center());
        QTest::mouseClick(window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        QCoreApplication::processEvents();
    }

    // The widget the window would deliver a touch at `target`'s centre to.
    QWidget* hitAt(QWidget* target) { return window()->childAt(target->mapTo(window(), target->rect().center())); }

    static bool isInside(QWidget* w, QWidget* ancestor) {
        for (; w; w = w->parentWidget())
            if (w == ancestor) return true;
        return false;
    }

    // Pictures for review: $KESTREL_BUILD_DIR/screenshots/<name>.png.
    void saveShot(const QString& name) {
        const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
        if (build.isEmpty()) return;
        QDir().mkpath(build + "/screenshots");
        window()->grab().save(build + "/screenshots/" + name + ".png");
    }

    QString imageOf(int tab) { return root()->tabButton(tab)->property("imageName").toString(); }
    PlaceholderPlayer* player() { return qobject_cast<PlaceholderPlayer*>(root()->playerView()); }

    void writeLocks(const QVariantList& locks) {
        ASSERT_TRUE(platform::writePlist(platform::internalDataPath() + "/password.plist", locks));
    }

    testsupport::TempDocuments m_docs;
    QTemporaryDir m_home;
    std::unique_ptr<AppDelegate> m_app;
};

QVariantMap lockEntry(const QString& path, const QString& code) {
    return QVariantMap{{QStringLiteral("path"), path}, {QStringLiteral("password"), code}};
}

} // namespace

TEST_F(Root, LaunchShowsTheWelcomeScreenOverTheTabColumn) {
    for (const Profile& p : {Profile{"phone", platform::Idiom::Phone, QSize(375, 667)},
                             Profile{"pad", platform::Idiom::Pad, QSize(768, 1024)}}) {
        SCOPED_TRACE(p.name);
        launch(p.idiom, p.screen);
        ASSERT_NE(root(), nullptr);
        EXPECT_EQ(MainViewController::mainController(), root());
        ASSERT_NE(root()->splashView(), nullptr);
        QWidget* splash = root()->splashView()->view();
        EXPECT_EQ(splash->geometry(), root()->view()->rect());
        // A touch on the column reaches the welcome screen, not the tab button under it.
        EXPECT_TRUE(isInside(hitAt(root()->tabButton(0)), splash));
        EXPECT_EQ(root()->selectedTab(), 0);
        EXPECT_EQ(PlaceholderLibrary::created + PlaceholderNetworkHub::created + PlaceholderWebBrowser::created +
                      PlaceholderSettings::created + PlaceholderPlayer::created,
                  0);
        EXPECT_TRUE(root()->tabButton(5)->isHidden());
        EXPECT_TRUE(root()->tabButton(4)->isHidden());
        // A cold start in an empty home writes the settings and an empty record file.
        const QString internal = QString::fromStdString(platform::internalDataPath());
        EXPECT_EQ(QFileInfo(internal + "/settings.dat").size(), 2284);
        EXPECT_TRUE(QFileInfo::exists(internal + "/fileInfo.dat"));
        saveShot(QStringLiteral("welcome-%1").arg(QLatin1String(p.name)));
        m_app.reset();
        settle();
    }
}

TEST_F(Root, TabTapsMakeEachScreenOnceAndSlideItBackFromTheColumn) {
    launch();
    tap(root()->splashView()->btnWifiView());
    settle();
    EXPECT_EQ(root()->splashView(), nullptr);
    ASSERT_NE(root()->wifiView(), nullptr);
    EXPECT_EQ(PlaceholderNetworkHub::created, 1);
    EXPECT_EQ(root()->selectedTab(), 1);
    EXPECT_TRUE(root()->isDisplayWifi());
    EXPECT_EQ(imageOf(1), QStringLiteral("006_common_menutab_button_2_wifi_01.png"));
    EXPECT_EQ(imageOf(0), QStringLiteral("006_common_menutab_button_1_media_00.png"));

    // The screen covers the column until it slides aside by 66 points.
    QWidget* hub = root()->wifiView()->view();
    EXPECT_EQ(hub->x(), 0);
    EXPECT_TRUE(isInside(hitAt(root()->tabButton(1)), hub));
    root()->wifiView()->showRootMenu(nullptr);
    platform::AnimationClock::advance(0.15);
    EXPECT_GT(hub->x(), 0);
    EXPECT_LT(hub->x(), 66);
    settle();
    EXPECT_EQ(hub->x(), 66);
    EXPECT_EQ(root()->topController(), root()->wifiView());
    EXPECT_EQ(hitAt(root()->tabButton(1)), root()->tabButton(1));
    saveShot(QStringLiteral("column-pad"));

    // Touching the same tab again only puts the hub in front, sliding back to 0.
    tap(root()->tabButton(1));
    settle();
    EXPECT_EQ(PlaceholderNetworkHub::created, 1);
    EXPECT_EQ(hub->x(), 0);

    // Another tab: the library is made, the hub hidden, the images follow.
    root()->wifiView()->showRootMenu(nullptr);
    settle();
    tap(root()->tabButton(0));
    settle();
    ASSERT_NE(root()->folderView(), nullptr);
    EXPECT_EQ(PlaceholderLibrary::created, 1);
    EXPECT_EQ(root()->selectedTab(), 0);
    EXPECT_FALSE(root()->folderView()->hidden());
    EXPECT_TRUE(root()->wifiView()->hidden());
    EXPECT_EQ(root()->folderView()->view()->x(), 0);
    EXPECT_EQ(imageOf(0), QStringLiteral("006_common_menutab_button_1_media_01.png"));
    EXPECT_EQ(imageOf(1), QStringLiteral("006_common_menutab_button_2_wifi_00.png"));
    auto* library = qobject_cast<PlaceholderLibrary*>(root()->folderView());
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(library->log.calls.contains(QStringLiteral("doRefresh")));
}

TEST_F(Root, ScreensLiveInTheTaggedAreaOfEachProfile) {
    struct Case {
        const char* name;
        platform::Idiom idiom;
        QSize screen;
        QRect host;
    } cases[] = {
        {"phone portrait", platform::Idiom::Phone, QSize(375, 667), QRect(0, 20, 375, 647)},
        {"phone landscape", platform::Idiom::Phone, QSize(667, 375), QRect(0, 20, 667, 355)},
        {"tablet portrait", platform::Idiom::Pad, QSize(768, 1024), QRect(0, 20, 768, 1004)},
        {"tablet landscape", platform::Idiom::Pad, QSize(1024, 768), QRect(0, 20, 1024, 748)},
        {"home-indicator phone", platform::Idiom::Phone, QSize(375, 812), QRect(0, 44, 375, 734)},
        {"home-indicator phone landscape", platform::Idiom::Phone, QSize(812, 375), QRect(44, 20, 724, 334)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launch(c.idiom, c.screen);
        QWidget* host = root()->screenHost();
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(platform::tag(host), 200);
        EXPECT_EQ(window()->size(), c.screen);
        EXPECT_EQ(host->geometry(), c.host);
        EXPECT_EQ(root()->leftMenuView()->geometry().top(), c.host.top());
        EXPECT_EQ(root()->leftMenuView()->width(), 66);
        root()->touchSetting(nullptr);
        settle();
        // Framed to the area's bounds, with no status-bar offset of its own.
        EXPECT_EQ(root()->settingView()->view()->geometry(), QRect(QPoint(0, 0), c.host.size()));
        m_app.reset();
        settle();
    }
}

TEST_F(Root, ColumnLayoutFollowsThePlayerAndDownloadButtons) {
    launch();
    root()->touchExplorer(nullptr);
    platform::NotificationCenter::defaultCenter().post("Add_Download",
                                                       QVariantMap{{QStringLiteral("name"), QStringLiteral("a.mkv")},
                                                                   {QStringLiteral("type"), QStringLiteral("FTP")}});
    settle();
    ASSERT_NE(root()->downloadView(), nullptr);
    EXPECT_TRUE(root()->downloadView()->hidden()); // made in the background
    const int withDownload[] = {10, 76, 142, 208};
    for (int tab = 0; tab < 4; ++tab)
        EXPECT_EQ(root()->tabButton(tab)->y(), withDownload[tab]) << tab;
    EXPECT_EQ(root()->tabButton(5)->y(), 274);
    EXPECT_EQ(root()->contorlPannel()->widget()->height(), 330);
    EXPECT_EQ(root()->contorlPannel()->widget()->width(), 66);
    EXPECT_EQ(root()->contorlPannel()->y(), 44);
    EXPECT_EQ(root()->contorlPannel()->height(), root()->view()->height() - 20 - 44);

    root()->playerLaunched(QStringLiteral("http://127.0.0.1:9/v.mp4"));
    settle();
    EXPECT_FALSE(root()->tabButton(4)->isHidden());
    EXPECT_EQ(root()->tabButton(4)->y(), 10);
    EXPECT_EQ(root()->tabButton(0)->y(), 76);
    EXPECT_EQ(root()->tabButton(5)->y(), 340);
    EXPECT_EQ(root()->contorlPannel()->widget()->height(), 396);

    root()->finishAllDownload();
    root()->closePlayer(nullptr);
    settle();
    EXPECT_TRUE(root()->tabButton(4)->isHidden());
    EXPECT_EQ(root()->tabButton(3)->y(), 208);
    EXPECT_EQ(root()->contorlPannel()->widget()->height(), 264);
}

TEST_F(Root, HandedOverProductUrlPlaysWithItsSubtitle) {
    launch();
    m_app->application_openURL_options(
        QUrl(QStringLiteral("kestrel://?url=http://127.0.0.1:9/a%20b.mkv&subtitle=http://127.0.0.1:9/a.srt")), {});
    settle();
    EXPECT_EQ(root()->splashView(), nullptr);
    // The library is built under the player in a later turn.
    ASSERT_TRUE(testsupport::runUntil(
        [&] {
            settle();
            return root()->folderView() != nullptr;
        },
        20000));
    ASSERT_NE(player(), nullptr);
    EXPECT_TRUE(root()->playerIsTop());
    EXPECT_TRUE(player()->network);
    EXPECT_FALSE(player()->browserPlay);
    EXPECT_EQ(player()->currentFile, QStringLiteral("http://127.0.0.1:9/a b.mkv"));
    ASSERT_EQ(player()->list.size(), 2);
    const QVariantMap first = player()->list[0].toMap();
    EXPECT_EQ(first.value("size").toLongLong(), 102401);
    EXPECT_NE(first.value("type").toString(), QStringLiteral("NSFileTypeDirectory"));
    EXPECT_EQ(player()->list[1].toMap().value("name").toString(), QStringLiteral("http://127.0.0.1:9/a.srt"));
    EXPECT_FALSE(player()->hidden());
    EXPECT_TRUE(root()->folderView()->hidden());
    // The library slid aside under the player.
    EXPECT_TRUE(root()->folderView()->isShowMenu());

    // Touching the player's tab (with the player slid aside) keeps it in front; closing it goes back to the tab
    // that was selected.
    player()->showRootMenu(nullptr);
    settle();
    EXPECT_EQ(player()->view()->x(), 66);
    tap(root()->tabButton(4));
    settle();
    EXPECT_EQ(player()->view()->x(), 0);
    EXPECT_TRUE(root()->playerIsTop());
    EXPECT_TRUE(player()->isFirstResponder());
    QPointer<PlayerScreen> old = root()->playerView();
    root()->closePlayer(nullptr);
    settle();
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(root()->playerView(), nullptr);
    EXPECT_FALSE(root()->folderView()->hidden());
}

TEST_F(Root, TheLibraryBeingMadeBehindThePlayerAnswersATapOrTheClose) {
    // The library under a handed-over file is made over a few turns. A tap on its tab in between shows that one,
    // whole, over the player; a close of the player in between leaves one library, not two.
    for (const bool tapTab : {true, false}) {
        SCOPED_TRACE(tapTab ? "tab tapped" : "player closed");
        launch();
        const int before = PlaceholderLibrary::alive;
        m_app->application_openURL_options(QUrl(QStringLiteral("kestrel://?url=http://127.0.0.1:9/a.mkv")), {});
        ASSERT_TRUE(testsupport::runUntil([&] { return PlaceholderLibrary::alive > before; }, 20000));
        ASSERT_EQ(root()->folderView(), nullptr);
        ASSERT_NE(root()->playerView(), nullptr);
        if (tapTab) {
            tap(root()->tabButton(0));
            ASSERT_NE(root()->folderView(), nullptr);
            EXPECT_FALSE(root()->folderView()->hidden());
            EXPECT_EQ(root()->folderView()->view()->parentWidget(), root()->folderView()->hostView());
            EXPECT_NE(root()->playerView(), nullptr);
            auto* library = qobject_cast<PlaceholderLibrary*>(root()->folderView());
            ASSERT_NE(library, nullptr);
            EXPECT_TRUE(library->log.calls.contains(QStringLiteral("doRefresh")));
        } else {
            root()->closePlayer(nullptr);
        }
        // Whatever was left of the steps has run by now.
        ASSERT_TRUE(testsupport::runUntil(
            [&] {
                settle();
                return root()->folderView() != nullptr;
            },
            20000));
        settle();
        EXPECT_EQ(PlaceholderLibrary::alive, before + 1);
        EXPECT_FALSE(root()->folderView()->hidden());
    }
}

TEST_F(Root, HandedOverFileBelowALockedFolderWaitsBehindThePad) {
    launch();
    const QString docs = QString::fromStdString(m_docs.path());
    // Movies is locked: on disk ".Movies", in the list "Documents/Movies". The file is one folder further down.
    QDir().mkpath(docs + "/.Movies/Sub");
    QFile(docs + "/.Movies/Sub/a.mkv").open(QIODevice::WriteOnly);
    writeLocks({lockEntry(docs + "/Movies", QStringLiteral("4711"))});

    m_app->application_openURL_options(QUrl::fromLocalFile(docs + "/.Movies/Sub/a.mkv"), {});
    settle();
    ASSERT_NE(player(), nullptr);
    EXPECT_TRUE(player()->pauseAfterLoading);
    EXPECT_FALSE(player()->network);
    EXPECT_EQ(player()->currentFile, docs + "/.Movies/Sub/a.mkv");
    EXPECT_EQ(player()->list[0].toMap().value("name").toString(), docs + "/.Movies/Sub/a.mkv");
    auto* pad = qobject_cast<PasswordInput*>(root()->presentedViewController());
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->type(), 3);
    EXPECT_EQ(pad->path(), docs + "/Movies");
    EXPECT_TRUE(pad->view()->isVisible());

    const int wrong[4] = {1, 2, 3, 4};
    const int right[4] = {4, 7, 1, 1};
    EXPECT_FALSE(root()->passwordInput(pad, wrong));
    root()->setIsLocking(true);
    EXPECT_TRUE(root()->passwordInput(pad, right));
    EXPECT_FALSE(root()->isLocking());

    // Pads of other types are not this controller's to accept.
    PasswordInput other(QStringLiteral("PasswordInput"));
    other.setType(1);
    other.setPath(docs + "/Movies");
    EXPECT_FALSE(root()->passwordInput(&other, right));

    // A file outside any locked folder opens without a pad.
    root()->dismissViewController(false);
    settle();
    QFile(docs + "/b.mkv").open(QIODevice::WriteOnly);
    m_app->application_openURL_options(QUrl::fromLocalFile(docs + "/b.mkv"), {});
    settle();
    EXPECT_EQ(root()->presentedViewController(), nullptr);
    EXPECT_EQ(player()->log.calls.count(QStringLiteral("setPauseAfterLoading")), 1);
}

TEST_F(Root, TheRightCodeTypedOnThePadLetsTheFileThrough) {
    launch(platform::Idiom::Phone, QSize(375, 667));
    const QString docs = QString::fromStdString(m_docs.path());
    QDir().mkpath(docs + "/.Kids");
    writeLocks({lockEntry(docs + "/Kids", QStringLiteral("2580"))});
    m_app->application_openURL_options(QUrl(QStringLiteral("kestrel://?url=file://") + docs + "/.Kids/c.mkv"), {});
    settle();
    auto* pad = qobject_cast<PasswordInput*>(root()->presentedViewController());
    ASSERT_NE(pad, nullptr);
    auto key = [&](int digit) -> QWidget* {
        for (QPushButton* b : pad->view()->findChildren<QPushButton*>())
            if (b->isVisible() && b->property("tag").toInt() == digit && b->property("tag").isValid()) return b;
        return nullptr;
    };
    for (int d : {1, 1, 1, 1})
        tap(key(d));
    // The wrong code is checked and the pad takes digits again; it stays: no dismissal begun, none scheduled.
    ASSERT_TRUE(testsupport::runUntil(
        [&] {
            settle();
            return root()->presentedViewController() != pad || pad->currentIndex() == 0;
        },
        60000));
    settle();
    ASSERT_EQ(root()->presentedViewController(), pad); // wrong: the pad stays
    EXPECT_FALSE(pad->isBeingDismissed());
    EXPECT_EQ(platform::pendingPerforms(pad), 0);
    for (int d : {2, 5, 8, 0})
        tap(key(d));
    EXPECT_TRUE(testsupport::runUntil(
        [&] {
            settle();
            return root()->presentedViewController() == nullptr;
        },
        20000));
}

TEST_F(Root, BackgroundKeepsTheTaskOnlyWhileSomethingRunsAndRelocksOnce) {
    launch();
    root()->touchExplorer(nullptr);
    auto* library = qobject_cast<PlaceholderLibrary*>(root()->folderView());
    ASSERT_NE(library, nullptr);
    library->lockAnswer = true;
    auto& life = platform::AppLifecycle::shared();

    // Nothing running: the task ends at once. The settings are saved on the way.
    const QString settings = QString::fromStdString(platform::internalDataPath()) + "/settings.dat";
    GetSettingValue()->useAutoPlayNext = 1;
    life.enterBackground();
    EXPECT_EQ(stores::inBackground(), 1);
    QFile saved(settings);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().mid(64, 4), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_TRUE(testsupport::runUntil([&] { return life.runningBackgroundTasks() == 0; }));
    EXPECT_EQ(library->log.calls.count(QStringLiteral("checkLock")), 1);
    EXPECT_TRUE(root()->isLocking());
    life.enterForeground();
    EXPECT_EQ(stores::inBackground(), 0);

    // A server keeps it until the return to the foreground. No second pad while one is pending.
    stores::setKeepAlive(1);
    ASSERT_FALSE(aPooledThreadSleeps());
    life.enterBackground();
    EXPECT_TRUE(testsupport::runUntil(aPooledThreadSleeps, 60000)) << "the worker never waited for its next round";
    EXPECT_EQ(life.runningBackgroundTasks(), 1);
    EXPECT_EQ(library->log.calls.count(QStringLiteral("checkLock")), 1);
    root()->touchDownload(nullptr);
    auto* downloads = qobject_cast<PlaceholderDownloadCenter*>(root()->downloadView());
    life.enterForeground();
    EXPECT_TRUE(testsupport::runUntil([&] { return life.runningBackgroundTasks() == 0; }));
    EXPECT_EQ(downloads->restarts, 1);

    // ... and at most 590 rounds when nobody comes back.
    MainViewController::setBackgroundTickForTesting(0.001);
    life.enterBackground();
    EXPECT_TRUE(testsupport::runUntil([&] { return life.runningBackgroundTasks() == 0; }, 20000));
    EXPECT_EQ(stores::inBackground(), 1);
    life.enterForeground();
}

TEST_F(Root, MinimisingTheWindowIsTheBackground) {
    launch();
    window()->showMinimized();
    EXPECT_TRUE(testsupport::runUntil([] { return stores::inBackground() == 1; }, 20000));
    window()->showNormal();
    EXPECT_TRUE(testsupport::runUntil([] { return stores::inBackground() == 0; }, 20000));
}

TEST_F(Root, MemoryWarningReleasesWhatIsNotInFront) {
    launch();
    int released = 0;
    platform::NotificationCenter::defaultCenter().addObserver(this, "NotiFtpSubViewsRelease",
                                                              [&](const platform::Notification&) { ++released; });
    for (bool keepAlive : {false, true}) {
        SCOPED_TRACE(keepAlive ? "sharing server running" : "idle");
        stores::setKeepAlive(keepAlive);
        released = 0;
        root()->touchWIFI(nullptr);
        root()->touchWeb(nullptr);
        root()->touchSetting(nullptr);
        root()->touchExplorer(nullptr);
        root()->playerLaunched(QStringLiteral("http://127.0.0.1:9/v.mp4"));
        root()->touchExplorer(nullptr); // the player stays, behind the library
        settle();
        ASSERT_NE(root()->playerView(), nullptr);
        platform::AppLifecycle::shared().receiveMemoryWarning();
        settle();
        EXPECT_NE(root()->folderView(), nullptr);
        EXPECT_EQ(root()->webView(), nullptr);
        EXPECT_EQ(root()->settingView(), nullptr);
        EXPECT_EQ(root()->playerView(), nullptr);
        EXPECT_EQ(PlaceholderPlayer::alive, 0);
        EXPECT_EQ(root()->wifiView() != nullptr, keepAlive);
        EXPECT_EQ(released, keepAlive ? 0 : 1);
    }
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    stores::setKeepAlive(0);

    // With the player in front it stays.
    root()->playerLaunched(QStringLiteral("http://127.0.0.1:9/v.mp4"));
    platform::AppLifecycle::shared().receiveMemoryWarning();
    settle();
    EXPECT_NE(root()->playerView(), nullptr);
    EXPECT_EQ(root()->folderView(), nullptr);
}

TEST_F(Root, ClosingReturnsToTheTabBefore) {
    launch();
    tap(root()->splashView()->btnBrowserView());
    settle();
    root()->playerLaunched(QStringLiteral("http://127.0.0.1:9/v.mp4"));
    EXPECT_TRUE(player()->browserPlay);
    root()->closePlayer(nullptr);
    settle();
    EXPECT_EQ(root()->selectedTab(), 2);
    EXPECT_FALSE(root()->webView()->hidden());

    root()->touchDownload(nullptr);
    EXPECT_TRUE(root()->isDisplayDownloader());
    EXPECT_EQ(root()->downloadView()->beforeSelectedTab(), 2);
    root()->closeDownloadView();
    settle();
    EXPECT_EQ(root()->selectedTab(), 2);
    EXPECT_TRUE(root()->downloadView()->hidden());
    EXPECT_FALSE(root()->webView()->hidden());

    // After the home button nothing is reopened.
    root()->playerLaunched(QStringLiteral("http://127.0.0.1:9/v.mp4"));
    settle();
    player()->showRootMenu(nullptr);
    settle();
    tap(root()->homeButton());
    settle();
    ASSERT_NE(root()->splashView(), nullptr);
    EXPECT_DOUBLE_EQ(platform::alpha(root()->splashView()->view()), 1.0);
    EXPECT_EQ(root()->selectedTab(), -1);
    EXPECT_EQ(root()->playerView(), nullptr);
    EXPECT_EQ(root()->downloadView(), nullptr);
    EXPECT_EQ(root()->webView(), nullptr);
    EXPECT_EQ(root()->contorlPannel()->y(), 44);
    root()->closePlayer(nullptr);
    settle();
    EXPECT_EQ(root()->webView(), nullptr);
    EXPECT_EQ(root()->folderView(), nullptr);
}

TEST_F(Root, TheMenuOpensWhileThePlayerSlidesIn) {
    // The player slides in from the tab column (66 to 0); the menu asked for on the way sends it back to 66, whether
    // before it moved or midway.
    for (double after : {0.0, 0.1}) {
        SCOPED_TRACE(after);
        launch();
        root()->playerLaunched(QStringLiteral("http://127.0.0.1:9/v.mp4"));
        QWidget* v = player()->view();
        platform::AnimationClock::advance(after);
        EXPECT_LE(v->x(), 66);
        player()->showRootMenu(nullptr);
        settle();
        EXPECT_TRUE(player()->isShowMenu());
        EXPECT_FALSE(player()->isMenuSliding());
        EXPECT_EQ(v->x(), 66);
        m_app.reset();
        settle();
    }
}

TEST_F(Root, EveryTabButtonAnswersBesideAScreenSlidAside) {
    // The player lives in the tagged area on a phone and over the whole root view on a tablet; either way, once the
    // screen in front has slid aside, a tap anywhere on the column reaches the button there.
    for (const Profile& p : {Profile{"phone", platform::Idiom::Phone, QSize(375, 667)},
                             Profile{"pad", platform::Idiom::Pad, QSize(768, 1024)}}) {
        SCOPED_TRACE(p.name);
        launch(p.idiom, p.screen);
        m_app->application_openURL_options(QUrl(QStringLiteral("kestrel://?url=http://127.0.0.1:9/a.mkv")), {});
        platform::NotificationCenter::defaultCenter().post("Add_Download",
                                                           QVariantMap{{QStringLiteral("name"), QStringLiteral("a")}});
        settle();
        auto screenOf = [&](int tab) -> BaseViewController* {
            BaseViewController* screens[6] = {root()->folderView(),  root()->wifiView(),   root()->webView(),
                                              root()->settingView(), root()->playerView(), root()->downloadView()};
            return screens[tab];
        };
        // The player brought up in front covers the column until it slides aside.
        EXPECT_TRUE(isInside(hitAt(root()->tabButton(4)), root()->playerView()->view()));
        // Each step slides the screen in front aside and taps the next tab, the player's own included.
        int front = 4;
        for (int next : {4, 0, 4, 1, 2, 4, 3, 5, 4, 5, 0, 3, 2, 1, 0}) {
            SCOPED_TRACE(testing::Message() << front << " slid, tap " << next);
            screenOf(front)->showRootMenu(nullptr);
            settle();
            ASSERT_EQ(screenOf(front)->view()->x(), 66);
            for (int tab = 0; tab < 6; ++tab)
                EXPECT_EQ(hitAt(root()->tabButton(tab)), root()->tabButton(tab)) << tab;
            tap(root()->tabButton(next));
            settle();
            ASSERT_NE(screenOf(next), nullptr);
            EXPECT_FALSE(screenOf(next)->hidden());
            EXPECT_EQ(screenOf(next)->view()->x(), 0);
            EXPECT_EQ(root()->playerIsTop(), next == 4);
            if (next != 4) {
                EXPECT_EQ(root()->selectedTab(), next);
            }
            front = next;
        }
        m_app.reset();
        settle();
    }
}

// The real program: a second `kestrel URL` hands its URL to the one already running, which plays it.
TEST(Kestrel, SecondInstanceHandsItsUrlToTheRunningOne) {
    const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
    const QString program = (build.isEmpty() ? QStringLiteral(".") : build) + QStringLiteral("/kestrel");
    if (!QFile::exists(program)) GTEST_SKIP() << "no kestrel program at " << program.toStdString();
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KESTREL_HANDOVER_NAME", home.filePath("handover.sock"));
    env.insert("KESTREL_DOCUMENTS", home.filePath("Documents"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("QT_QPA_PLATFORM", "offscreen");

    // The first instance plays what its own command line names.
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(program, {"kestrel://?url=http://127.0.0.1:9/first.mkv"});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return QFile::exists(home.filePath("handover.sock")) || first.state() != QProcess::Running; }, 20000));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(program, {"kestrel://?url=http://127.0.0.1:9/m%20v.mkv&subtitle=http://127.0.0.1:9/m.srt"});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 0);
    QByteArray out;
    testsupport::runUntil(
        [&] {
            first.waitForReadyRead(50);
            out += first.readAllStandardOutput();
            return out.contains("player:");
        },
        20000);
    testsupport::runUntil(
        [&] {
            first.waitForReadyRead(50);
            out += first.readAllStandardOutput();
            return out.contains("m v.mkv");
        },
        20000);
    EXPECT_TRUE(out.contains("player: network file=http://127.0.0.1:9/first.mkv list=1 entries encoding=0"))
        << out.toStdString();
    // The media and its subtitle.
    EXPECT_TRUE(out.contains("player: network file=http://127.0.0.1:9/m v.mkv list=2 entries encoding=0"))
        << out.toStdString();
    first.terminate();
    if (!first.waitForFinished(5000)) first.kill();
}

namespace {

// A listener of another local user (a bare uid, no account needed): it says "ready" once it listens, then reports each
// piece it is sent as a "got" line. "hold" keeps every connection open and never answers; "ok" answers as a running
// window does once a hand-over is complete.
const char* const kOtherUsersListener = R"(
import os, select, socket, sys
path, mode = sys.argv[1:3]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o777)
server.listen(8)
print("ready", flush=True)
peers = {}
while True:
    readable, _, _ = select.select([server] + list(peers), [], [])
    for s in readable:
        if s is server:
            peers[server.accept()[0]] = b""
            continue
        data = s.recv(65536)
        if data:
            print("got", repr(data), flush=True)
            peers[s] += data
        done = peers[s].endswith(b"\n\n") or peers[s] == b"\n"
        if mode == "ok" and done:
            s.sendall(b"OK\n")
        if not data or mode == "ok" and done:
            s.close()
            del peers[s]
)";

} // namespace

// Another local user who listens where a `kestrel` might look for its running window (a name in the shared
// temporary folder worked out from the Documents path, a runtime folder that is not the user's own, a name given in
// a shared folder) neither holds nor swallows the start: it gets nothing, this start opens its own window, and a
// later start hands over to that window, not to the other user. The program runs as root; the other user is a uid
// that no account needs.
TEST(Kestrel, AnotherUsersSocketNeverTakesAStart) {
    const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
    const QString program = (build.isEmpty() ? QStringLiteral(".") : build) + QStringLiteral("/kestrel");
    if (!QFile::exists(program)) GTEST_SKIP() << "no kestrel program at " << program.toStdString();
    if (geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
    constexpr uid_t other = 47123;

    struct Case {
        const char* what;
        const char* mode;  // the other user's listener
        const char* place; // "temp": a name in the temporary folder that anyone can work out; "runtime-theirs",
                           // "runtime-open": the runtime folder is the other user's, or open to all; "named": the
                           // name given, in the temporary folder
    } cases[] = {
        {"predictable name in the temporary folder, held open", "hold", "temp"},
        {"predictable name in the temporary folder, answered", "ok", "temp"},
        {"runtime folder of the other user", "hold", "runtime-theirs"},
        {"runtime folder open to all", "ok", "runtime-open"},
        {"forced name in a shared folder", "hold", "named"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        ::chmod(QFile::encodeName(root.path()).constData(), 0755); // the other user passes through
        const QString docs = root.filePath("Documents");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"XDG_RUNTIME_DIR", "KESTREL_HANDOVER_NAME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY", "DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert("HOME", root.filePath("home"));
        env.insert("KESTREL_DOCUMENTS", docs);
        env.insert("XDG_CONFIG_HOME", root.filePath("config"));
        env.insert("XDG_DATA_HOME", root.filePath("data"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QDir().mkpath(root.filePath("home"));
        // A temporary folder as the system's is, shared by all, so that nothing of the test's stays behind.
        const QString temp = root.filePath("tmp");
        QDir().mkpath(temp);
        ::chmod(QFile::encodeName(temp).constData(), 01777);
        env.insert("TMPDIR", temp);
        // What another user can work out of the display's name (none here) and the Documents path.
        const QString tag = QString::fromLatin1(
            QCryptographicHash::hash("\n" + QFile::encodeName(docs), QCryptographicHash::Sha1).toHex().left(12));
        QString theirs;
        const QByteArray place = c.place;
        if (place == "temp") {
            theirs = temp + QStringLiteral("/kestrel-0-") + tag;
        } else if (place == "named") {
            theirs = temp + QStringLiteral("/handover.sock");
            env.insert("KESTREL_HANDOVER_NAME", theirs);
        } else {
            const QString runtime = root.filePath("run");
            QDir().mkpath(runtime);
            const QByteArray r = QFile::encodeName(runtime);
            if (place == "runtime-theirs") {
                ASSERT_EQ(::chown(r.constData(), other, other), 0);
                ::chmod(r.constData(), 0700);
            } else {
                ::chmod(r.constData(), 0777);
            }
            theirs = runtime + QStringLiteral("/kestrel-") + tag + QStringLiteral(".sock");
            env.insert("XDG_RUNTIME_DIR", runtime);
        }
        QProcess listener;
        listener.start(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=%1").arg(other), QStringLiteral("--regid=%1").arg(other),
                        QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                        QString::fromLatin1(kOtherUsersListener), theirs, QString::fromLatin1(c.mode)});
        QByteArray heard;
        auto listen = [&](const QByteArray& what) {
            listener.waitForReadyRead(50);
            heard += listener.readAllStandardOutput();
            return heard.contains(what) || listener.state() != QProcess::Running;
        };
        ASSERT_TRUE(testsupport::runUntil([&] { return listen("ready\n"); }, 20000));
        ASSERT_TRUE(heard.contains("ready\n")) << listener.readAllStandardError().toStdString();

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(program, {"kestrel://?url=http://127.0.0.1:9/film.mkv"});
        ASSERT_TRUE(first.waitForStarted());
        QByteArray out, err;
        auto firstSays = [&](const QByteArray& what) {
            first.waitForReadyRead(50);
            out += first.readAllStandardOutput();
            err += first.readAllStandardError();
            return out.contains(what) || first.state() != QProcess::Running;
        };
        // It plays what its own command line names, in a window of its own.
        testsupport::runUntil([&] { return firstSays("film.mkv"); }, 60000);
        EXPECT_TRUE(out.contains("player: network file=http://127.0.0.1:9/film.mkv"))
            << out.toStdString() << err.toStdString();
        EXPECT_EQ(first.state(), QProcess::Running) << err.toStdString();

        if (place == "named") {
            // The name is the other user's: no channel here, and their socket stays where it is.
            EXPECT_TRUE(err.contains("URL hand-over channel not available")) << err.toStdString();
            EXPECT_TRUE(QFileInfo(theirs).exists());
        } else {
            // The next start hands over to that window.
            QProcess second;
            second.setProcessEnvironment(env);
            second.start(program, {"kestrel://?url=http://127.0.0.1:9/second.mkv"});
            EXPECT_TRUE(second.waitForFinished(60000));
            EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
            testsupport::runUntil([&] { return firstSays("second.mkv"); }, 60000);
            EXPECT_TRUE(out.contains("player: network file=http://127.0.0.1:9/second.mkv")) << out.toStdString();
        }
        listen("");
        EXPECT_FALSE(heard.contains("got")) << heard.toStdString();

        first.terminate();
        if (!first.waitForFinished(10000)) first.kill();
        first.waitForFinished();
        listener.kill();
        listener.waitForFinished();
    }
}

TEST_F(Root, OtherHandOversGoToTheirPlaces) {
    launch();
    const QString docs = QString::fromStdString(m_docs.path());
    QStringList dropbox;
    m_app->dropboxRedirectHandler = [&](const QUrl& url) { dropbox << url.toString(); };
    int google = 0;
    m_app->googleSignInHandler = [&](const QUrl&, const QString&, const QVariant&) {
        ++google;
        return false;
    };

    // No Dropbox key configured: its redirect claims nothing, and the product scheme still plays.
    EXPECT_TRUE(m_app->application_openURL_options(QUrl(QStringLiteral("db-://1/connect")), {}));
    EXPECT_TRUE(dropbox.isEmpty());
    platform::UserDefaults::standard().setString(QStringLiteral("DropboxAppKey"), QStringLiteral("abc123"));
    EXPECT_TRUE(m_app->application_openURL_options(QUrl(QStringLiteral("db-abc123://oauth/connect?state=x")),
                                                   {{QStringLiteral("source"), QStringLiteral("browser")}}));
    EXPECT_EQ(dropbox, QStringList{QStringLiteral("db-abc123://oauth/connect?state=x")});
    EXPECT_EQ(root()->playerView(), nullptr);

    // A Google redirect nobody handles falls through to the Inbox rule, which fetches nothing.
    m_app->application_openURL_options(QUrl(QStringLiteral("com.googleusercontent.apps.1-x:/oauth2redirect")), {});
    EXPECT_EQ(google, 1);
    EXPECT_FALSE(QFileInfo::exists(docs + "/INBOX/oauth2redirect"));

    // A file from the system's Inbox moves into INBOX and is not played.
    QDir().mkpath(docs + "/Inbox");
    QFile(docs + "/Inbox/clip.mkv").open(QIODevice::WriteOnly);
    m_app->application_openURL_options(QUrl::fromLocalFile(docs + "/Inbox/clip.mkv"), {});
    EXPECT_TRUE(QFileInfo::exists(docs + "/INBOX/clip.mkv"));
    EXPECT_FALSE(QFileInfo::exists(docs + "/Inbox/clip.mkv"));
    EXPECT_EQ(root()->playerView(), nullptr);

    // Before system 11 such files are left alone.
    platform::Device::current().setSystemVersion("10.3");
    QFile(docs + "/Inbox/old.mkv").open(QIODevice::WriteOnly);
    m_app->application_openURL_options(QUrl::fromLocalFile(docs + "/Inbox/old.mkv"), {});
    EXPECT_TRUE(QFileInfo::exists(docs + "/Inbox/old.mkv"));
    EXPECT_FALSE(QFileInfo::exists(docs + "/INBOX/old.mkv"));
    platform::Device::current().setSystemVersion("12.0");

    m_app->application_openURL_options(QUrl(QStringLiteral("KESTREL://host/clip.mp4")), {});
    settle();
    ASSERT_NE(player(), nullptr);
    EXPECT_EQ(player()->currentFile, QStringLiteral("host/clip.mp4"));
}

TEST_F(Root, LandscapeSettingTurnsTheWindow) {
    for (const Profile& p : {Profile{"phone", platform::Idiom::Phone, QSize(375, 667)},
                             Profile{"pad", platform::Idiom::Pad, QSize(768, 1024)}}) {
        SCOPED_TRACE(p.name);
        launch(p.idiom, p.screen);
        QPointer<SplashViewController> splash = root()->splashView();
        root()->touchSetting(nullptr);
        // The window turns while the screen still slides in: the turn's size holds.
        platform::AnimationClock::advance(0.1);
        ASSERT_GT(root()->settingView()->view()->x(), 0);
        stores::setUseLandscape(true);
        root()->becomeLandscape();
        settle();
        EXPECT_EQ(window()->size(), p.screen.transposed());
        EXPECT_EQ(root()->settingView()->view()->geometry(), QRect(QPoint(0, 0), root()->screenHost()->size()));
        EXPECT_EQ(root()->screenHost()->geometry(), QRect(0, 20, p.screen.height(), p.screen.width() - 20));
        ASSERT_FALSE(splash.isNull());
        EXPECT_EQ(splash->view()->geometry(), root()->view()->rect());
        // With the rotation lock on and a player open while wide, no orientation is offered: the window stays.
        stores::setRotationLock(true);
        root()->playerLaunched(QStringLiteral("http://127.0.0.1:9/v.mp4"));
        EXPECT_EQ(root()->supportedInterfaceOrientations(), 0);
        stores::setUseLandscape(false);
        root()->becomeLandscape();
        settle();
        EXPECT_EQ(window()->size(), p.screen.transposed());
        // Once the player is gone the ordinary rule (30) lets it be.
        root()->closePlayer(nullptr);
        settle();
        EXPECT_EQ(root()->supportedInterfaceOrientations(), 30);
        stores::setRotationLock(false);
        m_app.reset();
        settle();
    }
}
