// Settings rows, section titles, check cells and the stand-alone choice list.
#include "shell/SettingMenu.h"
#include "shell/ShellStores.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

using platform::Idiom;
using testsupport::ScreenFixture;

namespace {

// Counts calls rather than setting a flag, so a click delivered twice would show up as two
// presses. It does nothing to the row's switch, which lets the row test see that a press alone
// leaves the switch as it was.
class CountingDelegate : public shell::SettingMenuItemDelegate {
public:
    int presses = 0;
    shell::SettingMenuItem* last = nullptr;
    void pressedSettingMenuItem(shell::SettingMenuItem* item) override {
        ++presses;
        last = item;
    }
};

// A list over fixed texts (the bundle's list keys belong to the screens that use them).
class FixedList : public shell::SubSettings {
public:
    // Filled before setMenu and before the list is presented, so the table finds its rows on the
    // first load.
    QStringList texts;

protected:
    // The key is ignored: whatever name setMenu was given, the rows come from texts.
    QStringList itemsForKey(const QString&) const override { return texts; }
};

// Keeps the pointer for an identity check only; it neither dismisses nor deletes the list, so the
// test must end the presentation itself.
class ExitRecorder : public shell::SubSettingDelegate {
public:
    shell::SubSettings* exited = nullptr;
    void exitSubSetting(shell::SubSettings* list) override { exited = list; }
};

// A click where the window would deliver it: on the topmost widget under the point.
void clickAt(QWidget* window, const QPoint& pos) {
    // childAt takes window coordinates while mouseClick wants the target's own, hence the mapFrom
    // below. A failed assertion here returns from this helper only; the calling test carries on
    // with the failure recorded.
    QWidget* target = window->childAt(pos);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, pos));
}

} // namespace

TEST(SettingMenuItem, TheWholeRowIsOneButtonAndTheSwitchOnlyShowsTheValue) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    // The row starts 100 points down, so row and parent coordinates differ: (20, 23) in the row
    // lies at (20, 123) in the parent. A click position that was not mapped would miss the row.
    shell::SettingMenuItem row(QRect(0, 100, 375, 46), screen.window());
    row.show();
    CountingDelegate delegate;
    row.setDelegate(&delegate);
    row.setStyle("Auto play", QPixmap(), false, true);
    row.setSwitch(false);
    // Lets pending show and layout events run, so that the switch geometry read next is the one a
    // click will meet.
    QCoreApplication::processEvents();
    QRect sw = row.switchView()->geometry();
    EXPECT_EQ(row.window()->childAt(row.mapTo(row.window(), sw.center())), row.button()) << "the button is on top";
    clickAt(row.window(), row.mapTo(row.window(), sw.center()));
    // Exactly one press: the click over the switch reaches the button above it and is not also
    // taken by the switch.
    EXPECT_EQ(delegate.presses, 1);
    EXPECT_EQ(delegate.last, &row);
    EXPECT_FALSE(row.switchView()->isOn()) << "the delegate decides the new state";
    row.setSwitch(true);
    EXPECT_TRUE(row.switchView()->isOn());
    // Elsewhere on the row too.
    clickAt(row.window(), row.mapTo(row.window(), QPoint(20, 23)));
    EXPECT_EQ(delegate.presses, 2);
}

TEST(SettingMenuItem, Geometry) {
    for (Idiom idiom : {Idiom::Phone, Idiom::Pad}) {
        ScreenFixture screen({idiom, idiom == Idiom::Phone ? 375 : 768, idiom == Idiom::Phone ? 667 : 1024, ""});
        shell::SettingMenuItem row(QRect(0, 0, 320, 46), screen.window());
        row.show();
        EXPECT_TRUE(row.moreIcon()->isHidden());
        EXPECT_TRUE(row.switchView()->isHidden());
        EXPECT_TRUE(row.mainIcon()->isHidden());
        QPixmap icon(22, 22);
        icon.fill(Qt::red);
        row.setStyle("Title", icon, true, true);
        EXPECT_FALSE(row.moreIcon()->isHidden());
        EXPECT_FALSE(row.switchView()->isHidden()) << "both flags show both";
        EXPECT_FALSE(row.mainIcon()->isHidden());
        // The title starts at 40 beside an icon and at 10 without one, and keeps 110 points free
        // on the right. At 320 wide that gives 170 with the icon here, and 200 in the second
        // layout below.
        EXPECT_EQ(row.titleLabel()->geometry(), QRect(40, 0, 320 - 40 - 110, 46));
        EXPECT_EQ(row.mainIcon()->geometry(), QRect(10, 0, 22, 46));
        row.setStyle("Title", QPixmap(), false, false);
        EXPECT_TRUE(row.mainIcon()->isHidden());
        EXPECT_FALSE(row.moreIcon()->isHidden()) << "never hidden again";
        EXPECT_EQ(row.titleLabel()->geometry(), QRect(10, 0, 320 - 10 - 110, 46));
        EXPECT_EQ(row.underline()->geometry(), QRect(0, 45, 320, 1));
        EXPECT_EQ(row.moreIcon()->geometry(), QRect(298, 0, 22, 46));
        // Only the sub text's width depends on the idiom. Its right edge meets the 22-point more
        // icon, so at 320 wide it starts at 320 - 22 - 106 = 192 on a phone and at 98 on a tablet.
        int sub = idiom == Idiom::Pad ? 200 : 106;
        EXPECT_EQ(row.subText()->geometry(), QRect(320 - 22 - sub, 0, sub, 46));
        const QRect sw = row.switchView()->geometry();
        // QRect::right() is x + width - 1, so 319 means flush with the edge of a 320-point row.
        EXPECT_EQ(sw.right(), 319);
        EXPECT_EQ(sw.y(), (46 - sw.height()) / 2);
        // A wider row keeps the right-hand margins.
        row.resize(500, 46);
        EXPECT_EQ(row.moreIcon()->geometry(), QRect(478, 0, 22, 46));
        EXPECT_EQ(row.subText()->geometry(), QRect(500 - 22 - sub, 0, sub, 46)) << "the sub text keeps its width";
        EXPECT_EQ(row.button()->geometry(), QRect(0, 0, 500, 46));
        EXPECT_EQ(row.underline()->width(), 500);
        EXPECT_EQ(row.switchView()->geometry().right(), 499);
        row.setSubText("Sub");
        EXPECT_EQ(row.subText()->text(), "Sub");
        // The alignment is a set of flags, so only the horizontal part is tested and the vertical
        // part stays free to change.
        EXPECT_TRUE(row.subText()->alignment() & Qt::AlignRight);
    }
}

TEST(SettingMenuTitleAndCheck, Geometry) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    shell::SettingMenuTitle title(QRect(0, 0, 300, 40), screen.window());
    title.show();
    title.setTitle("General");
    EXPECT_EQ(title.title()->text(), "General");
    EXPECT_EQ(title.title()->geometry(), QRect(0, 0, 300, 40));
    // The 2-point line lies inside the title's own 40 points (38 + 2), over the bottom of the
    // label, which fills the whole height.
    EXPECT_EQ(title.underline()->geometry(), QRect(0, 38, 300, 2));

    shell::SettingMenuCheck cell("Cell", screen.window());
    cell.show();
    // The cell is built without a frame, so a size is set before any geometry is read. At 320 wide
    // the text runs from 10 to 280, where the 40-point check image begins, and the line is inset
    // by 10 at both ends: 320 - 20 = 300.
    cell.resize(320, 50);
    EXPECT_EQ(cell.menuText()->geometry(), QRect(10, 0, 270, 46));
    EXPECT_EQ(cell.underLine()->geometry(), QRect(10, 49, 300, 1));
    EXPECT_EQ(cell.checkImage()->geometry(), QRect(280, 0, 40, 50));
    EXPECT_TRUE(cell.checkImage()->isHidden());
    cell.setCheck(true);
    EXPECT_FALSE(cell.checkImage()->isHidden());
    cell.setCheck(false);
    EXPECT_TRUE(cell.checkImage()->isHidden());
    cell.setMenuText("Name");
    EXPECT_EQ(cell.menuText()->text(), "Name");
}

TEST(SubSettings, ChoosingARowStoresItsNumber) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    platform::ViewController root;
    screen.window()->setRootViewController(&root);
    auto* list = new FixedList;
    list->texts = {"UTF-8", "EUC-KR", "Shift_JIS"};
    int32_t value = 1;
    // The list works on the caller's variable through this address. The click below shows up in
    // value, and a number assigned to value shows up in the list after a reload, so the variable
    // must outlive the list's use of it.
    list->setMenu("FTPEncoding", &value);
    root.presentViewController(list, false);
    QCoreApplication::processEvents();
    platform::TableView* table = list->tableView();
    ASSERT_EQ(table->numberOfRows(0), 3);
    // Collects every checked row instead of looking for one, so comparing with a single-element
    // list also proves that no other row is marked.
    auto checked = [&] {
        QList<int> rows;
        for (int r = 0; r < table->numberOfRows(0); ++r)
            if (table->cellForRow({0, r})->accessoryType() == platform::CellAccessory::Checkmark) rows << r;
        return rows;
    };
    EXPECT_EQ(checked(), QList<int>{1});
    EXPECT_EQ(table->cellForRow({0, 0})->textLabel()->text(), "UTF-8");
    EXPECT_EQ(table->cellForRow({0, 0})->selectionStyle(), platform::CellSelectionStyle::None);
    // A click on the third row.
    QRect r = table->rectForRow({0, 2});
    // rectForRow answers in content coordinates. Subtracting the scroll offset gives a viewport
    // position, which is then mapped to the window for the click.
    clickAt(screen.window(), table->viewport()->mapTo(screen.window(), r.center() - table->contentOffset()));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(checked(), QList<int>{2});

    // A value beyond the last row checks nothing.
    value = 7;
    // The number changed without a click, so the marks follow only once the table asks for its
    // cells again.
    table->reloadData();
    EXPECT_TRUE(checked().isEmpty());

    ExitRecorder exit;
    list->setDelegate(&exit);
    // The button is looked up by object name, so renaming it breaks this line. Pressing it is
    // expected to reach the delegate; the dismissal is made by the test afterwards.
    QTest::mouseClick(list->view()->findChild<QPushButton*>("btnBack"), Qt::LeftButton);
    EXPECT_EQ(exit.exited, list);
    root.dismissViewController(false);
}

TEST(SubSettings, AKeyWithoutTextsShowsNoRowsAndLeavesTheValue) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    shell::SubSettings list;
    // A value other than 0 is used so that a list resetting the variable to its first row would be
    // noticed.
    int32_t value = 3;
    list.setMenu("NoSuchChoiceList", &value);
    list.view()->resize(375, 600);
    EXPECT_TRUE(list.items().isEmpty());
    EXPECT_EQ(list.tableView()->numberOfRows(0), 0);
    EXPECT_EQ(value, 3);
}

TEST(SubSettings, LandscapeLockKeepsItOutOfPortrait) {
    shell::SubSettings list;
    EXPECT_TRUE(list.shouldAutorotateToInterfaceOrientation(platform::OrientationPortrait));
    // The same list object answers differently afterwards, so the setting has to be read at each
    // question and not stored at construction.
    shell::stores::setUseLandscape(true);
    EXPECT_EQ(list.supportedInterfaceOrientations(), platform::MaskLandscape);
    EXPECT_FALSE(list.shouldAutorotateToInterfaceOrientation(platform::OrientationPortrait));
    EXPECT_TRUE(list.shouldAutorotateToInterfaceOrientation(platform::OrientationLandscapeLeft));
    // The setting is shared by the whole process; left on, it would change the orientation answers
    // in later tests.
    shell::stores::setUseLandscape(false);
}
