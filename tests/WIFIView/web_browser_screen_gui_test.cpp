// The browser screen's video offer on a phone and on a tablet: a caught video enables the play button and clears the
// browser's resume position; a phone also asks with an action sheet and hands over 1 s after the page's videos were
// paused, a tablet at once; the player's own loopback streams and the same video twice are not offered, and a typed
// address makes the same video new again.
#include "FolderView/LibraryServices.h"
#include "WIFIView/WebBrowser.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>
#include <gtest/gtest.h>

namespace {

// Runs the event loop until a zero-time timer started now has fired: what was due at once, asked for before it, has
// run by then, and what waits a second has not.
void turnOfTheLoop() {
    QTimer marker;
    marker.setSingleShot(true);
    marker.setTimerType(Qt::PreciseTimer);
    bool fired = false;
    QObject::connect(&marker, &QTimer::timeout, [&fired] { fired = true; });
    marker.start(0);
    ASSERT_TRUE(testsupport::runUntil([&] { return fired; }, 20000));
}

// The web engine's sandbox cannot run as root; this test process runs without it.
const int kNoSandbox = (setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1), 0);

struct Fixture {
    explicit Fixture(platform::Idiom idiom, int w, int h) : screen({idiom, w, h, ""}) {
        platform::UserDefaults::resetForTesting(home.filePath(QStringLiteral("defaults.ini")));
        // Nothing to load at start: the stored address is a page that cannot be reached quickly.
        installLibraryStoreServices();
        ReadInformation();
        std::strcpy(GetSettingValue()->browserAddress, "about:blank");
        screen.window()->setRootViewController(&root);
        browser = new WebBrowser(&root);
        browser->view()->show();
        WebBrowser::playerLauncher() = [this](const QString& url) {
            launched << url;
            launchedAfterMs << clock.elapsed();
        };
        // The home address loads a moment after the screen is built.
        QSignalSpy loaded(browser->webView(), &QWebEngineView::loadFinished);
        EXPECT_TRUE(testsupport::runUntil([&] { return !loaded.isEmpty(); }, 60000)) << "the home page never loaded";
    }
    ~Fixture() {
        for (platform::ActionSheet* s : platform::ActionSheet::visibleSheets())
            s->dismissWithClickedButtonIndex(s->cancelButtonIndex(), false);
        WebBrowser::playerLauncher() = nullptr;
        delete browser;
        platform::UserDefaults::resetForTesting();
    }
    float browserPosition() {
        float p = -1;
        if (FileInfo* info = FindFileInfoWithLock("browser")) {
            p = info->playPosition;
            ReleaseFileInfoWithUnlock();
        }
        return p;
    }
    void setBrowserPosition(float p) {
        if (FileInfo* info = CreateFileInfoWithLock("x", 1)) {
            info->playPosition = p;
            ReleaseFileInfoWithUnlock();
        }
    }

    testsupport::TempDocuments docs;
    QTemporaryDir home;
    testsupport::ScreenFixture screen;
    platform::ViewController root;
    WebBrowser* browser = nullptr;
    QStringList launched;
    QList<qint64> launchedAfterMs;
    QElapsedTimer clock;
};

const QString kClip = QStringLiteral("http://127.0.0.1:9/clip.webm");

} // namespace

TEST(WebBrowserScreen, PhoneAsksAndHandsOverAfterASecond) {
    (void)kNoSandbox;
    Fixture f(platform::Idiom::Phone, 375, 667);
    EXPECT_FALSE(f.browser->playButton()->isEnabled());
    f.browser->playerItemBecameCurrent(QStringLiteral("http://localhost:9874/a.m3u8"));
    EXPECT_FALSE(f.browser->playButton()->isEnabled());
    EXPECT_TRUE(platform::ActionSheet::visibleSheets().isEmpty());

    f.setBrowserPosition(42);
    f.browser->bottomToolView()->hide();
    f.browser->playerItemBecameCurrent(kClip);
    EXPECT_TRUE(f.browser->playButton()->isEnabled());
    EXPECT_FALSE(f.browser->bottomToolView()->isHidden());
    EXPECT_EQ(0.0f, f.browserPosition());
    ASSERT_EQ(1, platform::ActionSheet::visibleSheets().size());
    platform::ActionSheet* sheet = platform::ActionSheet::visibleSheets().first();
    EXPECT_EQ(platform::localized("KestrelPlayback"), sheet->buttonTitleAtIndex(0));
    EXPECT_EQ(platform::localized("Cancel"), sheet->buttonTitleAtIndex(sheet->cancelButtonIndex()));
    const QString shots = qEnvironmentVariable("KESTREL_BUILD_DIR", QStringLiteral(".")) + "/screenshots/browser";
    QDir().mkpath(shots);
    f.screen.window()->grab().save(shots + "/phone-sheet.png", "PNG");

    // The same video again: no second offer.
    f.browser->playerItemBecameCurrent(kClip);
    EXPECT_EQ(1, platform::ActionSheet::visibleSheets().size());

    f.clock.start();
    sheet->dismissWithClickedButtonIndex(0, false);
    EXPECT_TRUE(testsupport::runUntil([&] { return !f.launched.isEmpty(); }, 20000));
    EXPECT_EQ(QStringList{kClip}, f.launched);
    EXPECT_GE(f.launchedAfterMs.value(0), 1000); // 0.1 s for the sheet, then 1 s after the pause script

    // A typed address: the same video is new again.
    f.browser->adressField()->setText(QStringLiteral("about:blank"));
    f.browser->textFieldShouldReturn();
    EXPECT_EQ(QString(), f.browser->movieURLString().value_or("nil"));
    f.browser->playerItemBecameCurrent(kClip);
    EXPECT_EQ(1, platform::ActionSheet::visibleSheets().size());
}

TEST(WebBrowserScreen, TabletHandsOverAtOnceWithoutASheet) {
    Fixture f(platform::Idiom::Pad, 768, 1024);
    f.browser->touchPlay(nullptr); // nothing caught yet: nothing happens
    turnOfTheLoop();
    EXPECT_TRUE(f.launched.isEmpty());
    f.browser->playerItemBecameCurrent(kClip);
    EXPECT_TRUE(platform::ActionSheet::visibleSheets().isEmpty());
    f.clock.start();
    f.browser->touchPlay(nullptr);
    turnOfTheLoop(); // the hand-over is queued for the next turn of the event loop, not a second later
    EXPECT_EQ(QStringList{kClip}, f.launched);
    // The button keeps playing the last video.
    f.browser->touchPlay(nullptr);
    EXPECT_TRUE(testsupport::runUntil([&] { return f.launched.size() == 2; }, 20000));
}
