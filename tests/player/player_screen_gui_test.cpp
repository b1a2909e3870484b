// The player screen in a real window with the real playback engine and small clips made by ffmpeg: the play list
// and its rules, resume, the transport (jumps, hold to seek, speed), the bars' buttons, scaling, gestures, the end
// of a file and lists that do not open. Screenshots go to <build>/screenshots/player/.
#include "FolderView/LibraryServices.h"
#include "FolderView/PlayListServices.h"
#include "platform/av/AudioQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Animate.h"
#include "platform/ui/AppLifecycle.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Window.h"
#include "player/ControlBars.h"
#include "player/EngineServices.h"
#include "player/GestureView.h"
#include "player/KestrelMainView.h"
#include "player/PlayCtrlView.h"
#include "shell/AppDelegate.h"
#include "shell/ExtChecker.h"
#include "shell/FileInfo.h"
#include "shell/MainViewController.h"
#include "shell/SettingValue.h"
#include "shell/SplashViewController.h"
#include "shell/TabScreens.h"
#include "support/EngineFixtures.h"
#include "support/TestSupport.h"
#include "support/placeholders/PlaceholderScreens.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace shell;

namespace {

QString g_media; // clips shared by every test of the program

QVariantMap entry(const QString& dir, const QString& name) {
    const qint64 size = QFileInfo(dir + "/" + name).size();
    return QVariantMap{{"name", name}, {"size", size}, {"type", QStringLiteral("NSFileTypeRegular")}};
}

class PlayerScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static QTemporaryDir dir;
        g_media = dir.path();
        const std::string d = g_media.toStdString();
        // 100 s of a tiny picture with a tone; two short clips; two music files; a subtitle; damaged files.
        const std::string av = "-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest ";
        testsupport::makeMedia(d, "long.mkv",
                               "-f lavfi -i testsrc=size=64x48:rate=5:duration=100 -f lavfi -i "
                               "sine=frequency=440:duration=100 " + av);
        testsupport::makeMedia(d, "a.mkv", "-f lavfi -i testsrc=size=64x48:rate=5:duration=12 -f lavfi -i "
                                           "sine=frequency=440:duration=12 " + av);
        testsupport::makeMedia(d, "b.mkv", "-f lavfi -i testsrc=size=64x48:rate=5:duration=12 -f lavfi -i "
                                           "sine=frequency=660:duration=12 " + av);
        testsupport::makeMedia(d, "short.mkv", "-f lavfi -i testsrc=size=64x48:rate=5:duration=3 -f lavfi -i "
                                               "sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast "
                                               "-pix_fmt yuv420p -c:a pcm_s16le -shortest ");
        for (const char* m : {"m1.mp3", "m2.mp3"})
            testsupport::makeMedia(d, m, "-f lavfi -i sine=frequency=500:duration=8 -b:a 128k ");
        QFile srt(g_media + "/a.srt");
        srt.open(QIODevice::WriteOnly);
        srt.write("1\n00:00:00,000 --> 00:00:05,000\nhello\n");
        srt.close();
        for (const char* bad : {"bad1.mp4", "bad2.mp4"}) {
            QFile f(g_media + "/" + bad);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(150000, 'x')); // text, big enough to count as media
        }
    }

    void launch(platform::Idiom idiom = platform::Idiom::Phone, QSize screen = QSize(375, 667)) {
        platform::Device::current().reset();
        platform::Device::current().setIdiom(idiom);
        platform::Device::current().setScreenSize(screen);
        platform::UserDefaults::resetForTesting(m_home.filePath(QStringLiteral("defaults.ini")));
        platform::StatusBar::reset();
        placeholders::useStandIns();
        installLibraryStoreServices();
        installEngineServices();
        installPlayListServices();
        ScreenFactories::shared().player = [](MainViewController* p) -> PlayerScreen* { return new KestrelMainView(p); };
        m_app = std::make_unique<AppDelegate>();
        platform::AppLifecycle::shared().setDelegate(m_app.get());
        ASSERT_TRUE(m_app->application_didFinishLaunchingWithOptions({}));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_app->window()));
        // The root's second orientation pass, a moment after it loads, takes its view off the window and back (and
        // the keyboard focus with it): the test acts after it.
        ASSERT_TRUE(testsupport::runUntil([&] { return platform::pendingPerforms(root()) == 0; }, 20000));
        // The window of an earlier test going away may have sent the application to the background.
        if (platform::AppLifecycle::shared().isInBackground()) platform::AppLifecycle::shared().enterForeground();
        GetGlobalValue()->inBackground = 0;
        delete root()->splashView(); // as a hand-over does
        root()->touchExplorer(nullptr);
        SettingValue* s = GetSettingValue();
        s->decodeMode = 2; // the software core: seeks and ends are the core's own
        s->useAutoHideMenu = 0;
        s->useAutoPlayNext = 0;
        s->useResume = 1;
        s->useGestureMessage = 1;
        platform::AudioQueue::setSystemVolume(1.0f);
    }
    void TearDown() override {
        if (m_app && root() && root()->playerView()) root()->freePlayer();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        GetGlobalValue()->inBackground = 0;
        platform::Device::current().reset();
    }
    MainViewController* root() { return m_app->mainController(); }
    KestrelMainView* screen() { return KestrelMainView::mainView(); }

    // Opens `file` of the media folder with the folder's entries `names` as its list; true once it opened.
    bool open(const QStringList& names, const QString& file, bool expectOk = true) {
        QVariantList list;
        for (const QString& n : names)
            list << entry(g_media, n);
        PlayerScreen* p = root()->getPlayer();
        p->setIsBrowserPlay(false);
        p->setFolderList(list, g_media, file);
        root()->playerSelectedFromFolderView(nullptr);
        return waitLoaded(expectOk);
    }
    bool waitLoaded(bool expectOk = true) {
        KestrelMainView* s = screen();
        if (!s) return false;
        bool done = false, result = false;
        auto c = QObject::connect(s, &KestrelMainView::loaded, [&](bool ok) {
            done = true;
            result = ok;
        });
        testsupport::runUntil([&] { return done; }, 20000);
        QObject::disconnect(c);
        if (result) {
            testsupport::runUntil([&] { return s->player() && s->player()->playbackStatus(); }, 3000);
            testsupport::runUntil([&] { return s->topView() && s->topView()->duration() > 0; }, 3000);
        }
        return done && result == expectOk;
    }
    void shot(const QString& name) {
        const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
        if (build.isEmpty()) return;
        QDir().mkpath(build + "/screenshots/player");
        m_app->window()->grab().save(build + "/screenshots/player/" + name + ".png");
    }
    void writeRecord(const QString& path, float position, float duration) {
        FileInfo* info = CreateFileInfoWithLock(path.toUtf8().constData(), 0);
        ASSERT_NE(info, nullptr);
        info->playPosition = position;
        info->duration = duration;
        info->playDone = 0;
        ReleaseFileInfoWithUnlock();
    }
    float storedPosition(const QString& path) {
        FileInfo* info = CreateFileInfoWithLock(path.toUtf8().constData(), 0);
        const float t = info ? info->playPosition : -1;
        if (info) ReleaseFileInfoWithUnlock();
        return t;
    }
    void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton);
        QCoreApplication::processEvents();
    }

    testsupport::TempDocuments m_docs;
    QTemporaryDir m_home;
    std::unique_ptr<AppDelegate> m_app;
};

// Only a low-memory device stops for the root menu, and only for a video wider than 1280 pixels, or 1280 wide
// through the system-player view.
TEST(PlayerScreenRules, StopWhenChangingMenu) {
    struct Case {
        int32_t lowMemory, width;
        bool systemPlayer, stop;
    };
    const Case cases[] = {
        {0, 1920, false, false}, {0, 1920, true, false}, {1, 1920, false, true}, {2, 1281, false, true},
        {1, 1280, false, false}, {1, 1280, true, true},  {2, 1279, true, false}, {1, 0, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KestrelMainView::playerNeedStopWhenChangingMenu(c.lowMemory, c.width, c.systemPlayer), c.stop)
            << c.lowMemory << " " << c.width << " " << c.systemPlayer;
}

TEST_F(PlayerScreenTest, OpensAtTheStoredPositionUnlessNearTheEnd) {
    launch();
    const QString path = g_media + "/long.mkv";
    struct Case {
        float stored;
        int useResume;
        float start;
        float storedAfterOpen;
    };
    for (const Case& c : {Case{80, 1, 80, 80}, Case{95, 1, 0, 0}, Case{80, 0, 0, 80}}) {
        SCOPED_TRACE(c.stored);
        GetSettingValue()->useResume = c.useResume;
        writeRecord(path, c.stored, 100);
        ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
        EXPECT_FLOAT_EQ(screen()->player()->initialPlaybackTime(), c.start);
        EXPECT_NEAR(screen()->player()->currentPlaybackTime(), c.start, 3.0);
        EXPECT_FLOAT_EQ(storedPosition(path), c.storedAfterOpen);
        if (c.start > 0) shot("resume-80");
        root()->freePlayer();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(PlayerScreenTest, NextAndPreviousPassOverOneSubtitleAndWrap) {
    launch();
    ASSERT_TRUE(open({"a.mkv", "a.srt", "b.mkv"}, "a.mkv"));
    KestrelMainView* s = screen();
    EXPECT_EQ(s->folderList().size(), 3);
    EXPECT_EQ(s->player()->source().subtitle, (g_media + "/a.srt").toStdString()); // the sidecar goes with a.mkv
    // While an open runs, moving only records the index.
    s->next();
    EXPECT_EQ(s->playIndex(), 2);
    s->prev();
    EXPECT_EQ(s->playIndex(), 0);
    s->prev();
    EXPECT_EQ(s->playIndex(), 2);
    s->playFile(-1);
    EXPECT_EQ(s->playIndex(), 2);
    s->playFile(3);
    EXPECT_EQ(s->playIndex(), 0);
    waitLoaded();
    root()->freePlayer();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    ASSERT_TRUE(open({"a.srt", "a.mkv", "b.mkv"}, "a.mkv"));
    screen()->prev();
    EXPECT_EQ(screen()->playIndex(), 2);
    waitLoaded();
    EXPECT_EQ(screen()->bottomView()->titleLabel()->text(), QStringLiteral("b.mkv"));
}

TEST_F(PlayerScreenTest, ThreeQuickJumpsEndInOneSeek) {
    launch();
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    s->playCtrl(false);
    ASSERT_TRUE(testsupport::runUntil([&] { return s->player()->playbackStatus() == 0; }, 60000));
    const int seeks = s->player()->coreSeekCount();
    const double start = s->topView()->getDisplayCurrentTime();
    for (int i = 0; i < 3; ++i) {
        s->forward();
        EXPECT_NEAR(s->topView()->getDisplayCurrentTime(), start + 10 * (i + 1), 0.5); // the bar moves at once
        EXPECT_FALSE(s->player()->is_preview_mode()) << "press " << i << ": nothing is asked of the player yet";
    }
    EXPECT_EQ(s->player()->coreSeekCount(), seeks); // nothing sent yet
    ASSERT_TRUE(testsupport::runUntil([&] { return s->player()->coreSeekCount() > seeks; }, 60000));
    // One seek, to the sum of the presses, once it has landed (any other seek would have come before it).
    EXPECT_TRUE(testsupport::runUntil(
        [&] { return std::abs(s->player()->currentPlaybackTime() - (start + 30)) <= 1.5; }, 60000))
        << s->player()->currentPlaybackTime();
    EXPECT_EQ(s->player()->coreSeekCount(), seeks + 1);
    // Back past the start lands on 0.
    s->movePlayTime(-200);
    EXPECT_DOUBLE_EQ(s->topView()->getDisplayCurrentTime(), 0.0);
}

TEST_F(PlayerScreenTest, HoldingForwardStepsFasterAndSeeksOnRelease) {
    launch(platform::Idiom::Pad, QSize(768, 1024));
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    s->playCtrl(false);
    ASSERT_TRUE(testsupport::runUntil([&] { return s->player()->playbackStatus() == 0; }, 60000));
    const double start = s->topView()->getDisplayCurrentTime();
    QElapsedTimer clock;
    QList<double> at;
    auto c = QObject::connect(s, &KestrelMainView::sliderMoved, [&](double) { at << clock.elapsed() / 1000.0; });
    QPushButton* fwd = s->playCtrlUI()->findChild<QPushButton*>(QStringLiteral("forwardButton"));
    ASSERT_NE(fwd, nullptr);
    std::mutex waitsLock;
    std::vector<double> waits, stepAt;
    PlayCtrlView::holdWaitHook() = [&](double wait) {
        std::lock_guard<std::mutex> guard(waitsLock);
        waits.push_back(wait);
        stepAt.push_back(clock.elapsed() / 1000.0);
    };
    clock.start();
    QTest::mousePress(fwd, Qt::LeftButton);
    EXPECT_TRUE(testsupport::runUntil([&] { return at.size() >= 6; }, 60000));
    QTest::mouseRelease(fwd, Qt::LeftButton);
    EXPECT_TRUE(testsupport::runUntil([&] { return !s->playCtrlUI()->holding(); }, 60000));
    QObject::disconnect(c);
    PlayCtrlView::holdWaitHook() = nullptr;
    // The waits between steps halve from 0.7 s down to 0.1 s. The steps are timed on the hold thread itself (the
    // main thread may take two queued moves at once): a loaded machine only stretches its waits, so their lower
    // bounds are what is timed.
    ASSERT_GE(at.size(), 6);
    ASSERT_GE(waits.size(), 5u);
    const double planned[] = {0.7, 0.35, 0.175, 0.1, 0.1};
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(waits[i], planned[i]) << "wait " << i;
    const double lower[] = {0.65, 0.33, 0.16};
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(stepAt[i + 1] - stepAt[i], lower[i]) << "wait " << i;
    // The bar stops at the end; the playback object seeks at most to 10 s before it.
    const double d = s->player()->duration();
    EXPECT_NEAR(s->topView()->getDisplayCurrentTime(), std::min(start + 10.0 * at.size(), d), 0.5);
    const double target = std::min(start + 10.0 * at.size(), d - 10);
    testsupport::runUntil([&] { return std::abs(s->player()->currentPlaybackTime() - target) < 2; }, 60000);
    EXPECT_NEAR(s->player()->currentPlaybackTime(), target, 2.0);
    // Closing while a hold runs leaves no thread behind on a freed bar.
    QTest::mousePress(fwd, Qt::LeftButton);
    root()->freePlayer();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The bar went with its thread joined; what the thread had queued is delivered now, to no screen.
    QCoreApplication::processEvents();
    EXPECT_EQ(KestrelMainView::mainView(), nullptr);
}

TEST_F(PlayerScreenTest, SpeedShowsInTheLabelsAndTheScaledTimes) {
    launch();
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    TopViewController* top = s->topView();
    EXPECT_EQ(s->speedLabel1()->text(), QStringLiteral("1.00x"));
    EXPECT_TRUE(top->scaledTimeLabel()->isHidden());
    s->setPlaySpeed(1.5);
    EXPECT_EQ(s->speedLabel1()->text(), QStringLiteral("1.50x"));
    EXPECT_EQ(s->speedLabel2()->text(), QStringLiteral("1.50x"));
    EXPECT_FALSE(top->scaledTimeLabel()->isHidden());
    s->playCtrl(false);
    top->setDuration(90);
    top->putPosition(0.5);
    EXPECT_EQ(top->currentTimeLabel()->text(), ExtChecker::secToNString(45, false));
    EXPECT_EQ(top->durationTimeLabel()->text(), ExtChecker::secToNString(45, true));
    EXPECT_EQ(top->scaledTimeLabel()->text(), ExtChecker::secToNString(30, false));
    EXPECT_EQ(top->scaledDurationTimeLabel()->text(), ExtChecker::secToNString(30, true));
    for (int i = 0; i < 8; ++i)
        s->speedUp();
    EXPECT_EQ(s->speedLabel1()->text(), QStringLiteral("2.00x")); // clamped
    s->setPlaySpeed(0.1);
    EXPECT_EQ(s->speedLabel1()->text(), QStringLiteral("0.50x"));
    s->setPlaySpeed(1.0);
    EXPECT_TRUE(top->scaledTimeLabel()->isHidden());
}

TEST_F(PlayerScreenTest, BarButtonsCycleBoostLockAndScaling) {
    // Phone in portrait without a home indicator: no full-window step.
    launch(platform::Idiom::Phone, QSize(375, 667));
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    BottomViewController* bottom = s->bottomView();
    QList<int> boosts;
    s->player()->setAudioBoost(0);
    for (int i = 0; i < 4; ++i) {
        click(bottom->volumeBoostButton());
        boosts << GetGlobalValue()->audioBoost.load();
    }
    EXPECT_EQ(boosts, (QList<int>{2, 4, 0, 2}));
    EXPECT_EQ(bottom->volumeBoostButton()->property("imageName").toString(), QStringLiteral("vol_button_2_iphone.png"));

    const int lock = GetSettingValue()->rotationLock;
    click(bottom->lockButton());
    EXPECT_EQ(GetSettingValue()->rotationLock, lock ? 0 : 1);
    EXPECT_EQ(bottom->lockButton()->property("imageName").toString(),
              QStringLiteral("005_player_bottom_button_lock%1_iphone.png").arg(lock ? 0 : 1));
    click(bottom->lockButton());
    EXPECT_EQ(GetSettingValue()->rotationLock, lock);

    QList<int> steps;
    for (int i = 0; i < 3; ++i) {
        click(bottom->resizeButton());
        steps << s->scalingMode() << s->player()->fillMode();
    }
    EXPECT_EQ(steps, (QList<int>{1, 1, 2, 2, 0, 0}));
    // The TV-out button needs a second screen.
    EXPECT_FALSE(bottom->tvoutButton()->isEnabled());
    s->touchTVOut();
    EXPECT_EQ(GetGlobalValue()->externalDisplayOn.load(), 0);
    shot("phone-bars");
}

TEST_F(PlayerScreenTest, ScalingHasAFullWindowStepOnAPhoneWithAHomeIndicatorInLandscape) {
    launch(platform::Idiom::Phone, QSize(812, 375));
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    QList<int> steps;
    for (int i = 0; i < 4; ++i) {
        s->scaleChange();
        steps << s->scalingMode();
    }
    EXPECT_EQ(steps, (QList<int>{1, 2, 3, 0}));
}

TEST_F(PlayerScreenTest, BarsHideAfterFiveSecondsAndComeBackOnATap) {
    launch(platform::Idiom::Pad, QSize(768, 1024));
    GetSettingValue()->useAutoHideMenu = 1;
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    platform::AnimationClock::finishAll();
    EXPECT_EQ(platform::alpha(s->topView()->view()), 0.0); // each open starts with the bars hidden
    EXPECT_EQ(PlayerHost::bottomBarSize(), 0);
    // A tap on the picture shows them 0.25 s later: after a mark of 0.2 s set at the tap.
    testsupport::Mark tapped(200);
    QTest::mouseClick(s->view(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 500));
    EXPECT_EQ(GetGlobalValue()->menuShown.load(), 0);
    ASSERT_TRUE(testsupport::runUntil([] { return GetGlobalValue()->menuShown.load() == 1; }, 60000));
    EXPECT_TRUE(tapped.passed()) << "the bars came before their time";
    // They go five seconds after they came: after a mark of four set when they were seen.
    testsupport::Mark shown(4000);
    platform::AnimationClock::finishAll();
    EXPECT_EQ(platform::alpha(s->topView()->view()), 1.0);
    EXPECT_GT(PlayerHost::bottomBarSize(), 0);
    shot("pad-bars");
    ASSERT_TRUE(testsupport::runUntil([] { return GetGlobalValue()->menuShown.load() == 0; }, 60000));
    EXPECT_TRUE(shown.passed()) << "the bars went before their time";
}

TEST_F(PlayerScreenTest, EveryStorableGestureRunsItsActionAndNamesIt) {
    launch();
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    GestureView* g = s->gesture();
    s->playCtrl(false);
    struct Row {
        int32_t action;
        std::function<bool()> check;
    };
    // Each action from a known state; checks read what it changed.
    const double jumps[] = {3, 5, 10, 30, 60, 300};
    const double faster[] = {1.0, 2.0, 1.75, 1.5, 1.3, 1.1};
    const double slower[] = {1.0, 0.9, 0.8, 0.7, 0.6, 0.5};
    const double steps[] = {0.5, 0.25, 0.1};
    const double vol[] = {0.05, 0.1, 0.3, -0.05, -0.1, -0.3};
    int checked = 0;
    for (int group = 1; group <= 7; ++group) {
        for (int index = 0;; ++index) {
            const int32_t action = (group << 16) | index;
            const QString label = GestureView::GetGestureLastString(action);
            // The settings' choice lists end at the first empty text; group 6 has no list.
            if (group == 6 || label.isEmpty()) break;
            SCOPED_TRACE(QString::number(action, 16).toStdString());
            s->topView()->setDuration(1000);
            s->topView()->putPosition(0.5);
            s->setPlaySpeed(1.0);
            platform::AudioQueue::setSystemVolume(0.5f);
            const int scaling = s->scalingMode();
            const int menu = GetGlobalValue()->menuShown.load();
            const int playing = s->player()->playbackStatus();
            GetSettingValue()->swipeLeft = action;
            g->handle(GestureView::SwipeLeft);
            // The gesture's action and its message have run (and what the action handed to the loop with them).
            ASSERT_TRUE(testsupport::runUntil([&] { return platform::pendingPerforms(g) == 0; }, 60000));
            QCoreApplication::processEvents();
            const double t = s->topView()->getDisplayCurrentTime();
            const float rate = s->player()->rate();
            const float v = platform::AudioQueue::systemVolume();
            if (group == 1) { EXPECT_NEAR(t, 500 - jumps[index], 0.01); }
            if (group == 2) { EXPECT_NEAR(t, 500 + jumps[index], 0.01); }
            if (group == 3) { EXPECT_NEAR(rate, index < 6 ? faster[index] : 1.0 + steps[index - 6], 0.01); }
            if (group == 4) {
                EXPECT_NEAR(rate, index < 6 ? slower[index] : std::max(0.5, 1.0 - steps[index - 6]), 0.01);
            }
            if (group == 5 && index == 0) { EXPECT_NE(GetGlobalValue()->menuShown.load(), menu); }
            if (group == 5 && index == 1) { EXPECT_EQ(s->scalingMode(), (scaling + 1) % 3); }
            if (group == 5 && index == 2) { EXPECT_NE(s->player()->playbackStatus(), playing); }
            if (group == 5 && index == 3) { EXPECT_DOUBLE_EQ(t, 0.0); }
            if (group == 7) { EXPECT_NEAR(v, index == 0 ? 0.0 : std::clamp(0.5 + vol[index - 1], 0.0, 1.0), 0.001); }
            if (group == 5 && (index == 4 || index == 5)) {
                EXPECT_EQ(s->playIndex(), 0); // a list of one entry opens it again
                waitLoaded();
                s->playCtrl(false);
            }
            if (group == 5 && index == 2 && s->player()->playbackStatus()) s->playCtrl(false);
            // (next and previous open again, and an open silences the message)
            if (!(group == 5 && (index == 4 || index == 5))) {
                EXPECT_EQ(g->lastMessage(), platform::localized(QStringLiteral("SwipeLeft")) + " - " + label);
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 6 + 6 + 9 + 9 + 6 + 7);
    GetSettingValue()->swipeLeft = 0x10002;
}

TEST_F(PlayerScreenTest, ADoubleTapBeatsTheSingleTapAndTheLockSilencesGestures) {
    launch();
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    const int menu = GetGlobalValue()->menuShown.load();
    QWidget* v = s->view();
    const QPoint at(150, 330);
    QTest::mouseClick(v, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(v, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(v, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->scalingMode() == 1; }, 60000));
    // Nothing of the taps is left to run: the single tap's action, which must not come, is not waiting either.
    ASSERT_TRUE(testsupport::runUntil([&] { return platform::pendingPerforms(s->gesture()) == 0; }, 60000));
    EXPECT_EQ(GetGlobalValue()->menuShown.load(), menu);
    EXPECT_EQ(s->gesture()->lastMessage(), platform::localized("Tap2Finger1") + " - " +
                                               GestureView::GetGestureLastString(0x50001));

    // The lock action on a three-finger tap: a swipe then only reports the lock.
    s->playCtrl(false);
    ASSERT_TRUE(testsupport::runUntil([&] { return s->player()->playbackStatus() == 0; }, 60000));
    auto gestureDone = [&] { return platform::pendingPerforms(s->gesture()) == 0; };
    GetSettingValue()->tap3Finger = 6;
    s->gesture()->handle(GestureView::Tap3Finger);
    ASSERT_TRUE(testsupport::runUntil(gestureDone, 60000));
    ASSERT_TRUE(s->gesture()->gestureLocked());
    const double t = s->topView()->getDisplayCurrentTime();
    s->gesture()->handle(GestureView::SwipeRight);
    ASSERT_TRUE(testsupport::runUntil(gestureDone, 60000));
    EXPECT_DOUBLE_EQ(s->topView()->getDisplayCurrentTime(), t);
    EXPECT_EQ(s->gesture()->lastMessage(),
              platform::localized("Tap3Finger") + " : " + GestureView::GetGestureLastString(6));
    s->gesture()->handle(GestureView::Tap3Finger);
    ASSERT_TRUE(testsupport::runUntil(gestureDone, 60000));
    EXPECT_FALSE(s->gesture()->gestureLocked());
    GetSettingValue()->tap3Finger = 0;
}

// Without a touch screen the right button stands in for two fingers (a click taps, a quick drag swipes) and the
// middle button for three; over a bar's button the click stays that button's.
TEST_F(PlayerScreenTest, MouseButtonsStandInForTwoAndThreeFingers) {
    launch();
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    s->playCtrl(false);
    SettingValue* set = GetSettingValue();
    set->tap2Finger = 0x20001;  // forward 5 s
    set->tap3Finger = 0x10001;  // back 5 s
    set->swipe2Left = 0x10002;  // back 10 s
    set->swipe2Right = 0x20002; // forward 10 s
    set->swipe2Up = 0x20003;    // forward 30 s
    set->swipe2Down = 0x10003;  // back 30 s
    QWidget* v = s->view();
    const QPoint c = v->rect().center();
    struct Case {
        Qt::MouseButton button;
        QPoint move;
        const char* key;
        int32_t action;
        double jump;
    } cases[] = {
        {Qt::RightButton, {0, 0}, "Tap2Finger", 0x20001, 5},
        {Qt::MiddleButton, {3, 2}, "Tap3Finger", 0x10001, -5},
        {Qt::RightButton, {-120, 8}, "Swipe2Left", 0x10002, -10},
        {Qt::RightButton, {120, 0}, "Swipe2Right", 0x20002, 10},
        {Qt::RightButton, {5, -120}, "Swipe2Up", 0x20003, 30},
        {Qt::RightButton, {0, 120}, "Swipe2Down", 0x10003, -30},
    };
    // Where each gesture moved the seek bar (once its seek has ended, a paused bar shows where the picture landed).
    QList<double> moves;
    auto moved = QObject::connect(s, &KestrelMainView::sliderMoved, [&](double t) { moves << t; });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        s->topView()->putPosition(0.5);
        const double before = s->topView()->getDisplayCurrentTime();
        moves.clear();
        QTest::mousePress(v, k.button, Qt::NoModifier, c - k.move / 2);
        QTest::mouseRelease(v, k.button, Qt::NoModifier, c + k.move / 2);
        const QString message = platform::localized(k.key) + " - " + GestureView::GetGestureLastString(k.action);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !moves.isEmpty() && s->gesture()->lastMessage() == message; }, 30000));
        EXPECT_EQ(s->gesture()->lastMessage(), message);
        ASSERT_EQ(moves.size(), 1);
        EXPECT_NEAR(moves.front(), before + k.jump, 0.01);
    }
    // A slow drag is no swipe, and a right click on a bar's button is not a gesture.
    moves.clear();
    QTest::mousePress(v, Qt::RightButton, Qt::NoModifier, c);
    QTest::qWait(800);
    QTest::mouseRelease(v, Qt::RightButton, Qt::NoModifier, c + QPoint(120, 0));
    // A gesture is taken at its release, its action queued then: none is.
    EXPECT_EQ(platform::pendingPerforms(s->gesture()), 0);
    s->showMenu(true);
    auto* close = v->findChild<QPushButton*>(QStringLiteral("closeButton"));
    ASSERT_TRUE(close);
    ASSERT_TRUE(testsupport::runUntil([&] { return close->isVisible(); }, 60000));
    QTest::mouseClick(v, Qt::RightButton, Qt::NoModifier, close->mapTo(v, close->rect().center()));
    EXPECT_EQ(platform::pendingPerforms(s->gesture()), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(moves.isEmpty());
    QObject::disconnect(moved);
    EXPECT_TRUE(screen()); // the close button did not act either
    for (int32_t SettingValue::*f : {&SettingValue::tap2Finger, &SettingValue::tap3Finger, &SettingValue::swipe2Left,
                                     &SettingValue::swipe2Right, &SettingValue::swipe2Up, &SettingValue::swipe2Down})
        set->*f = 0;
}

TEST_F(PlayerScreenTest, EndOfFileFollowsRepeatAndAutoPlayNext) {
    launch();
    // Music: repeat the list by default; the end of the last entry plays the first.
    ASSERT_TRUE(open({"m1.mp3", "m2.mp3", "a.mkv"}, "m2.mp3"));
    KestrelMainView* s = screen();
    EXPECT_EQ(s->musicMode(), 1);
    EXPECT_EQ(s->folderList().size(), 2); // music entries only
    EXPECT_EQ(s->musicRepeat(), 1);
    s->reachEnd();
    EXPECT_EQ(s->playIndex(), 0);
    ASSERT_TRUE(waitLoaded());
    s->setLoop(2);
    s->reachEnd();
    EXPECT_EQ(s->playIndex(), 0);
    ASSERT_TRUE(waitLoaded());
    s->setLoop(0);
    s->reachEnd();
    EXPECT_FALSE(s->isOpening());
    EXPECT_EQ(s->isReachEnd(), 1);
    root()->freePlayer();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A video that really ends: the next entry opens in the foreground...
    GetSettingValue()->useAutoPlayNext = 1;
    ASSERT_TRUE(open({"short.mkv", "a.mkv"}, "short.mkv"));
    ASSERT_TRUE(waitLoaded()); // a.mkv, after short.mkv's end
    EXPECT_EQ(screen()->playIndex(), 1);
    // ... and in the background the ended entry stays, paused; a later play starts it from 0.
    root()->freePlayer();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(open({"short.mkv", "a.mkv"}, "short.mkv"));
    GetGlobalValue()->inBackground = 1;
    ASSERT_TRUE(testsupport::runUntil([&] { return screen()->isReachEnd() == 1; }, 60000));
    // The end is taken at once: a next entry would have been chosen by now.
    EXPECT_EQ(screen()->playIndex(), 0);
    EXPECT_FALSE(screen()->isOpening());
    EXPECT_TRUE(testsupport::runUntil([&] { return screen()->player()->playbackStatus() == 0; }, 60000));
    EXPECT_EQ(screen()->playIndex(), 0);
    GetGlobalValue()->inBackground = 0;
    screen()->playCtrl(true);
    EXPECT_EQ(screen()->isReachEnd(), 0);
    EXPECT_TRUE(testsupport::runUntil([&] { return screen()->player()->currentPlaybackTime() < 1.5; }, 3000));
}

// Paused, the screen's position updates and the playback's frame loop rest; playing again brings both back.
TEST_F(PlayerScreenTest, PausedNothingTicks) {
    launch();
    ASSERT_TRUE(open({"long.mkv"}, "long.mkv"));
    KestrelMainView* s = screen();
    s->playCtrl(true);
    ASSERT_TRUE(testsupport::runUntil([&] { return s->timerRunning(); }, 5000));
    EXPECT_TRUE(s->player()->displayLinkTicking());
    s->playCtrl(false);
    EXPECT_FALSE(s->timerRunning());
    EXPECT_FALSE(s->player()->displayLinkTicking());
    s->playCtrl(true);
    EXPECT_TRUE(testsupport::runUntil([&] { return s->timerRunning(); }, 5000));
    EXPECT_TRUE(s->player()->displayLinkTicking());
}

TEST_F(PlayerScreenTest, AListInWhichNothingOpensEndsInsteadOfCycling) {
    launch();
    GetSettingValue()->useAutoPlayNext = 1;
    PlayerScreen* p = root()->getPlayer();
    p->setFolderList({entry(g_media, "bad1.mp4"), entry(g_media, "bad2.mp4")}, g_media, "bad1.mp4");
    root()->playerSelectedFromFolderView(nullptr);
    int failures = 0;
    QObject::connect(screen(), &KestrelMainView::loaded, [&](bool ok) { failures += ok ? 0 : 1; });
    // The screen closes once each entry failed once; the library is back.
    ASSERT_TRUE(testsupport::runUntil([&] { return root()->playerView() == nullptr; }, 20000));
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(KestrelMainView::mainView(), nullptr);
}

} // namespace
