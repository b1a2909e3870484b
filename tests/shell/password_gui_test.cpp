// The passcode pad: new codes in two entries, checks through the delegate, backspace, the key lock during the
// check, closing, layouts in phone and tablet profiles — driven by clicks on the keys.
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "shell/PasswordInput.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <vector>

using platform::Idiom;
using testsupport::Profile;
using testsupport::runUntil;
using testsupport::ScreenFixture;

namespace {

// What a digit box shows for an entered digit; marks() compares against it.
const QString kMark = QStringLiteral("\u25CF");

// Accepts one code; tells the pad when a code is wrong, as the callers do.
class Checker : public shell::PasswordInputDelegate {
public:
    // Every code received, in order, copied out of the pad's four-int array so that later key
    // presses cannot alter the record.
    std::vector<std::vector<int>> calls;
    std::vector<int> right = {1, 2, 3, 4};
    bool passwordInput(shell::PasswordInput* pad, const int* password) override {
        calls.emplace_back(password, password + 4);
        // Type 0 sets a new code, so there is nothing to compare it with and any digits are
        // accepted.
        if (pad->type() == 0) return true;
        if (calls.back() == right) return true;
        // The pad is told before false is returned, so it is reset from inside its own delegate
        // call. A refusal without this call is tested separately with the Silent delegate.
        pad->wrongPassword();
        return false;
    }
};

// Shows a pad over a root controller on a screen of the given profile and counts the dismissal
// notices. The checker is always built, but attached only when withDelegate is true.
struct PadScreen {
    explicit PadScreen(int type, Profile profile = {Idiom::Phone, 375, 667, "phone"}, bool withDelegate = true)
        : screen(profile) {
        screen.window()->setRootViewController(&root);
        pad = shell::PasswordInput::initNib();
        pad->setType(type);
        pad->setPath(QStringLiteral("/docs/.Movies"));
        if (withDelegate) pad->setDelegate(&checker);
        platform::NotificationCenter::defaultCenter().addObserver(
            this, "NotiFtpDownloadDismissModal", [this](const platform::Notification&) { ++dismissPosts; });
        root.presentViewController(pad, false);
        QCoreApplication::processEvents();
    }
    // The handler captures this, and the default center outlives the fixture, so the observer must
    // go before the fixture does.
    ~PadScreen() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

    // Clicks a key of the portrait keypad. A missing key fails the test, but the assertion returns
    // from this helper only.
    void key(int digit) {
        auto* b = pad->keypad()->findChild<QPushButton*>(QStringLiteral("key%1").arg(digit));
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    }
    // Clicks without waiting in between, so after a fourth digit the check has not run yet;
    // callers wait for its effect with runUntil.
    void keys(std::initializer_list<int> digits) {
        for (int d : digits)
            key(d);
    }
    void backspace() {
        auto* b = pad->keypad()->findChild<QPushButton*>(QStringLiteral("keyBackspace"));
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    }
    // Counts the filled boxes, 0 to 4. A box with any other text adds 100, so two marks and one
    // digit shown in clear give 102 and fail every comparison made here.
    int marks() const {
        int n = 0;
        for (int i = 0; i < 4; ++i)
            n += pad->digitBox(i)->text() == kMark ? 1 : (pad->digitBox(i)->text().isEmpty() ? 0 : 100);
        return n;
    }
    // Delivers pending deferred deletions itself, because plain event processing outside a running
    // event loop leaves them waiting. Once this returns true, pad is null and must not be
    // dereferenced.
    bool closed() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return pad.isNull() && root.presentedViewController() == nullptr;
    }
    // The pad stands and nothing is on its way to close it: no dismissal begun or announced, no close scheduled.
    bool staysOpen() {
        // closed() comes first so that a deletion already queued turns pad null before it is
        // dereferenced. Counting pending performs catches a delayed close at once, without waiting
        // for the delay to pass.
        return !closed() && !pad.isNull() && root.presentedViewController() == pad && !pad->isBeingDismissed() &&
               dismissPosts == 0 && platform::pendingPerforms(pad.data()) == 0;
    }

    // Declared first, so the screen is built before the controllers shown on it and destroyed
    // after them.
    ScreenFixture screen;
    platform::ViewController root;
    Checker checker;
    // Becomes null when the pad is deleted, which is how closed() notices it.
    QPointer<shell::PasswordInput> pad;
    int dismissPosts = 0;
};

} // namespace

TEST(PasswordPad, NewCodeIsEnteredTwiceThenHandedOver) {
    PadScreen s(0);
    EXPECT_FALSE(s.pad->backButton()->isHidden());
    EXPECT_EQ(s.pad->topTitle()->text(), platform::localized("Password"));
    EXPECT_EQ(s.pad->infoLabel()->text(), platform::localized("NewPassword"));
    s.keys({1, 2, 3, 4});
    EXPECT_EQ(s.marks(), 4);
    // The first entry is checked after the fourth click, not during it: the marks are still there
    // above, and the stored copy appears only once events run.
    ASSERT_TRUE(runUntil([&] { return s.pad->hasTempString(); }));
    EXPECT_EQ(s.marks(), 0);
    EXPECT_EQ(s.pad->currentIndex(), 0);
    EXPECT_EQ(s.pad->infoLabel()->text(), platform::localized("ConfirmPassword"));
    EXPECT_TRUE(s.checker.calls.empty());

    s.keys({1, 2, 3, 4});
    ASSERT_TRUE(runUntil([&] { return !s.checker.calls.empty(); }));
    EXPECT_EQ(s.checker.calls, (std::vector<std::vector<int>>{{1, 2, 3, 4}}));
    // The delegate has accepted by now, so this separates acceptance from the delayed closing.
    EXPECT_FALSE(s.closed()) << "the pad closes 0.3 s later, not at once";
    ASSERT_TRUE(runUntil([&] { return s.closed(); }));
    EXPECT_EQ(s.checker.calls.size(), 1u);
    EXPECT_EQ(s.dismissPosts, 1);
}

TEST(PasswordPad, MismatchedConfirmationAsksAgain) {
    PadScreen s(0);
    s.keys({1, 2, 3, 4});
    ASSERT_TRUE(runUntil([&] { return s.pad->hasTempString(); }));
    // The same digits in another order, so the two entries must be compared place by place.
    s.keys({1, 2, 4, 3});
    // The index stands at 4 after the last click; its return to 0 shows that the comparison has
    // run.
    ASSERT_TRUE(runUntil([&] { return s.pad->currentIndex() == 0; }));
    EXPECT_EQ(s.marks(), 0);
    EXPECT_EQ(s.pad->infoLabel()->text(),
              platform::localized("DiffPassword") + "\n" + platform::localized("ConfirmPassword"));
    EXPECT_TRUE(s.checker.calls.empty());
    // The first entry stands: the next four digits are a confirmation again.
    s.keys({1, 2, 3, 4});
    ASSERT_TRUE(runUntil([&] { return s.closed(); }));
    EXPECT_EQ(s.checker.calls, (std::vector<std::vector<int>>{{1, 2, 3, 4}}));
}

// With type 3 the back button is hidden, so in this test the pad goes away only through the right
// code. The wrong one clears the entry and leaves nothing scheduled that would close the pad.
TEST(PasswordPad, UnlockPadHasNoBackButtonAndOpensOnlyForTheRightCode) {
    PadScreen s(3);
    EXPECT_TRUE(s.pad->backButton()->isHidden());
    EXPECT_EQ(s.pad->infoLabel()->text(), platform::localized("InputPassword"));
    s.keys({9, 9, 9, 9});
    ASSERT_TRUE(runUntil([&] { return s.checker.calls.size() == 1; }));
    EXPECT_EQ(s.marks(), 0);
    EXPECT_EQ(s.pad->currentIndex(), 0);
    EXPECT_TRUE(s.staysOpen());
    s.keys({1, 2, 3, 4});
    ASSERT_TRUE(runUntil([&] { return s.closed(); }));
    // One call for the wrong code and one for the right one: a refused entry is not sent again.
    EXPECT_EQ(s.checker.calls.size(), 2u);
    EXPECT_EQ(s.dismissPosts, 1);
}

TEST(PasswordPad, BackspaceAndTheKeyLockDuringTheCheck) {
    PadScreen s(2);
    // Backspace on an empty entry must not take the index below 0.
    s.backspace();
    EXPECT_EQ(s.pad->currentIndex(), 0);
    s.keys({5, 6});
    s.backspace();
    EXPECT_EQ(s.pad->currentIndex(), 1);
    EXPECT_EQ(s.marks(), 1);
    // Backspace also zeroes the removed slot. After 5, 6 and backspace the entry is 5 alone, and
    // 2, 3, 4 then complete it as 5 2 3 4.
    EXPECT_EQ(s.pad->number()[1], 0);
    s.keys({2, 3, 4});
    // A fifth key and a backspace before the check runs change nothing.
    s.key(7);
    s.backspace();
    // These checks must come before runUntil: index 4 with the check still waiting is the state in
    // which keys are locked.
    EXPECT_EQ(s.pad->currentIndex(), 4);
    EXPECT_EQ(std::vector<int>(s.pad->number(), s.pad->number() + 4), (std::vector<int>{5, 2, 3, 4}));
    ASSERT_TRUE(runUntil([&] { return s.checker.calls.size() == 1; }));
    EXPECT_EQ(s.checker.calls[0], (std::vector<int>{5, 2, 3, 4}));
}

// With nobody to ask, a full entry is treated like a wrong code: the digits are cleared and the
// pad stays.
TEST(PasswordPad, WithoutADelegateACheckIsRefused) {
    PadScreen s(3, {Idiom::Phone, 375, 667, ""}, false);
    s.keys({1, 2, 3, 4});
    ASSERT_TRUE(runUntil([&] { return s.pad->currentIndex() == 0; }));
    EXPECT_EQ(s.marks(), 0);
    EXPECT_TRUE(s.staysOpen());
}

TEST(PasswordPad, ARefusalThatLeavesTheMarksClearsThem) {
    // Refuses without calling wrongPassword(), so the pad has to clear the entry by itself. The
    // object is declared before the pad's fixture and therefore outlives it.
    struct Silent : shell::PasswordInputDelegate {
        int calls = 0;
        bool passwordInput(shell::PasswordInput*, const int*) override {
            ++calls;
            return false;
        }
    } silent;
    PadScreen s(3);
    s.pad->setDelegate(&silent);
    s.keys({1, 1, 1, 1});
    ASSERT_TRUE(runUntil([&] { return silent.calls == 1; }));
    EXPECT_EQ(s.pad->currentIndex(), 0);
    EXPECT_EQ(s.marks(), 0);
    s.keys({2});
    EXPECT_EQ(s.marks(), 1) << "the pad takes digits again";
}

TEST(PasswordPad, BackButtonClosesAndNeverLogsACode) {
    // The message handler is a plain function pointer, so its lambda cannot capture; a static list
    // is reachable without that. It is cleared because it keeps its contents if the test is
    // repeated in one process.
    static QStringList logged;
    logged.clear();
    auto previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) { logged << msg; });
    {
        // The inner scope destroys the pad while the handler is still installed, so messages
        // logged during teardown are collected too.
        PadScreen s(1);
        // 4815 is not the checker's code, so it is refused and the pad is still there for the back
        // button to close.
        s.keys({4, 8, 1, 5});
        ASSERT_TRUE(runUntil([&] { return s.checker.calls.size() == 1; }));
        QTest::mouseClick(s.pad->backButton(), Qt::LeftButton);
        ASSERT_TRUE(runUntil([&] { return s.closed(); }));
        EXPECT_EQ(s.dismissPosts, 1);
    }
    qInstallMessageHandler(previous);
    for (const QString& line : logged)
        EXPECT_FALSE(line.contains("4815")) << qPrintable(line);
}

TEST(PasswordPad, PhonePortraitLayout) {
    PadScreen s(2);
    QWidget* v = s.pad->view();
    // The view starts 20 down and loses that height: 667 - 20 = 647.
    EXPECT_EQ(v->geometry(), QRect(0, 20, 375, 647)) << "below the status bar";
    EXPECT_EQ(s.pad->topV()->height(), 64) << "the bar reaches under the status bar";
    QRect field = s.pad->passwordField()->geometry();
    QRect lock = s.pad->lockerImage()->geometry();
    QRect keys = s.pad->keypad()->geometry();
    EXPECT_EQ(field.y(), 84);
    // QRect::center() gives whole numbers and cannot hit 187.5, hence the tolerance of 1.
    EXPECT_NEAR(field.center().x(), 187.5, 1);
    EXPECT_EQ(lock.y(), field.y() + field.height());
    EXPECT_NEAR(lock.center().x(), 187.5, 1);
    // The keypad would leave more than 20 points free above it at the bottom, so it sits 20 below the lock.
    EXPECT_EQ(keys.y(), lock.y() + lock.height() + 20);
    EXPECT_TRUE(s.pad->keypad()->isVisible());
    EXPECT_FALSE(s.pad->keypadLandscape()->isVisible());
}

TEST(PasswordPad, PhoneLandscapeLayout) {
    PadScreen s(2, {Idiom::Phone, 667, 375, ""});
    QRect field = s.pad->passwordField()->geometry();
    QRect lock = s.pad->lockerImage()->geometry();
    EXPECT_FALSE(s.pad->keypad()->isVisible());
    ASSERT_TRUE(s.pad->keypadLandscape()->isVisible());
    EXPECT_NEAR(s.pad->keypadLandscape()->geometry().center().x(), 333.5, 1);
    // (375 - 320) / 2 + 53 is 80.5; the tolerance of 0.51 accepts rounding to either 80 or 81.
    EXPECT_NEAR(lock.y(), (375 - 320) / 2.0 + 53, 0.51);
    EXPECT_EQ(field.x() - (lock.x() + lock.width()), 20);
    // Lock and field are centred as one group: the midpoint between the lock's left edge and the
    // field's right edge is the middle of the screen.
    EXPECT_NEAR((lock.x() + field.x() + field.width()) / 2.0, 333.5, 1) << "centred together";
    EXPECT_NEAR(field.center().y(), lock.center().y(), 1);
    // Keys of the landscape pad work too.
    auto* b = s.pad->keypadLandscape()->findChild<QPushButton*>("lkey7");
    QTest::mouseClick(b, Qt::LeftButton);
    // Both keypads feed the same entry, so the index and the digits are read as for the portrait
    // keys.
    EXPECT_EQ(s.pad->currentIndex(), 1);
    EXPECT_EQ(s.pad->number()[0], 7);
}

TEST(PasswordPad, TabletLayouts) {
    {
        PadScreen s(2, {Idiom::Pad, 768, 1024, "pad"});
        EXPECT_EQ(s.pad->nibName(), "PasswordInput_iPad");
        EXPECT_EQ(s.pad->view()->geometry(), QRect(0, 0, 768, 1024)) << "a tablet keeps the whole screen";
        QRect field = s.pad->passwordField()->geometry();
        QRect lock = s.pad->lockerImage()->geometry();
        QRect keys = s.pad->keypad()->geometry();
        const double m = 60, A = 20;
        // The three parts and two gaps of 60 are centred as a block in the height less 47, then
        // moved down by 20. If the parts' heights added up to 600, this would be 20 + (977 - 720)
        // / 2 = 148.5, floored to 148.
        double y = std::floor(A + (1024 - 47 - (2 * m + lock.height() + field.height() + keys.height())) / 2);
        EXPECT_EQ(field.y(), y);
        // QRect::bottom() is y + height - 1, so 1 is added to reach the true lower edge.
        EXPECT_EQ(lock.y(), field.bottom() + 1 + m);
        EXPECT_EQ(keys.y(), lock.bottom() + 1 + m);
        for (const QRect& r : {field, lock, keys})
            EXPECT_NEAR(r.center().x(), 384, 1);
    }
    {
        // In landscape the parts stand in a row, field, lock, keypad, with the lock in the centre
        // of the screen and gaps of 60 on both sides.
        PadScreen s(2, {Idiom::Pad, 1024, 768, "pad-land"});
        QRect field = s.pad->passwordField()->geometry();
        QRect lock = s.pad->lockerImage()->geometry();
        QRect keys = s.pad->keypad()->geometry();
        EXPECT_NEAR(lock.center().x(), 512, 1);
        EXPECT_NEAR(lock.center().y(), 384, 1);
        EXPECT_EQ(lock.x() - (field.x() + field.width()), 60);
        EXPECT_EQ(keys.x() - (lock.x() + lock.width()), 60);
        EXPECT_NEAR(field.center().y(), 384, 1);
        EXPECT_NEAR(keys.center().y(), 384, 1);
        // The picture is only saved for looking at; nothing compares it.
        testsupport::saveScreenshot(s.screen.window(), "kestrel_passcode_tablet_landscape.png");
    }
}

TEST(PasswordPad, OrientationAnswers) {
    PadScreen s(2);
    // The same mask that the root controller gives when its landscape setting is off and no locked
    // player is open.
    EXPECT_EQ(s.pad->supportedInterfaceOrientations(), 30);
    EXPECT_TRUE(s.pad->shouldAutorotateToInterfaceOrientation(platform::OrientationPortrait));
    testsupport::saveScreenshot(s.screen.window(), "kestrel_passcode_phone.png");
}
