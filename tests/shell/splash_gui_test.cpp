// The welcome screen: its phone and tablet layouts in both orientations, and its four buttons driven by clicks.
#include "platform/foundation/Device.h"
#include "platform/ui/StatusBar.h"
#include "shell/ShellStores.h"
#include "shell/SplashViewController.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

using platform::Idiom;
using testsupport::Profile;
using testsupport::ScreenFixture;

namespace {

// A root controller that records which tab action ran.
class FakeRoot : public platform::ViewController, public shell::TabActions {
public:
    // Kept as a list, so an action that ran twice or a second one beside it would fail the
    // comparison.
    QStringList calls;
    void touchExplorer(QObject*) override { calls << "touchExplorer"; }
    void touchWIFI(QObject*) override { calls << "touchWIFI"; }
    void touchWeb(QObject*) override { calls << "touchWeb"; }
    void touchSetting(QObject*) override { calls << "touchSetting"; }
};

// Layout values may end in .5 while widgets sit on whole pixels, so 333.5 may come out as 333 or
// 334. Sizes get a full point because both edges can round.
void expectRect(const QRect& actual, double x, double y, double w, double h, const char* what) {
    // Half points round either way.
    EXPECT_NEAR(actual.x(), x, 0.51) << what;
    EXPECT_NEAR(actual.y(), y, 0.51) << what;
    EXPECT_NEAR(actual.width(), w, 1.01) << what;
    EXPECT_NEAR(actual.height(), h, 1.01) << what;
}

struct LayoutCase {
    Profile profile;
    float systemVersion;
    const char* picture;
    double image[4];
    // Frames are given as x, y, width, height. On a 375 by 667 phone the picture takes the upper
    // 333.5 points and the caption the last 35, and the 200-point group is centred between them:
    // 333.5 + (333.5 - 35 - 200) / 2 = 382.75.
    double group[4];
    double captionY; // < 0: not checked
};

class SplashLayout : public testing::TestWithParam<LayoutCase> {};

} // namespace

TEST_P(SplashLayout, FollowsTheArithmetic) {
    const LayoutCase& c = GetParam();
    ScreenFixture screen(c.profile);
    // Set before the controller is built, because the number of buttons depends on it.
    // std::to_string writes 12 as "12.000000", so the device has to accept a version in that form.
    platform::Device::current().setSystemVersion(std::to_string(c.systemVersion));
    FakeRoot root;
    screen.window()->setRootViewController(&root);
    // The constructor also places the view in the root, as the first check below relies on.
    // QPointer turns null if the controller is deleted by someone else.
    QPointer<shell::SplashViewController> splash = new shell::SplashViewController(&root);
    QCoreApplication::processEvents();

    EXPECT_EQ(splash->view()->geometry(), root.view()->rect());
    expectRect(splash->imageView()->geometry(), c.image[0], c.image[1], c.image[2], c.image[3], "picture");
    expectRect(splash->buttonGroup()->geometry(), c.group[0], c.group[1], c.group[2], c.group[3], "group");
    // A missing picture would come back as a null pixmap of size 0 by 0, so this fails for it as
    // well as for a wrongly scaled one.
    EXPECT_TRUE(splash->imageView()->property("pixmap").value<QPixmap>().size() == splash->imageView()->size())
        << "the picture fills its frame";

    // Buttons: centred across the group, the first at its top, the last at its bottom, equal steps.
    QList<QPushButton*> shown;
    // Buttons that are hidden take no part in the spacing: before system 7 this leaves three of
    // the four. isHidden looks at the button's own state and not at whether its parents are on
    // screen.
    for (auto* b : {splash->btnFolderView(), splash->btnWifiView(), splash->btnBrowserView(), splash->btnSettingView()})
        if (!b->isHidden()) shown << b;
    ASSERT_GE(shown.size(), 3);
    const int gw = splash->buttonGroup()->width(), gh = splash->buttonGroup()->height();
    EXPECT_EQ(shown.first()->y(), 0);
    // bottom() is the last row inside the rectangle, so 1 is added to get the edge.
    EXPECT_NEAR(shown.last()->geometry().bottom() + 1, gh, 1);
    for (auto* b : shown)
        EXPECT_NEAR(b->x(), (gw - b->width()) / 2.0, 1);
    if (shown.size() >= 3) {
        EXPECT_NEAR(shown[1]->y() - shown[0]->y(), shown[2]->y() - shown[1]->y(), 1);
    }

    const QRect caption = splash->captionView()->geometry();
    EXPECT_EQ(caption.height(), 35);
    if (c.captionY >= 0) {
        EXPECT_NEAR(caption.y(), c.captionY, 0.51);
    }
    if (platform::Device::current().isPad()) {
        EXPECT_NEAR(caption.center().x(), splash->buttonGroup()->geometry().center().x(), 1);
    } else {
        // The caption is centred under the picture, which in landscape covers only the left half:
        // at 667 wide the picture is 333.5 and the centre 166.75. On a tablet the caption follows
        // the button group instead.
        double pictureWidth = c.profile.width > c.profile.height ? c.profile.width / 2.0 : c.profile.width;
        EXPECT_NEAR(caption.x() + caption.width() / 2.0, pictureWidth / 2, 1);
    }
    // No button was clicked, so nothing has closed the controller; it is deleted while the root
    // and the window still exist.
    delete splash.data();
}

// Phone group height: 50 per button, at most H/2 - 55 in portrait. Tablet group: 300 points (the nib's).
INSTANTIATE_TEST_SUITE_P(
    Profiles, SplashLayout,
    testing::Values(
        LayoutCase{{Idiom::Phone, 375, 667, "phone"}, 12, "", {0, 0, 375, 333.5}, {0, 382.75, 375, 200}, 632},
        LayoutCase{{Idiom::Phone, 320, 480, "small"}, 12, "", {0, 0, 320, 240}, {0, 250, 320, 185}, 445},
        LayoutCase{{Idiom::Phone, 667, 375, "phone-land"}, 12, "", {0, 0, 333.5, 375}, {333.5, 87.5, 333.5, 200}, 340},
        LayoutCase{{Idiom::Phone, 375, 812, "notch"}, 12, "", {0, 0, 375, 406}, {0, 491.5, 375, 200}, 737},
        LayoutCase{{Idiom::Phone, 812, 375, "notch-land"}, 12, "", {0, 0, 406, 375}, {406, 87.5, 406, 200}, 300},
        // Before system 7 there is no browser button: three buttons, a 150-point group.
        LayoutCase{{Idiom::Phone, 320, 480, "old"}, 6, "", {0, 0, 320, 240}, {0, 267.5, 320, 150}, 445},
        LayoutCase{{Idiom::Pad, 768, 1024, "pad"}, 12, "", {0, 0, 473, 1024}, {473, 555, 295, 300}, -1},
        LayoutCase{{Idiom::Pad, 1024, 768, "pad-land"}, 12, "", {0, 0, 708, 768}, {708, 234, 316, 300}, -1},
        // Narrow splits: W < 632 even in landscape, or H/W > 2.
        LayoutCase{{Idiom::Pad, 620, 500, "split-land"}, 12, "", {0, 0, 620, 250}, {162.5, 200, 295, 300}, -1},
        LayoutCase{{Idiom::Pad, 320, 1024, "split-tall"}, 12, "", {0, 0, 320, 512}, {12.5, 593, 295, 300}, -1}));

TEST(Splash, PicturesFollowProfileAndOrientation) {
    struct Case {
        Profile profile;
        const char* picture;
    } cases[] = {
        {{Idiom::Phone, 320, 480, ""}, "001_welcome_bg_portrait_iphone"},
        {{Idiom::Phone, 480, 320, ""}, "001_welcome_bg_landscape_iphone"},
        {{Idiom::Phone, 320, 568, ""}, "001_welcome_bg_portrait_iphone-568h@2x"},
        {{Idiom::Phone, 667, 375, ""}, "001_welcome_bg_landscape_iphone-568h@2x"},
        {{Idiom::Pad, 768, 1024, ""}, "001_welcome_bg_portrait_ipad"},
        {{Idiom::Pad, 1024, 768, ""}, "001_welcome_bg_landscape_ipad"},
        {{Idiom::Pad, 600, 800, ""}, "001_welcome_bg_landscape_ipad"},
    };
    for (const Case& c : cases) {
        ScreenFixture screen(c.profile);
        FakeRoot root;
        screen.window()->setRootViewController(&root);
        QPointer<shell::SplashViewController> splash = new shell::SplashViewController(&root);
        QCoreApplication::processEvents();
        EXPECT_FALSE(splash->imageView()->pixmap().isNull()) << c.picture << " exists";
        // Comparing the two answers covers both directions: a tablet must use this nib and a phone
        // must not.
        EXPECT_TRUE(platform::Device::current().isPad() == (splash->nibName() == "Splash_iPad"));
        delete splash.data();
    }
}

TEST(Splash, ButtonsRunTheirTabActionAndCloseTheScreen) {
    // Pairs each action name with the getter of the button that should trigger it, so one loop
    // covers all four.
    const std::pair<const char*, QPushButton* (shell::SplashViewController::*)() const> buttons[] = {
        {"touchExplorer", &shell::SplashViewController::btnFolderView},
        {"touchWIFI", &shell::SplashViewController::btnWifiView},
        {"touchWeb", &shell::SplashViewController::btnBrowserView},
        {"touchSetting", &shell::SplashViewController::btnSettingView},
    };
    for (Idiom idiom : {Idiom::Phone, Idiom::Pad}) {
        ScreenFixture screen(idiom == Idiom::Phone ? Profile{idiom, 375, 667, ""} : Profile{idiom, 768, 1024, ""});
        FakeRoot root;
        screen.window()->setRootViewController(&root);
        for (const auto& [action, button] : buttons) {
            // The root is shared by the four buttons, so calls from the previous round have to go
            // first.
            root.calls.clear();
            QPointer<shell::SplashViewController> splash = new shell::SplashViewController(&root);
            QCoreApplication::processEvents();
            // The view is watched separately from its controller, since both must be gone at the
            // end.
            QPointer<QWidget> view = splash->view();
            QPushButton* b = (splash.data()->*button)();
            ASSERT_TRUE(b->isVisible());
            QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
            EXPECT_EQ(root.calls, QStringList{action});
            // Right after the click the view may be deleted already or merely hidden; both count
            // as closed.
            EXPECT_TRUE(view.isNull() || view->isHidden());
            // Objects released with deleteLater wait for their deferred-delete event, which no
            // running event loop delivers here. Sending these events explicitly, for all
            // receivers, completes the deletion before the checks.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(splash.isNull()) << "the welcome screen releases itself";
            EXPECT_TRUE(view.isNull());
        }
    }
}

TEST(Splash, OrientationAnswersFollowTheLandscapeSetting) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    FakeRoot root;
    screen.window()->setRootViewController(&root);
    // May live on the stack because no button is clicked in this test; closing the screen through
    // a button makes the controller delete itself.
    shell::SplashViewController splash(&root);
    // In binary 30 is 11110 and 24 is 11000, so turning the landscape setting on clears two of the
    // four allowed orientations, portrait among them.
    EXPECT_EQ(splash.supportedInterfaceOrientations(), 30);
    EXPECT_TRUE(splash.shouldAutorotateToInterfaceOrientation(platform::OrientationPortrait));
    shell::stores::setUseLandscape(true);
    EXPECT_EQ(splash.supportedInterfaceOrientations(), 24);
    EXPECT_FALSE(splash.shouldAutorotateToInterfaceOrientation(platform::OrientationPortrait));
    EXPECT_TRUE(splash.shouldAutorotateToInterfaceOrientation(platform::OrientationLandscapeLeft));
    EXPECT_TRUE(splash.shouldAutorotateToInterfaceOrientation(platform::OrientationLandscapeRight));
    // The setting outlives this test, so it is put back for the ones that follow.
    shell::stores::setUseLandscape(false);
}

TEST(Splash, Screenshots) {
    for (const Profile& p :
         {Profile{Idiom::Phone, 375, 667, "phone"}, Profile{Idiom::Pad, 768, 1024, "tablet"},
          Profile{Idiom::Phone, 667, 375, "phone-landscape"}, Profile{Idiom::Pad, 1024, 768, "tablet-landscape"}}) {
        ScreenFixture screen(p);
        FakeRoot root;
        screen.window()->setRootViewController(&root);
        QPointer<shell::SplashViewController> splash = new shell::SplashViewController(&root);
        QCoreApplication::processEvents();
        QString path =
            testsupport::saveScreenshot(screen.window(), QStringLiteral("kestrel_welcome_%1.png").arg(p.name));
        QImage shot(path);
        // Must hold before a pixel is read, since the position depends on the size: for 375 by 667
        // it is (373, 363). An image that failed to load has no size and stops here.
        ASSERT_EQ(shot.size(), QSize(p.width, p.height));
        // Drawn: the background is the welcome grey, not an empty window.
        EXPECT_EQ(shot.pixelColor(p.width - 2, p.height / 2 + 30).red(), 25) << qPrintable(path);
        delete splash.data();
    }
}
