// The UI layer's controllers: nibs and outlets, tags, animate() on the virtual clock, modal presentation, the
// status bar, and turning the window by the root controller's orientation mask.
#include "platform/foundation/Device.h"
#include "platform/ui/Animate.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Tag.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <QPushButton>
#include <gtest/gtest.h>

using platform::AnimationClock;
using platform::Idiom;
using testsupport::ScreenFixture;

namespace {

// Puts the shared AnimationClock into virtual time for one scope, so that a test moves time only
// through advance(). The destructor restores wall-clock time even when a failed ASSERT leaves the
// test early.
struct VirtualClock {
    VirtualClock() { AnimationClock::setVirtual(true); }
    ~VirtualClock() {
        // Animations are finished while the clock is still virtual. In the other order, what is
        // left of them would go over to the wall clock and run into the next test.
        AnimationClock::finishAll();
        AnimationClock::setVirtual(false);
    }
};

// Records its life-cycle calls.
class Recorder : public platform::ViewController {
public:
    // The mask is what the window asks for when this controller is its root, so a test picks the
    // allowed orientations here.
    explicit Recorder(int mask = platform::MaskAllButUpsideDown) : m_mask(mask) {}
    // One log in call order. Rotation entries carry the orientation's number, so "willRotate3" and
    // "didRotate1" can be told apart.
    QStringList calls;
    int supportedInterfaceOrientations() const override { return m_mask; }
    void viewDidLoad() override { calls << "didLoad"; }
    void viewWillAppear(bool) override { calls << "willAppear"; }
    void viewDidAppear(bool) override { calls << "didAppear"; }
    void viewWillDisappear(bool) override { calls << "willDisappear"; }
    void viewDidDisappear(bool) override { calls << "didDisappear"; }
    void viewDidLayoutSubviews() override { calls << "layout"; }
    void willRotateToInterfaceOrientation(int o, double) override { calls << QString("willRotate%1").arg(o); }
    void didRotateFromInterfaceOrientation(int o) override { calls << QString("didRotate%1").arg(o); }
    int m_mask;
};

} // namespace

TEST(Nibs, LoadByDeviceWithOutletsAndTags) {
    // The idiom belongs to the shared Device and steers deviceNibName(): on a Pad, "PasswordInput"
    // gains the suffix, while "SubSettings" keeps its plain name.
    platform::Device::current().setIdiom(Idiom::Pad);
    EXPECT_EQ(platform::ViewController::deviceNibName("PasswordInput"), "PasswordInput_iPad");
    EXPECT_EQ(platform::ViewController::deviceNibName("SubSettings"), "SubSettings");
    platform::Device::current().setIdiom(Idiom::Phone);
    EXPECT_EQ(platform::ViewController::deviceNibName("PasswordInput"), "PasswordInput");
    EXPECT_FALSE(platform::ViewController::hasNib("NoSuchNib"));
    EXPECT_EQ(platform::ViewController::loadNib("NoSuchNib"), nullptr);

    platform::ViewController vc("PasswordInput");
    EXPECT_FALSE(vc.isViewLoaded());
    // Nothing has asked for view() yet, so outlet() has to load the view itself before it can find
    // the key.
    auto* key = vc.outlet<QPushButton>("key5");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(platform::tag(key), 5);
    EXPECT_EQ(vc.outlet<QPushButton>("topTitle"), nullptr) << "an outlet of another type is not handed out";
    // viewWithTag() searches the whole tree below the view, unlike subviewWithTag(), which stops
    // at direct children.
    EXPECT_EQ(platform::viewWithTag(vc.view(), 7)->objectName(), "key7");
    EXPECT_EQ(platform::subviewWithTag(vc.view(), 7), nullptr) << "the key is not a direct subview";
    EXPECT_EQ(platform::viewWithTag(vc.view(), 1234), nullptr);
    // Later tests share this Device, so the idiom set above must not stay behind.
    platform::Device::current().reset();

    // A controller without a nib gets a blank view; a missing nib too.
    platform::ViewController blank;
    EXPECT_NE(blank.view(), nullptr);
    platform::ViewController missing("NoSuchNib");
    EXPECT_NE(missing.view(), nullptr);
}

TEST(Animate, MovesOnTheVirtualClockAndCompletesOnce) {
    VirtualClock clock;
    QWidget w;
    w.setGeometry(0, 0, 100, 100);
    int done = 0;
    bool finished = false;
    platform::animate(
        0.3, [&] { w.setGeometry(66, 0, 100, 100); },
        [&](bool f) {
            ++done;
            finished = f;
        });
    EXPECT_EQ(w.x(), 0) << "the change starts from the old value";
    EXPECT_EQ(done, 0) << "never inside animate()";
    AnimationClock::advance(0.15);
    // Halfway in time, an even movement would stand at 33. The bounds lie 23 to either side of
    // that, so an easing curve passes, but a jump to either end does not.
    EXPECT_GT(w.x(), 10);
    EXPECT_LT(w.x(), 56);
    EXPECT_EQ(done, 0);
    AnimationClock::advance(0.15);
    EXPECT_EQ(w.x(), 66);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(finished);
    // A whole second past the end: a completion that could fire twice would show up here.
    AnimationClock::advance(1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(AnimationClock::running(), 0);
}

TEST(Animate, TakeOverAlphaAndNoChange) {
    VirtualClock clock;
    QWidget w;
    w.setGeometry(0, 0, 10, 10);
    QList<bool> results;
    platform::animate(
        0.3, [&] { w.move(100, 0); }, [&](bool f) { results << f; });
    AnimationClock::advance(0.1);
    // A second animation of the same property takes over; the first one completes unfinished.
    platform::animate(
        0.3, [&] { w.move(0, 0); }, [&](bool f) { results << f; });
    // Advancing by zero moves nothing, but gives the clock a pass in which to deliver the first
    // animation's completion. The second one has its full 0.3 s still ahead.
    AnimationClock::advance(0.0);
    EXPECT_EQ(results, QList<bool>{false});
    AnimationClock::advance(0.3);
    EXPECT_EQ(w.x(), 0);
    EXPECT_EQ(results, (QList<bool>{false, true}));

    platform::animate(0.2, [&] { platform::setAlpha(&w, 0.0); });
    // Read right after animate(), alpha is still the old 1.0; the block's 0.0 is a target, reached
    // after the two advances of 0.1 s.
    EXPECT_DOUBLE_EQ(platform::alpha(&w), 1.0);
    AnimationClock::advance(0.1);
    EXPECT_GT(platform::alpha(&w), 0.0);
    EXPECT_LT(platform::alpha(&w), 1.0);
    AnimationClock::advance(0.1);
    EXPECT_DOUBLE_EQ(platform::alpha(&w), 0.0);

    // Nothing to animate: the completion still comes when the time is up.
    int done = 0;
    // An empty block changes no property, so the completion depends on the duration alone: not yet
    // at 0.2 s, due at 0.3 s.
    platform::animate(
        0.3, [] {}, [&](bool) { ++done; });
    AnimationClock::advance(0.2);
    EXPECT_EQ(done, 0);
    AnimationClock::advance(0.1);
    EXPECT_EQ(done, 1);
}

TEST(Animate, ANewTargetTakesOverFromWhatIsShown) {
    VirtualClock clock;
    // Slid in from 66 towards 0, then sent back to 66: before the first step (still showing 66) and midway.
    for (double after : {0.0, 0.1}) {
        SCOPED_TRACE(after);
        QWidget w;
        w.setGeometry(66, 0, 100, 100);
        QList<bool> results;
        platform::animate(
            0.3, [&] { w.move(0, 0); }, [&](bool f) { results << f; });
        AnimationClock::advance(after);
        // With after = 0.0 this is still 66, the same as the next target. Comparing the new target
        // with the shown value alone would find no change and let the first slide carry on to 0.
        const int shown = w.x();
        platform::animate(
            0.3, [&] { w.move(66, 0); }, [&](bool f) { results << f; });
        EXPECT_EQ(w.x(), shown) << "starts from what is on screen";
        AnimationClock::advance(0.0);
        EXPECT_EQ(results, QList<bool>{false});
        // Slightly more than the 0.3 s duration, so that rounding in the added times cannot leave
        // the last step undone.
        AnimationClock::advance(0.31);
        EXPECT_EQ(w.geometry(), QRect(66, 0, 100, 100));
        EXPECT_EQ(results, (QList<bool>{false, true}));
    }
    {
        // The same for alpha: a fade-in sent back to 0 before it moved.
        QWidget w;
        platform::setAlpha(&w, 0.0);
        platform::animate(0.3, [&] { platform::setAlpha(&w, 1.0); });
        // Shown value and new target are both 0 here, yet the fade-in towards 1 is still running
        // and has to be replaced.
        platform::animate(0.3, [&] { platform::setAlpha(&w, 0.0); });
        AnimationClock::advance(0.31);
        EXPECT_DOUBLE_EQ(platform::alpha(&w), 0.0);
    }
    {
        // Changes that leave a sliding widget alone do not disturb it.
        QWidget w, other;
        w.setGeometry(0, 0, 10, 10);
        bool finished = false;
        platform::animate(
            0.3, [&] { w.move(90, 0); }, [&](bool f) { finished = f; });
        AnimationClock::advance(0.15);
        const QRect shown = w.geometry();
        // At this moment w stands midway between 0 and 90. That position must not be taken for a
        // change made by this block, or the slide would stop there; finished staying true shows it
        // was not taken over.
        platform::animate(0.3, [&] { other.move(5, 5); });
        EXPECT_EQ(w.geometry(), shown);
        AnimationClock::advance(0.16);
        EXPECT_EQ(w.x(), 90);
        EXPECT_TRUE(finished);
    }
}

TEST(Animate, ALayoutDuringTheSlideKeepsItsSize) {
    VirtualClock clock;
    {
        // A slide: the window turns midway and the layout gives the widget its new size.
        QWidget w;
        w.setGeometry(66, 20, 375, 647);
        platform::animate(0.3, [&] { w.move(0, 20); });
        AnimationClock::advance(0.1);
        // This resize comes from outside any animate() block. The slide changes only the position,
        // so its later steps must not write back the 375x647 it started with.
        w.resize(667, 355);
        AnimationClock::advance(0.1);
        EXPECT_EQ(w.size(), QSize(667, 355));
        EXPECT_GT(w.x(), 0);
        EXPECT_LT(w.x(), 66);
        AnimationClock::advance(0.11);
        EXPECT_EQ(w.geometry(), QRect(0, 20, 667, 355));
    }
    {
        // A growing widget laid out anew midway keeps the layout's size too.
        QWidget w;
        w.setGeometry(0, 0, 100, 100);
        platform::animate(0.3, [&] { w.setGeometry(10, 10, 300, 300); });
        AnimationClock::advance(0.1);
        // Here the size is animated as well, from 100 towards 300. The outside resize wins for the
        // size, while the position still runs on to (10, 10).
        w.resize(150, 120);
        AnimationClock::advance(0.21);
        EXPECT_EQ(w.geometry(), QRect(10, 10, 150, 120));
    }
}

TEST(Animate, RunsOnTheWallClockToo) {
    QWidget w;
    w.setGeometry(0, 0, 10, 10);
    bool done = false;
    platform::animate(
        0.1, [&] { w.move(50, 0); }, [&](bool f) { done = f; });
    // No VirtualClock here, so real time has to pass. done takes the finished flag, so an
    // animation that completed unfinished would run into the timeout.
    EXPECT_TRUE(testsupport::runUntil([&] { return done; }, 3000));
    EXPECT_EQ(w.x(), 50);
}

TEST(Modal, PresentAndDismissWithAnimation) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    VirtualClock clock;
    Recorder root;
    screen.window()->setRootViewController(&root);
    QPointer<Recorder> modal = new Recorder;
    bool presented = false;
    root.presentViewController(modal, true, [&] { presented = true; });
    EXPECT_EQ(root.presentedViewController(), modal.data());
    EXPECT_EQ(modal->presentingViewController(), &root);
    EXPECT_EQ(modal->view()->parentWidget(), screen.window());
    // 667 is the window's height, which puts the view's top edge just below the visible area at
    // the start.
    EXPECT_EQ(modal->view()->y(), 667) << "slides up from below";
    AnimationClock::advance(0.3);
    EXPECT_TRUE(presented);
    EXPECT_EQ(modal->view()->geometry(), QRect(0, 0, 375, 667)) << "full screen";
    // Only the first two calls are compared in order, because layout calls may come between them
    // and didAppear.
    EXPECT_EQ(modal->calls.mid(0, 2), (QStringList{"didLoad", "willAppear"}));
    EXPECT_TRUE(modal->calls.contains("didAppear"));

    // The window follows a turn: the modal view still covers it.
    screen.resize(667, 375);
    EXPECT_EQ(modal->view()->geometry(), QRect(0, 0, 667, 375));
    screen.resize(375, 667);

    bool dismissed = false;
    // Called on the presented controller itself; the presenter's link to it is cleared all the
    // same once the animation is over.
    modal->dismissViewController(true, [&] { dismissed = true; });
    EXPECT_TRUE(modal->isBeingDismissed());
    AnimationClock::advance(0.15);
    EXPECT_FALSE(dismissed);
    AnimationClock::advance(0.15);
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(root.presentedViewController(), nullptr);
    // Deferred deletes normally wait for an event loop, and none runs here, so they are delivered
    // by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(modal.isNull()) << "the presenter owned it";
}

TEST(Modal, ControllerWithAnOwnerIsNotDeleted) {
    ScreenFixture screen({Idiom::Pad, 768, 1024, ""});
    platform::ViewController root;
    screen.window()->setRootViewController(&root);
    QObject owner;
    // The second argument gives the controller an owner, which is what keeps the dismissal from
    // deleting it.
    QPointer<platform::ViewController> modal = new platform::ViewController(QString(), &owner);
    root.presentViewController(modal, false);
    EXPECT_TRUE(modal->view()->isVisible());
    root.dismissViewController(false);
    // Without this flush a pending delete would go unnoticed, and the check below would pass too
    // early.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(modal.isNull());
    EXPECT_FALSE(modal->view()->isVisible());
}

TEST(StatusBar, FrameAndStrip) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    EXPECT_EQ(platform::StatusBar::frame(), QRectF(0, 0, 375, 20));
    EXPECT_EQ(platform::StatusBar::height(), 20);
    EXPECT_TRUE(screen.window()->statusBarView()->isVisible());
    EXPECT_EQ(screen.window()->statusBarView()->geometry(), QRect(0, 0, 375, 20));
    platform::StatusBar::setHidden(true);
    EXPECT_TRUE(platform::StatusBar::frame().isEmpty());
    EXPECT_EQ(platform::StatusBar::height(), 0);
    EXPECT_FALSE(screen.window()->statusBarView()->isVisible());
    // Shown again before the resize, since a hidden bar has an empty frame that could not show the
    // new width.
    platform::StatusBar::setHidden(false);
    platform::StatusBar::setStyle(platform::StatusBarStyle::LightContent);
    EXPECT_EQ(platform::StatusBar::style(), platform::StatusBarStyle::LightContent);
    screen.resize(667, 375);
    EXPECT_EQ(platform::StatusBar::frame(), QRectF(0, 0, 667, 20));
}

TEST(Window, ScreenSizeAndTurnsFollowTheRootsMask) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    EXPECT_EQ(platform::Device::current().screenSize(), QSizeF(375, 667));

    // A landscape-only root turns the window when it becomes the root.
    Recorder landscape(platform::MaskLandscape);
    screen.window()->setRootViewController(&landscape);
    QCoreApplication::processEvents();
    EXPECT_EQ(screen.window()->size(), QSize(667, 375));
    EXPECT_EQ(platform::Device::current().screenSize(), QSizeF(667, 375));
    EXPECT_EQ(screen.window()->orientation(), platform::OrientationLandscapeRight);
    EXPECT_EQ(landscape.view()->geometry(), QRect(0, 0, 667, 375));
    // The call before the turn carries the new orientation, the call after it the old one: 3 is
    // where the window goes, 1 is where it came from.
    EXPECT_TRUE(landscape.calls.contains("willRotate3"));
    EXPECT_TRUE(landscape.calls.contains("didRotate1"));

    // A mask of 0 keeps whatever there is; a portrait root turns back.
    Recorder keep(0);
    screen.window()->setRootViewController(&keep);
    EXPECT_EQ(screen.window()->size(), QSize(667, 375));
    EXPECT_EQ(keep.view()->parentWidget(), screen.window());
    EXPECT_TRUE(landscape.view()->isHidden()) << "the old root's view is taken out";
    Recorder portrait(platform::MaskPortrait);
    screen.window()->setRootViewController(&portrait);
    // No events are processed in between, so the turn back has to happen inside
    // setRootViewController().
    EXPECT_EQ(screen.window()->size(), QSize(375, 667));
    // Turning to a side the root refuses does nothing.
    screen.window()->rotateTo(platform::OrientationLandscapeLeft);
    EXPECT_EQ(screen.window()->size(), QSize(375, 667));

    // A notched phone has safe-area insets that turn with it.
    screen.resize(375, 812);
    // QMargins takes left, top, right, bottom: 44 at the top and 34 at the bottom in portrait.
    EXPECT_EQ(screen.window()->safeAreaInsets(), QMargins(0, 44, 0, 34));
    screen.resize(812, 375);
    // On its side the phone has 44 at both left and right, nothing at the top, and a smaller
    // bottom inset of 21, so the portrait values are not simply rotated.
    EXPECT_EQ(screen.window()->safeAreaInsets(), QMargins(44, 0, 44, 21));
}
