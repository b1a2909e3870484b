// The cloud account screen in both layouts: over the hub's view on a phone, in a 320 x 190 popover on a wide tablet.
// Clicks go through the window, so they land on whatever is drawn on top.
#include "WIFIView/CloudSettingViewController.h"
#include "netfile/cloud/AuthToken.h"
#include "platform/foundation/SecretStore.h"
#include "platform/ui/Popover.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using platform::Idiom;
using testsupport::ScreenFixture;

namespace {

// What the hub does for the screen: signs out at the token store and takes the screen away on "back".
class Hub : public CloudSettingDelegate {
public:
    // Keeps only the pointer and leaves the view in place, so a test can compare it with its own
    // screen and go on using that screen after "back".
    void disapperCloudSetting(CloudSettingViewController* screen) override { dismissed = screen; }
    void logoutDropbox() override {
        // The counter shows that a tap reached the delegate, the sign-out below changes the state
        // that isDropboxLogin() reports. The tests need both to tell a dead button from a failed
        // sign-out.
        ++dropboxLogouts;
        AuthToken::sharedInstance().dropboxLogout();
    }
    void logoutGoogleDrive() override {
        ++googleLogouts;
        AuthToken::sharedInstance().googleLogout();
    }
    CloudSettingViewController* dismissed = nullptr;
    int dropboxLogouts = 0, googleLogouts = 0;
};

// Screenshots stay in the build folder (screenshots/), to be looked at.
void shot(QWidget* window, const char* name) {
    // Without the variable the pictures go under the current directory. The result of save() is
    // ignored, so a picture that can't be written fails no test.
    const char* build = std::getenv("KESTREL_BUILD_DIR");
    const QString dir = QString::fromLocal8Bit(build ? build : ".") + "/screenshots";
    QDir().mkpath(dir);
    window->grab().save(dir + "/" + name, "PNG");
}

// Needs a window that already has its native handle, so the screen must be up first. The target
// only supplies the point, its centre in window coordinates. Pending events are run before
// returning, so callers can check the outcome on the next line.
void clickOn(QWidget* window, QWidget* target) {
    const QPoint at = target->mapTo(window, target->rect().center());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
}

// Borrowed pointers into the screen, valid only while it lives. Because they point at the live
// widgets, a Row fetched before a click shows the new state after it.
struct Row {
    QPushButton* button;
    QLabel* label;
};

Row row(CloudSettingViewController& s, const char* button, const char* label) {
    return {s.outlet<QPushButton>(button), s.outlet<QLabel>(label)};
}

// The colour is matched as text, so a style sheet that writes the same red with spaces after the
// commas would fail here.
bool signedInLook(const Row& r) {
    return r.button->isEnabled() && r.label->text() == "Logout" && r.label->styleSheet().contains("255,25,25");
}

// Not the negation of signedInLook: a row changed only halfway, say disabled but still red, fails
// both checks. The label's wording is left open.
bool signedOutLook(const Row& r) {
    return !r.button->isEnabled() && r.label->styleSheet().contains("102,102,102");
}

class CloudScreen : public ::testing::Test {
protected:
    // The token store is one object shared by all tests in the program. The secrets are reset
    // before the reload so that it can't pick up accounts from an earlier test; both accounts are
    // added last.
    void SetUp() override {
        platform::SecretStore::resetForTesting();
        AuthToken::sharedInstance().reloadForTesting();
        AuthToken::sharedInstance().add("dave@example.com", AuthToken::Dropbox, "t1", "");
        AuthToken::sharedInstance().add("gina@example.com", AuthToken::Google, "t2", "r2");
    }
    // Runs after a failed assertion too, so the accounts don't stay in the shared store for
    // whichever test comes next.
    void TearDown() override {
        AuthToken::sharedInstance().dropboxLogout();
        AuthToken::sharedInstance().googleLogout();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so it spans every change
    // to the accounts.
    testsupport::TempDocuments docs;
};

} // namespace

TEST_F(CloudScreen, PhoneCoversTheHubAndSignsOutOneServiceAtATime) {
    ScreenFixture screen({Idiom::Phone, 375, 667, "phone"});
    QWidget hubView(screen.window());
    // Starts 20 below the window's top and fills the rest: 20 + 647 = 667.
    hubView.setGeometry(0, 20, 375, 647);
    hubView.show();
    Hub hub;
    // Declared after the hub view and the delegate, hence destroyed before both. Otherwise the
    // parent widget would delete the screen's view first, and the delegate pointer would dangle.
    CloudSettingViewController s;
    s.setDelegate(&hub);
    s.view()->setParent(&hubView);
    s.view()->setGeometry(0, 0, hubView.width(), hubView.height());
    // Passes the login state as two plain values. The test doesn't call this again after a tap, so
    // the row that turns grey below was updated by the screen itself.
    s.setEnable(AuthToken::sharedInstance().isDropboxLogin(), AuthToken::sharedInstance().isGoolgeLogin());
    s.viewWillAppear(false);
    s.view()->show();
    QCoreApplication::processEvents();

    EXPECT_EQ(s.title(), "Cloud accounts");
    EXPECT_EQ(s.outlet<QLabel>("labelViewTitle")->text(), "Cloud accounts");
    EXPECT_FALSE(s.outlet("categoryTop")->isHidden());
    const Row dropbox = row(s, "btnDropbox", "labelDropboxLogout");
    const Row google = row(s, "btnGoogleDrive", "labelGoogleLogout");
    EXPECT_TRUE(signedInLook(dropbox));
    EXPECT_TRUE(signedInLook(google));
    // The label sits 30 points from the right edge.
    EXPECT_EQ(dropbox.label->geometry().right() + 1, s.view()->width() - 30);
    shot(screen.window(), "cloud_accounts_phone_before.png");

    clickOn(screen.window(), dropbox.label); // the text lies over the button: the tap reaches the button
    EXPECT_EQ(hub.dropboxLogouts, 1);
    EXPECT_FALSE(AuthToken::sharedInstance().isDropboxLogin());
    EXPECT_TRUE(AuthToken::sharedInstance().isGoolgeLogin());
    EXPECT_TRUE(signedOutLook(dropbox));
    EXPECT_TRUE(signedInLook(google));
    clickOn(screen.window(), dropbox.button); // disabled now
    EXPECT_EQ(hub.dropboxLogouts, 1);
    shot(screen.window(), "cloud_accounts_phone_after.png");

    clickOn(screen.window(), s.outlet<QPushButton>("btnBack"));
    EXPECT_EQ(hub.dismissed, &s);
    EXPECT_EQ(hub.googleLogouts, 0);
}

TEST_F(CloudScreen, WideTabletShowsAPopoverWithoutTheTopBar) {
    ScreenFixture screen({Idiom::Pad, 1024, 768, "pad"});
    Hub hub;
    auto* s = new CloudSettingViewController;
    s->setDelegate(&hub);
    platform::Popover popover(s);
    popover.setPopoverContentSize(QSize(320, 190));
    popover.presentFromRect(QRect(900, 30, 44, 44), screen.window(), platform::ArrowUp | platform::ArrowDown, false);
    s->setIpadMode();
    s->setEnable(AuthToken::sharedInstance().isDropboxLogin(), AuthToken::sharedInstance().isGoolgeLogin());
    s->viewWillAppear(false);
    QCoreApplication::processEvents();
    // Stops here if the popover isn't up, since the positions and clicks below would mean nothing.
    ASSERT_TRUE(popover.isPopoverVisible());

    EXPECT_TRUE(s->outlet("categoryTop")->isHidden());
    // With the top bar hidden the rows start at 0: two of 75 take 150 of the popover's 190.
    EXPECT_EQ(s->outlet("categoryDropbox")->geometry(), QRect(0, 0, 320, 75));
    EXPECT_EQ(s->outlet("categoryGoogle")->geometry(), QRect(0, 75, 320, 75));
    const Row dropbox = row(*s, "btnDropbox", "labelDropboxLogout");
    const Row google = row(*s, "btnGoogleDrive", "labelGoogleLogout");
    EXPECT_TRUE(signedInLook(dropbox));
    EXPECT_TRUE(signedInLook(google));

    // Google goes first here, the reverse of the phone test, so each service is signed out while
    // the other stays signed in.
    clickOn(screen.window(), google.button);
    EXPECT_EQ(hub.googleLogouts, 1);
    EXPECT_FALSE(AuthToken::sharedInstance().isGoolgeLogin());
    EXPECT_TRUE(AuthToken::sharedInstance().isDropboxLogin());
    EXPECT_TRUE(signedOutLook(google));
    EXPECT_TRUE(signedInLook(dropbox));
    shot(screen.window(), "cloud_accounts_pad.png");

    clickOn(screen.window(), dropbox.button);
    EXPECT_TRUE(signedOutLook(dropbox));
    EXPECT_TRUE(signedOutLook(google));
    EXPECT_FALSE(AuthToken::sharedInstance().isDropboxLogin());
}

TEST_F(CloudScreen, WithNoAccountBothRowsAreGrey) {
    // SetUp signed both accounts in, so they are taken out again before the screen is built.
    AuthToken::sharedInstance().dropboxLogout();
    AuthToken::sharedInstance().googleLogout();
    ScreenFixture screen({Idiom::Phone, 375, 667, "phone"});
    Hub hub;
    CloudSettingViewController s;
    s.setDelegate(&hub);
    s.view()->setParent(screen.window());
    s.view()->setGeometry(0, 20, 375, 647);
    // Both values are false here. viewWillAppear isn't called in this test, so the grey look has
    // to come without it.
    s.setEnable(AuthToken::sharedInstance().isDropboxLogin(), AuthToken::sharedInstance().isGoolgeLogin());
    s.view()->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(signedOutLook(row(s, "btnDropbox", "labelDropboxLogout")));
    EXPECT_TRUE(signedOutLook(row(s, "btnGoogleDrive", "labelGoogleLogout")));
    clickOn(screen.window(), s.outlet<QPushButton>("btnGoogleDrive"));
    EXPECT_EQ(hub.googleLogouts, 0);
}
