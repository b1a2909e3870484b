// The settings screen driven by mouse clicks where a user would click: switches and lists change settings.dat only
// at the menu button's save, the gesture lists store (group << 16) | index with the right check marks, and the reset
// and clear actions act only after their destructive button.
#include "FolderView/LibraryServices.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "shell/SettingView.h"
#include "support/FailingAllocations.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/xattr.h>

using platform::Idiom;
using shell::SettingView;

namespace {

// Plays both parts the settings screen needs from its host: the controller it is shown in and the
// receiver of the root menu request. The counter lets a test check that one save opens the menu
// once.
class Root : public platform::ViewController, public shell::RootMenuHost {
public:
    int slides = 0;
    void showRootMenu(QObject*) override { ++slides; }
};

// A file that cannot be opened gives an empty array, the same as an empty file, so callers check
// the size where the difference matters.
QByteArray readFile(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads four bytes in the machine's own byte order; memcpy avoids any alignment demand on the
// offset. A file too short for the field gives INT32_MIN, which no test expects: offset 232, for
// example, needs at least 236 bytes.
int32_t fieldAt(const QByteArray& image, int offset) {
    if (image.size() < offset + 4) return INT32_MIN;
    int32_t v;
    std::memcpy(&v, image.constData() + offset, 4);
    return v;
}

// Sets up a whole settings screen over temporary storage. The order matters: storage and services
// first, then the device values, then ReadInformation, and the view last, because its rows are
// chosen from the device values when it is built.
struct Fixture {
    explicit Fixture(Idiom idiom, int w, int h, double scale = 2.0, const char* version = "12.0")
        : screen({idiom, w, h, ""}) {
        // Points the user defaults at a file in the temporary home before anything reads them, so
        // a run neither sees nor changes the user's own.
        platform::UserDefaults::resetForTesting(home.filePath(QStringLiteral("defaults.ini")));
        installLibraryStoreServices();
        platform::Device::current().setScale(scale);
        platform::Device::current().setSystemVersion(version);
        ReadInformation();
        screen.window()->setRootViewController(&root);
        view = new SettingView(&root);
        view->view()->show();
        // The tablet opens its first page a moment after load.
        if (idiom == Idiom::Pad)
            EXPECT_TRUE(testsupport::runUntil([&] { return !view->menuStack().isEmpty(); }, 20000))
                << "the first page never opened";
    }
    ~Fixture() {
        // A test that stopped early may leave a sheet open. It is closed through its cancel index,
        // so cleaning up never triggers a destructive action, and this happens before the view is
        // deleted.
        for (platform::ActionSheet* s : platform::ActionSheet::visibleSheets())
            s->dismissWithClickedButtonIndex(s->cancelButtonIndex(), false);
        delete view;
        // Lets go of the defaults file before the temporary home, destroyed later as a member,
        // removes it.
        platform::UserDefaults::resetForTesting();
    }

    QWidget* window() { return screen.window(); }

    // Clicks the middle of a widget through the window, so whatever covers it would take the click instead.
    void click(QWidget* w) {
        // The assertions in these helpers end the helper, not the test. After a failed click the
        // test goes on, so later failures may only be consequences of the first one.
        ASSERT_NE(w, nullptr);
        // Walks through all ancestors, so a widget inside nested scroll areas is brought into view
        // in each of them.
        for (QWidget* a = w->parentWidget(); a; a = a->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(a)) scroll->ensureWidgetVisible(w, 0, 0);
        QCoreApplication::processEvents();
        ASSERT_TRUE(w->isVisible()) << w->objectName().toStdString();
        // Worked out only after the scrolling and its events are done, since scrolling moves the
        // widget within the window.
        const QPoint pos = w->mapTo(window(), w->rect().center());
        QWidget* target = window()->childAt(pos);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window(), pos));
        QCoreApplication::processEvents();
    }
    void clickRow(int tag) {
        // A row the page does not have gives null, and the tag is printed with the failure. The
        // click goes to the row's button because that covers the whole row, its switch included.
        shell::SettingMenuItem* item = view->itemWithTag(tag);
        ASSERT_NE(item, nullptr) << tag;
        click(item->button());
    }
    void openCategory(int index) { click(view->categoryButton(index)); }
    // The visible list's row i.
    void clickListRow(platform::TableView* table, int i) {
        platform::TableViewCell* cell = table->cellForRow({0, i});
        ASSERT_NE(cell, nullptr) << "row " << i;
        // The row may lie outside the visible part of the table, and click needs a widget that is
        // visible at a real window position.
        table->scrollToRow({0, i});
        QCoreApplication::processEvents();
        click(cell);
    }
    // Returns the marked rows in ascending order, so a comparison with {5} also proves that the
    // other rows are unmarked. The table may give no cell for a row that is out of sight; such a
    // row is scrolled to and asked for again, so a call can leave the table scrolled to another
    // place.
    std::vector<int> checkedRows(platform::TableView* table) {
        std::vector<int> rows;
        for (int i = 0; i < table->numberOfRows(0); ++i) {
            auto* cell = qobject_cast<shell::SettingMenuCheck*>(table->cellForRow({0, i}));
            if (!cell) {
                table->scrollToRow({0, i});
                QCoreApplication::processEvents();
                cell = qobject_cast<shell::SettingMenuCheck*>(table->cellForRow({0, i}));
            }
            if (cell && !cell->checkImage()->isHidden()) rows.push_back(i);
        }
        return rows;
    }
    // Saving happens at the menu button, which a phone hides while a page or list is open, so this
    // first goes back until the button shows. From a phone's Gestures page that takes one step,
    // from a list opened there two. The loop also ends when the menu stack is empty, so a button
    // that stays hidden fails in click instead of looping forever.
    void save() {
        if (view->menuButton()->isHidden()) click(view->backButton());
        while (view->menuButton()->isHidden() && !view->menuStack().isEmpty())
            click(view->backButton());
        click(view->menuButton());
    }
    // Looks only in the last visible sheet and needs the exact button text. It returns straight
    // after the click, because the click may close the sheet and destroy the buttons still in the
    // loop's list.
    void sheetButton(const QString& text) {
        const auto sheets = platform::ActionSheet::visibleSheets();
        ASSERT_FALSE(sheets.isEmpty());
        for (QPushButton* b : sheets.last()->sheet()->findChildren<QPushButton*>()) {
            if (b->text() == text && b->isVisible()) {
                click(b);
                return;
            }
        }
        FAIL() << "no button " << text.toStdString();
    }
    // Takes pictures only when KESTREL_BUILD_DIR is set; otherwise it does nothing, and no check
    // depends on the result.
    void shot(const QString& name) {
        const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
        if (build.isEmpty()) return;
        QDir().mkpath(build + "/screenshots");
        window()->grab().save(build + "/screenshots/" + name + ".png");
    }
    // Reads from disk on each call, so tests can tell the saved values from those held in memory.
    QByteArray settingsFile() { return readFile(shell::settingsFilePath()); }

    // Members are built in this order and destroyed in reverse, so the documents folder exists
    // before the screen and the root do and outlasts them both.
    testsupport::TempDocuments docs;
    QTemporaryDir home;
    testsupport::ScreenFixture screen;
    Root root;
    // Owned by the fixture and deleted in the destructor's body, while the root and the window it
    // was built on are still alive.
    SettingView* view = nullptr;
};

struct SwitchCase {
    int category; // 0 Playback, 2 Folders, 3 Gestures
    int tag;
    // Byte position of the switch's four-byte field in settings.dat, as fieldAt takes it.
    int offset;
};

// Grouped by category, so each page is opened once. Tag 3, landscape, is missing because a tablet
// from system 9 on has no such row; the phone branch of the test covers it.
const SwitchCase kSwitches[] = {
    {0, 2, 52},   {0, 4, 228},  {0, 7, 64},   {0, 8, 24},   {0, 10, 140},
    {0, 11, 232}, {0, 12, 144}, {2, 16, 160}, {3, 29, 136},
};

} // namespace

// Every switch flips its field at its file offset, and only the menu button writes the file.
TEST(SettingsScreen, SwitchesReachSettingsDatOnlyAtTheSave) {
    for (Idiom idiom : {Idiom::Pad, Idiom::Phone}) {
        SCOPED_TRACE(idiom == Idiom::Pad ? "pad" : "phone");
        Fixture f(idiom, idiom == Idiom::Pad ? 768 : 375, idiom == Idiom::Pad ? 1024 : 667);
        // Writes the file once up front, so there is a full image to compare with and to take the
        // starting values from.
        ASSERT_TRUE(WriteSettingValue());
        const QByteArray before = f.settingsFile();
        // The offsets in kSwitches hold for this layout only; with another length they could point
        // at other fields, so the test stops here.
        ASSERT_EQ(before.size(), 2284);
        int lastCategory = -1;
        for (const SwitchCase& c : kSwitches) {
            if (c.category != lastCategory) {
                // On a phone a page takes the place of the category list, so going back comes
                // before the next category; on a tablet the category buttons stay reachable. The
                // -1 start skips this step for the first page.
                if (idiom == Idiom::Phone && lastCategory != -1) f.click(f.view->backButton());
                f.openCategory(c.category);
                lastCategory = c.category;
            }
            f.clickRow(c.tag);
        }
        // The landscape row is on a phone only (a tablet from system 9 on has none).
        if (idiom == Idiom::Phone) {
            // The table ends on the Gestures page, so the phone has to return and open Playback
            // again to reach the landscape row.
            f.click(f.view->backButton());
            f.openCategory(0);
            f.clickRow(3);
        } else {
            EXPECT_EQ(f.view->itemWithTag(3), nullptr);
        }
        f.shot(idiom == Idiom::Pad ? "settings-pad-switches" : "settings-phone-switches");
        EXPECT_EQ(f.settingsFile(), before) << "nothing is written before the save";
        f.save();
        const QByteArray after = f.settingsFile();
        // Expected values are derived from the earlier image and not from constants, so the check
        // holds for switches that start on as well as off: a 0 must become 1 and anything else
        // must become 0.
        for (const SwitchCase& c : kSwitches)
            EXPECT_EQ(fieldAt(after, c.offset), fieldAt(before, c.offset) == 0 ? 1 : 0) << "tag " << c.tag;
        if (idiom == Idiom::Phone) {
            EXPECT_EQ(fieldAt(after, 56), 1) << "landscape";
        }
        EXPECT_EQ(f.root.slides, 1) << "the menu button also opens the root menu";
    }
}

// The switches without a row of their own invert their field like the others, and show it on the row that sent them.
TEST(SettingsScreen, SwitchesWithoutARowInvertTheirField) {
    Fixture f(Idiom::Pad, 768, 1024);
    SettingValue* sv = GetSettingValue();
    struct Case {
        const char* name;
        // Pointers to members let one loop set and read a different field for each case and call
        // the method that belongs to it.
        int32_t SettingValue::*field;
        void (SettingView::*toggle)(shell::SettingMenuItem*);
    };
    const Case cases[] = {
        {"toggleUseQuickTime", &SettingValue::decodeMode, &SettingView::toggleUseQuickTime},
        {"toggleUseHybrid", &SettingValue::useHybrid, &SettingView::toggleUseHybrid},
        {"toggleGestureMessage", &SettingValue::useGestureMessage, &SettingView::toggleGestureMessage},
    };
    // This row belongs to another switch, the one saved at offset 136. It is only borrowed here as
    // a place to show the result.
    shell::SettingMenuItem* row = f.view->itemWithTag(29);
    ASSERT_NE(row, nullptr);
    for (const Case& c : cases) {
        // Any value other than 0 counts as on. The 2 and the -1 rule out shortcuts such as 1 - x,
        // which would turn 2 into -1 instead of 0.
        for (const auto& [before, after] : {std::pair{0, 1}, {1, 0}, {2, 0}, {-1, 0}}) {
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(before));
            sv->*c.field = before;
            (f.view->*c.toggle)(row);
            EXPECT_EQ(sv->*c.field, after);
            EXPECT_EQ(row->switchView()->isOn(), after != 0);
            (f.view->*c.toggle)(nullptr); // no row to show it on
            // The call without a row starts from the result of the first one, so it does not bring
            // back an unusual value: 2 becomes 0 and then 1.
            EXPECT_EQ(sv->*c.field, after == 0 ? 1 : 0);
        }
    }
}

// On this desktop (its own model, "x86_64" on a PC) the backup switch re-marks the files already in the library.
TEST(SettingsScreen, BackupSwitchReMarksTheLibrarysFiles) {
    Fixture f(Idiom::Pad, 768, 1024);
    const std::string root = platform::documentsPath();
    // Tries an attribute on the documents folder itself. Without support for user attributes the
    // marks could not be stored, and the test would fail for a reason outside the program, so it
    // is skipped.
    if (::setxattr(root.c_str(), "user.kestrel-probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the temporary file system keeps no user attributes";
    // The file lies one folder down, so the test passes only if the marking also goes into
    // subfolders.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + "/Movies")));
    QFile file(QString::fromStdString(root + "/Movies/a.mkv"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Attribute values carry no terminating zero, so the string is cut to the returned length. A
    // missing attribute becomes "(none)", which keeps it apart from both "true" and "false".
    auto marked = [&] {
        char value[16] = {};
        const ssize_t n = ::lgetxattr((root + "/Movies/a.mkv").c_str(), "user.xdg.robots.backup", value, 15);
        return n < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(n));
    };
    // Copied before the clicks because they change the field. If it starts as 1, the first click
    // turns backup off and the mark must read "false"; the second must bring back "true".
    const int before = GetSettingValue()->useITunesBackup;
    f.openCategory(2);
    f.clickRow(16);
    EXPECT_EQ(marked(), before ? "false" : "true");
    f.clickRow(16);
    EXPECT_EQ(marked(), before ? "true" : "false");
}

TEST(SettingsScreen, SwitchesAnnounceWhatThePlayerFollows) {
    Fixture f(Idiom::Pad, 768, 1024);
    QStringList menus;
    // Only its address is used, as the observer's identity when adding and removing; the value is
    // never read.
    int token;
    platform::NotificationCenter::defaultCenter().addObserver(
        &token, "PlayerSettingChanged",
        [&](const platform::Notification& n) { menus << n.userInfo.value("Menu").toString(); });
    f.openCategory(0);
    f.clickRow(4);  // Dolby
    f.clickRow(11); // hide volume: on by default, so now off
    f.clickRow(11);
    f.clickRow(9); // Flip list
    f.clickListRow(f.view->subTable(), 1);
    // The handler holds a reference to the local menus, so it has to be removed before the test
    // returns.
    platform::NotificationCenter::defaultCenter().removeObserver(&token);
    // Comparing the whole list checks order and number as well: opening the page or the flip list
    // must announce nothing. Hide-volume carries its new state after the colon, while the other
    // two send a bare name.
    EXPECT_EQ(menus, (QStringList{"DolbyMobile", "HideVolume:0", "HideVolume:1", "Flip"}));
}

// Single-level lists store the chosen row; the list stays open with the check mark moved.
TEST(SettingsScreen, ChoiceListsStoreTheChosenRow) {
    for (Idiom idiom : {Idiom::Pad, Idiom::Phone}) {
        SCOPED_TRACE(idiom == Idiom::Pad ? "pad" : "phone");
        Fixture f(idiom, idiom == Idiom::Pad ? 768 : 375, idiom == Idiom::Pad ? 1024 : 667);
        // No chosen row is 0, because each list starts with row 0 checked and the mark must be
        // seen to move.
        const struct { int tag, row, offset; } lists[] = {{1, 1, 32}, {9, 2, 224}, {13, 2, 20}};
        // The tablet already shows Playback as its first page, so only the phone has to open it.
        if (idiom == Idiom::Phone) f.openCategory(0);
        for (const auto& l : lists) {
            f.clickRow(l.tag);
            EXPECT_TRUE(f.view->playerScroll()->isHidden());
            ASSERT_TRUE(f.view->subTable()->isVisible());
            EXPECT_EQ(f.checkedRows(f.view->subTable()), std::vector<int>{0});
            f.clickListRow(f.view->subTable(), l.row);
            EXPECT_TRUE(f.view->subTable()->isVisible()) << "the list stays open";
            // The full comparison shows that the mark left row 0 as well as arriving at the new
            // row.
            EXPECT_EQ(f.checkedRows(f.view->subTable()), std::vector<int>{l.row});
            if (l.tag == 9) f.shot(idiom == Idiom::Pad ? "settings-pad-list" : "settings-phone-list");
            f.click(f.view->backButton());
            EXPECT_TRUE(f.view->playerScroll()->isVisible());
        }
        // Row 2 was chosen for tag 9, so on return the settings row must already show that
        // choice's text, before anything is saved.
        EXPECT_EQ(f.view->itemWithTag(9)->subText()->text(), QStringLiteral("Vertical"));
        f.save();
        const QByteArray after = f.settingsFile();
        // A single-level list stores the bare row number: choosing row 2 for tag 9 puts 2 at
        // offset 224, with nothing in the upper half.
        for (const auto& l : lists)
            EXPECT_EQ(fieldAt(after, l.offset), l.row) << "tag " << l.tag;
    }
}

TEST(SettingsScreen, GestureListsStoreGroupAndIndex) {
    for (Idiom idiom : {Idiom::Pad, Idiom::Phone}) {
        SCOPED_TRACE(idiom == Idiom::Pad ? "pad" : "phone");
        Fixture f(idiom, idiom == Idiom::Pad ? 768 : 375, idiom == Idiom::Pad ? 1024 : 667);
        f.openCategory(3);
        // The default tap (0x50000): group row 5 in the first level, row 0 in its group.
        EXPECT_EQ(f.view->itemWithTag(17)->subText()->text(), QStringLiteral("Show or hide controls"));
        f.clickRow(17);
        EXPECT_TRUE(f.view->gestureScroll()->isHidden());
        EXPECT_EQ(f.checkedRows(f.view->midTable()), std::vector<int>{5});
        // Clicking a group only opens its rows in the second table; the gesture keeps its value
        // until a row there is chosen.
        f.clickListRow(f.view->midTable(), 5);
        EXPECT_EQ(f.checkedRows(f.view->subTable()), std::vector<int>{0});
        f.click(f.view->backButton());
        // Group 3, row 2.
        f.clickListRow(f.view->midTable(), 3);
        // The open group is remembered here and joined with the clicked row: (3 << 16) | 2 =
        // 0x30002. The value in memory changes at the click, the file only at the save.
        EXPECT_EQ(f.view->gestureGroup(), 3);
        f.clickListRow(f.view->subTable(), 2);
        EXPECT_EQ(GetSettingValue()->tap1Finger, 0x30002);
        EXPECT_EQ(f.checkedRows(f.view->subTable()), std::vector<int>{2});
        f.shot(idiom == Idiom::Pad ? "settings-pad-gesture-group" : "settings-phone-gesture-group");
        f.click(f.view->backButton());
        // The first level marks the group taken from the upper half of the value, so the mark has
        // moved from 5 to 3.
        EXPECT_EQ(f.checkedRows(f.view->midTable()), std::vector<int>{3});
        f.click(f.view->backButton());
        EXPECT_TRUE(f.view->gestureScroll()->isVisible());
        EXPECT_EQ(f.view->itemWithTag(17)->subText()->text(), QStringLiteral("Speed 1.75×"));
        // A complete action in the first level: swipe left gets the lock (6), checked only there.
        f.clickRow(19);
        // Row 6 stands for an action without a second level, so it is stored as plain 6 with a
        // group of 0.
        f.clickListRow(f.view->midTable(), 6);
        EXPECT_EQ(f.checkedRows(f.view->midTable()), std::vector<int>{6});
        f.click(f.view->backButton());
        // A single-level list after a group list stores a plain row again.
        if (idiom == Idiom::Phone) f.click(f.view->backButton());
        f.openCategory(0);
        f.clickRow(1);
        // The group must be back at 0 here. If 3 were still remembered, choosing row 1 in this
        // list would store 0x30001 instead of 1.
        EXPECT_EQ(f.view->gestureGroup(), 0);
        f.clickListRow(f.view->subTable(), 1);
        f.save();
        const QByteArray after = f.settingsFile();
        EXPECT_EQ(fieldAt(after, 120), 0x30002);
        EXPECT_EQ(fieldAt(after, 72), 6);
        EXPECT_EQ(fieldAt(after, 32), 1);
    }
}

TEST(SettingsScreen, ResetAndClearActOnlyAfterTheDestructiveButton) {
    Fixture f(Idiom::Phone, 375, 667);
    const std::string internal = platform::internalDataPath();
    // A per-file record, a cached thumbnail and another internal file.
    ASSERT_NE(CreateFileInfoWithLock("a.mkv", 0), nullptr);
    // The create call returns with the record lock held, so the file is written under it, and the
    // lock is released before any click can start an action on the records.
    ASSERT_TRUE(WriteFileInfo());
    ReleaseFileInfoWithUnlock();
    const std::string fileInfo = internal + "/fileInfo.dat";
    // Kept whole, so that the check after Cancel compares every byte and not just the size.
    const QByteArray records = readFile(fileInfo);
    ASSERT_GT(records.size(), 0);
    QDir().mkpath(QString::fromStdString(internal + "/cache/Movies"));
    // The temporary object creates an empty file and closes it at once. QFile makes no folders, so
    // the path has to exist first.
    QFile(QString::fromStdString(internal + "/cache/Movies/a.mkv.jpg")).open(QIODevice::WriteOnly);
    // A file beside the cache folder, there to prove that deleting the thumbnails removes nothing
    // next to it.
    QFile keep(QString::fromStdString(internal + "/keep.txt"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();

    f.openCategory(0);
    f.clickRow(5);
    f.shot("settings-phone-clear-sheet");
    f.sheetButton("Cancel");
    EXPECT_EQ(readFile(fileInfo), records);
    // Cancel closed the first sheet, so the row is clicked again for a new one.
    f.clickRow(5);
    f.sheetButton("Clear all resume positions");
    // QFileInfo reports 0 for a missing file too, so this accepts an emptied file as well as a
    // removed one.
    EXPECT_EQ(QFileInfo(QString::fromStdString(fileInfo)).size(), 0);

    f.clickRow(6);
    f.sheetButton("Delete thumbnail cache");
    EXPECT_FALSE(QDir(QString::fromStdString(internal + "/cache")).exists());
    EXPECT_TRUE(keep.exists());

    // Reset: the defaults show at once, the file keeps the old values until the save.
    f.clickRow(8);  // resume off
    f.clickRow(11); // hide volume off
    // Puts values other than the defaults on disk. Without them the later comparison could not
    // tell a reset that writes the file at once from one that waits for the save.
    f.save();
    const QByteArray changed = f.settingsFile();
    // If the switch had not been saved as 0, the 1 expected after the reset would prove nothing,
    // so the test stops.
    ASSERT_EQ(fieldAt(changed, 24), 0);
    f.click(f.view->resetButton());
    f.sheetButton("Cancel");
    // Cancel must leave the values in memory alone, not just the file.
    EXPECT_EQ(GetSettingValue()->useResume, 0);
    f.click(f.view->resetButton());
    f.sheetButton("Restore default settings");
    f.openCategory(0);
    EXPECT_TRUE(f.view->itemWithTag(8)->switchView()->isOn());
    EXPECT_EQ(f.settingsFile(), changed);
    f.save();
    EXPECT_EQ(fieldAt(f.settingsFile(), 24), 1);
    EXPECT_EQ(fieldAt(f.settingsFile(), 232), 1);
}

// Clearing when memory is short: the store is full to its capacity, so one more record would need a new block, and
// that allocation fails. The clear needs no record: it empties the store and the file, and releases the record lock
// once.
TEST(SettingsScreen, ClearNeedsNoNewRecord) {
    Fixture f(Idiom::Phone, 375, 667);
    for (int i = 0;; ++i) {
        ASSERT_NE(CreateFileInfoWithLock(("r" + std::to_string(i) + ".mkv").c_str(), 0), nullptr);
        // Read while the record lock is still held. Each name is new, so the count rises by one
        // per round until it meets the capacity, and the release comes before the break so that no
        // lock is left over.
        const bool full = GetFileInfoCount() == GetFileInfoCapacity();
        ASSERT_TRUE(ReleaseFileInfoWithUnlock());
        if (full) break;
    }
    ASSERT_TRUE(WriteFileInfo());
    const std::string fileInfo = platform::internalDataPath() + "/fileInfo.dat";
    ASSERT_GT(QFileInfo(QString::fromStdString(fileInfo)).size(), 0);

    // The message handler must convert to a plain function pointer and so cannot capture; a static
    // needs no capture. It is cleared because it would keep its content if the test ran again in
    // the same process.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) { logged << msg; });
    {
        // Covers only the clicks in this block and only allocations as large as one growth step of
        // the record store; records made before and lookups made after are unaffected.
        testsupport::FailingArrayAllocations noRecords(kFileInfoGrowth * sizeof(FileInfo));
        f.openCategory(0);
        f.clickRow(5);
        f.sheetButton("Clear all resume positions");
    }
    // Put back before the checks, so that messages from later tests go to their usual place.
    qInstallMessageHandler(previous);
    EXPECT_EQ(QFileInfo(QString::fromStdString(fileInfo)).size(), 0);
    EXPECT_FALSE(logged.join('\n').contains("record lock")) << logged.join('\n').toStdString();
    // Shows that the store in memory is empty and not just the file. The lock is given back only
    // when a record was found.
    FileInfo* info = FindFileInfoWithLock("r0.mkv");
    EXPECT_EQ(info, nullptr);
    if (info) ReleaseFileInfoWithUnlock();
}

// The Playback page's rows follow the device: pixel density, idiom and system version.
TEST(SettingsScreen, PlaybackRowsFollowTheDevice) {
    const struct {
        const char* name;
        Idiom idiom;
        double scale;
        const char* version;
        // Expected top of the Play title. With nothing above it the title sits at 0 and is 36
        // high. With row 1 shown it moves to 82, and row 2, itself at 82, adds its 46 points to
        // make 128.
        int playY;
        bool tv, retina, landscape;
    } cases[] = {
        {"plain phone", Idiom::Phone, 1.0, "12.0", 0, false, false, true},
        {"dense phone", Idiom::Phone, 2.0, "12.0", 128, true, true, true},
        {"plain tablet", Idiom::Pad, 1.0, "12.0", 82, true, false, false},
        {"tablet before 9", Idiom::Pad, 2.0, "8.0", 128, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.idiom, c.idiom == Idiom::Pad ? 768 : 375, c.idiom == Idiom::Pad ? 1024 : 667, c.scale, c.version);
        QWidget* play = f.view->playerPage()->findChild<QWidget*>("title_Play");
        ASSERT_NE(play, nullptr);
        EXPECT_EQ(play->y(), c.playY);
        EXPECT_EQ(play->height(), c.playY == 0 ? 36 : 46);
        // Rows 1 and 2 exist on every device and are only hidden, whereas row 3 is not created at
        // all where it does not apply, so its check is for null.
        EXPECT_EQ(!f.view->itemWithTag(1)->isHidden(), c.tv);
        EXPECT_EQ(!f.view->itemWithTag(2)->isHidden(), c.retina);
        if (c.retina) {
            EXPECT_EQ(f.view->itemWithTag(2)->y(), 82);
        }
        EXPECT_EQ(f.view->itemWithTag(3) != nullptr, c.landscape);
        // Auto-hide follows hide-volume directly when there is no landscape row.
        const int hideVolumeY = f.view->itemWithTag(11)->y();
        // The landscape row, where present, lies between these two, so the distance is two rows of
        // 46 instead of one.
        EXPECT_EQ(f.view->itemWithTag(12)->y(), hideVolumeY + (c.landscape ? 92 : 46));
        EXPECT_EQ(f.view->playerHeight(), f.view->itemWithTag(13)->y() + 46) << "no cellular interface here";
    }
}

// Going back with nothing open changes nothing; on a phone back from a page shows the categories again.
TEST(SettingsScreen, PhoneNavigationStacks) {
    Fixture f(Idiom::Phone, 375, 667);
    // Called directly with no sender and no page open, to show that an empty stack is harmless.
    f.view->pressedBack(nullptr);
    EXPECT_TRUE(f.view->menu()->isHidden());
    EXPECT_EQ(f.view->topTitle()->text(), QStringLiteral("Settings"));
    f.openCategory(3);
    EXPECT_EQ(f.view->topTitle()->text(), QStringLiteral("Gestures"));
    // The menu button is what saves, so on a phone saving is possible only from the category list;
    // Fixture::save goes back for this reason.
    EXPECT_TRUE(f.view->menuButton()->isHidden());
    f.clickRow(20);
    EXPECT_EQ(f.view->topTitle()->text(), QStringLiteral("Swipe right"));
    // Row 2 is a group, so a third level opens under the group's name. Each back after this must
    // remove one level and bring back the title before it.
    f.clickListRow(f.view->midTable(), 2);
    EXPECT_EQ(f.view->topTitle()->text(), QStringLiteral("Jump forward"));
    f.click(f.view->backButton());
    EXPECT_EQ(f.view->topTitle()->text(), QStringLiteral("Swipe right"));
    f.click(f.view->backButton());
    EXPECT_EQ(f.view->topTitle()->text(), QStringLiteral("Gestures"));
    f.click(f.view->backButton());
    EXPECT_TRUE(f.view->menu()->isHidden());
    EXPECT_FALSE(f.view->menuButton()->isHidden());
    EXPECT_EQ(f.view->topTitle()->text(), QStringLiteral("Settings"));
}

TEST(SettingsScreen, GestureLabels) {
    // The labels come from a free function, so no window or settings view is needed, just a
    // documents folder.
    testsupport::TempDocuments docs;
    EXPECT_EQ(shell::GetGestureLastString(0), QStringLiteral("No action"));
    EXPECT_EQ(shell::GetGestureLastString(6), QStringLiteral("Lock gestures"));
    // The upper half picks the group and the lower half the row, so this is row 3 of group 3.
    // Values below 0x10000, like the two above, name a first-level row directly.
    EXPECT_EQ(shell::GetGestureLastString(0x30003), QStringLiteral("Speed 1.5×"));
    EXPECT_EQ(shell::GetGestureLastString(0x10002), QStringLiteral("Back 10 s"));
}

// However small or large the window, the tablet's category column and panel stay inside the screen and apart.
TEST(SettingsScreen, TabletLayoutFitsTheWindow) {
    Fixture f(Idiom::Pad, 768, 1024);
    const QSize sizes[] = {{320, 320}, {320, 700}, {690, 400}, {1000, 700}, {700, 1000}, {1600, 1200}};
    for (const QSize& size : sizes) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        f.screen.resize(size.width(), size.height());
        // The view gets the window without its top 20 points, so the smallest case leaves only 320
        // by 300 for column and panel together.
        f.view->view()->setGeometry(0, 20, size.width(), size.height() - 20);
        QCoreApplication::processEvents();
        const QRect bounds = f.view->view()->rect();
        // The column is reached through a button's parent. Its geometry is in the coordinates of
        // the view, as the panel's is, which is what makes the overlap check meaningful.
        QWidget* column = f.view->categoryButton(0)->parentWidget();
        EXPECT_TRUE(bounds.contains(column->geometry())) << "column";
        EXPECT_TRUE(bounds.contains(f.view->menu()->geometry())) << "panel";
        EXPECT_FALSE(column->geometry().intersects(f.view->menu()->geometry()));
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(column->rect().contains(f.view->categoryButton(i)->geometry())) << "button " << i;
    }
}
