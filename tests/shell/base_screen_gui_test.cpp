// The base screen controller: host choice, framing below the status bar, nib variants, and the root-menu slides
// run on the virtual animation clock.
#include "platform/foundation/Device.h"
#include "platform/ui/Animate.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Tag.h"
#include "shell/BaseViewController.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using platform::Idiom;
using testsupport::ScreenFixture;

namespace {

class RecordingRoot : public platform::ViewController, public shell::RootMenuHost {
public:
    QList<QObject*> slides;
    void showRootMenu(QObject* sender) override { slides << sender; }
};

struct VirtualClock {
    VirtualClock() { platform::AnimationClock::setVirtual(true); }
    ~VirtualClock() {
        platform::AnimationClock::finishAll();
        platform::AnimationClock::setVirtual(false);
    }
};

struct Screen {
    Screen(Idiom idiom = Idiom::Phone, int w = 375, int h = 667) : screen({idiom, w, h, ""}) {
        screen.window()->setRootViewController(&root);
    }
    ScreenFixture screen;
    RecordingRoot root;
};

} // namespace

TEST(BaseScreen, FramedBelowTheStatusBarInTheParentsView) {
    Screen s;
    {
        shell::BaseViewController screen(&s.root, QString());
        screen.attach();
        EXPECT_EQ(screen.view()->parentWidget(), s.root.view());
        EXPECT_EQ(screen.view()->geometry(), QRect(0, 20, 375, 647));
        EXPECT_FALSE(screen.hidden());
        screen.setHidden(true);
        EXPECT_TRUE(screen.hidden());
    }
    {
        // A hidden status bar still leaves 20 points.
        platform::StatusBar::setHidden(true);
        shell::BaseViewController screen(&s.root, QString());
        screen.attach();
        EXPECT_EQ(screen.view()->geometry(), QRect(0, 20, 375, 647));
    }
    {
        // ...except in the form that starts hidden, which takes the bar as it is.
        shell::BaseViewController screen(&s.root, QString(), s.root.view(), true);
        screen.attach();
        EXPECT_TRUE(screen.hidden());
        EXPECT_EQ(screen.view()->geometry(), QRect(0, 0, 375, 667));
        platform::StatusBar::setHidden(false);
    }
    {
        shell::BaseViewController screen(&s.root, QString());
        screen.setWantFullScreen(true);
        screen.attach();
        EXPECT_EQ(screen.view()->geometry(), QRect(0, 0, 375, 667));
    }
}

TEST(BaseScreen, TaggedScreenAreaIsTheHost) {
    Screen s(Idiom::Pad, 768, 1024);
    auto* area = new QWidget(s.root.view());
    platform::setTag(area, 200);
    area->setGeometry(66, 20, 702, 1004);
    {
        shell::BaseViewController screen(&s.root, QString());
        screen.attach();
        EXPECT_EQ(screen.hostView(), area);
        EXPECT_EQ(screen.view()->parentWidget(), area);
        EXPECT_EQ(screen.view()->geometry(), QRect(0, 0, 702, 1004)) << "no status-bar offset in the area";
    }
    {
        // The player on a tablet screen takes the parent's whole view.
        shell::BaseViewController screen(&s.root, QStringLiteral("KestrelMainView"));
        EXPECT_EQ(screen.hostView(), s.root.view());
    }
    {
        // Before system 11 there is no screen area.
        platform::Device::current().setSystemVersion("10.3");
        shell::BaseViewController screen(&s.root, QString());
        screen.attach();
        EXPECT_EQ(screen.hostView(), s.root.view());
        EXPECT_EQ(screen.view()->geometry(), QRect(0, 20, 768, 1004));
    }
}

TEST(BaseScreen, TabletNibOnlyWhenTheBundleHasOne) {
    struct Case {
        Idiom idiom;
        const char* nib;
        const char* loaded;
    } cases[] = {
        {Idiom::Pad, "Splash", "Splash_iPad"},
        {Idiom::Pad, "SubSettings", "SubSettings"},
        {Idiom::Phone, "Splash", "Splash"},
        {Idiom::Phone, "PasswordInput", "PasswordInput"},
    };
    for (const Case& c : cases) {
        Screen s(c.idiom);
        shell::BaseViewController screen(&s.root, c.nib);
        screen.attach();
        EXPECT_EQ(screen.nibName(), c.loaded);
    }
}

TEST(BaseScreen, RootMenuSlidesTo66AndBack) {
    Screen s;
    VirtualClock clock;
    shell::BaseViewController screen(&s.root, QString());
    screen.attach();
    QWidget* v = screen.view();

    screen.showRootMenu(nullptr);
    EXPECT_TRUE(screen.isMenuSliding());
    EXPECT_TRUE(screen.isShowMenu());
    EXPECT_EQ(s.root.slides, QList<QObject*>{&screen}) << "the root controller records the screen";
    platform::AnimationClock::advance(0.15);
    EXPECT_GT(v->x(), 0);
    EXPECT_LT(v->x(), 66);
    EXPECT_TRUE(screen.isMenuSliding());
    platform::AnimationClock::advance(0.16);
    EXPECT_EQ(v->geometry(), QRect(66, 20, 375, 647));
    EXPECT_FALSE(screen.isMenuSliding());

    screen.showRootMenu(nullptr);
    EXPECT_FALSE(screen.isShowMenu());
    platform::AnimationClock::advance(0.31);
    EXPECT_EQ(v->geometry(), QRect(0, 20, 375, 647));
    EXPECT_FALSE(screen.isMenuSliding());
    EXPECT_EQ(s.root.slides.size(), 2);
}

TEST(BaseScreen, DoneRootMenuSlidesInFromTheTabColumn) {
    Screen s;
    VirtualClock clock;
    shell::BaseViewController screen(&s.root, QString());
    screen.attach();
    QWidget* v = screen.view();
    platform::StatusBar::setHidden(true);
    screen.doneRootMenu(nullptr);
    EXPECT_EQ(v->x(), 66) << "starts at the tab column";
    EXPECT_FALSE(platform::StatusBar::isHidden());
    platform::AnimationClock::advance(0.31);
    EXPECT_EQ(v->x(), 0);
    EXPECT_FALSE(screen.isShowMenu());

    // From the slid-aside state it goes straight back.
    screen.showRootMenu(nullptr);
    platform::AnimationClock::advance(0.31);
    ASSERT_EQ(v->x(), 66);
    screen.doneRootMenu(nullptr);
    platform::AnimationClock::advance(0.1);
    EXPECT_LT(v->x(), 66);
    platform::AnimationClock::advance(0.21);
    EXPECT_EQ(v->x(), 0);
}

TEST(BaseScreen, NestedScreensLetTheirParentScreenSlide) {
    Screen s;
    VirtualClock clock;
    shell::BaseViewController top(&s.root, QString());
    top.attach();
    shell::BaseViewController nested(&top, QString());
    nested.attach();
    EXPECT_EQ(nested.view()->parentWidget(), top.view());
    EXPECT_EQ(nested.interfaceOrientation(), platform::OrientationPortrait);

    nested.showRootMenu(nullptr);
    platform::AnimationClock::advance(0.31);
    EXPECT_TRUE(top.isShowMenu());
    EXPECT_FALSE(nested.isShowMenu());
    EXPECT_EQ(top.view()->x(), 66);
    EXPECT_EQ(s.root.slides, QList<QObject*>{&top});

    // Closing from the nested screen closes the top screen's menu (it does not toggle it open).
    nested.doneRootMenu(nullptr);
    platform::AnimationClock::advance(0.31);
    EXPECT_FALSE(top.isShowMenu());
    EXPECT_EQ(top.view()->x(), 0);
    nested.doneRootMenu(nullptr);
    platform::AnimationClock::advance(0.31);
    EXPECT_FALSE(top.isShowMenu());
    EXPECT_EQ(top.view()->x(), 0);
}

TEST(BaseScreen, OrientationComesFromTheParent) {
    Screen s(Idiom::Phone, 667, 375);
    shell::BaseViewController screen(&s.root, QString());
    screen.attach();
    EXPECT_EQ(screen.interfaceOrientation(), platform::OrientationLandscapeRight);
    shell::BaseViewController lone{QString()};
    EXPECT_EQ(lone.interfaceOrientation(), platform::OrientationLandscapeRight);
}
