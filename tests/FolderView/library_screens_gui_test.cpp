// The library screen in the application's window, driven by mouse and key events: listing and sorting, the grid,
// playing, names, deletion, moving through the picker, and the folder locks with the passcode pad.
#include "FolderView/FolderSelect.h"
#include "FolderView/FolderUtils.h"
#include "FolderView/LocalFolderExplorer.h"
#include "FolderView/ThumbnailCell.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Animate.h"
#include "platform/ui/AppLifecycle.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Tag.h"
#include "platform/ui/Window.h"
#include "shell/AppDelegate.h"
#include "shell/FileInfo.h"
#include "shell/MainViewController.h"
#include "shell/PasswordInput.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"
#include "support/placeholders/PlaceholderScreens.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace shell;

namespace {

// The lock list as read, each kept code (a hash) shown as the code `want` gives its path when that code opens it.
FolderLockList readAs(const FolderLockList& want) {
    // An entry that no wanted code opens keeps its stored hash, so comparing the result with
    // `want` still fails on a wrong code, a missing path or an extra entry.
    FolderLockList list = FolderUtils::getPasswordList();
    for (FolderLockEntry& e : list)
        for (const FolderLockEntry& w : want)
            if (e.path == w.path && shell::stores::lockCodeMatches(e.password, w.password)) e.password = w.password;
    return list;
}

} // namespace

namespace {

// The device a test pretends to run on. The name also goes into the failure traces, the screenshot
// file names and, in the grid test, the name of the folder that a pass locks.
struct Profile {
    const char* name;
    platform::Idiom idiom;
    QSize screen;
};
const Profile kPhone{"phone", platform::Idiom::Phone, QSize(375, 667)};
const Profile kPad{"pad", platform::Idiom::Pad, QSize(768, 1024)};

// Creates the missing parent folders first, because a file stream cannot. The stream is a
// temporary, so the file is written and closed when the statement ends, and its size can be
// checked at once. A size of 0 gives an empty file, and an existing file is cut to the new
// content.
void touch(const QString& path, qint64 size = 1) {
    QDir().mkpath(QFileInfo(path).path());
    std::ofstream(QFile::encodeName(path).toStdString()) << std::string(static_cast<size_t>(size), 'x');
}

// Each test gets a fresh fixture, with its own documents folder and its own defaults file. A test
// lays out files and locks first, then calls launch(), then acts through tap(), open() and
// typeCode(), which settle before they return so that the next line can check the outcome. A
// failed ASSERT in one of these helpers ends that helper, not the test that called it.
class Library : public ::testing::Test {
protected:
    // Does not start the app: tests put their files and lock list in place before launch(), and
    // some launch once for each profile over the same documents.
    void SetUp() override { m_root = QString::fromStdString(m_docs.path()); }

    // Starts the app on the given device and leaves it on the library tab. The device, defaults
    // and screen factories are set before the delegate exists, so that the screens it builds find
    // them. A test that launches again drops the earlier delegate first.
    void launch(const Profile& p) {
        platform::Device::current().reset();
        platform::Device::current().setIdiom(p.idiom);
        platform::Device::current().setScreenSize(p.screen);
        platform::UserDefaults::resetForTesting(m_home.filePath(QStringLiteral("defaults.ini")));
        platform::StatusBar::reset();
        // With the virtual clock, animations move on when settle() advances them, so a test does
        // not wait for them in real time.
        platform::AnimationClock::setVirtual(true);
        placeholders::useStandIns();
        // Comes after useStandIns(), so whatever that installs for the library is replaced by the
        // real explorer. The cast in explorer() depends on it.
        ScreenFactories::shared().library = [](MainViewController* parent) { return new LocalFolderExplorer(parent); };
        m_app = std::make_unique<AppDelegate>();
        platform::AppLifecycle::shared().setDelegate(m_app.get());
        ASSERT_TRUE(m_app->application_didFinishLaunchingWithOptions({}));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_app->window()));
        // A moment after it loads, the root applies its orientation rule again, taking its view off the window and
        // back, and the keyboard focus with it (a name panel open then closes): wait for that before acting.
        ASSERT_TRUE(testsupport::runUntil([&] { return platform::pendingPerforms(root()) == 0; }, 20000));
        // The library tab is not open yet, so explorer() may still be null here. settle() allows
        // for that and does not wait for a listing then.
        settle();
        // The welcome screen's library button opens the tab, as a user starts.
        ASSERT_NE(root()->splashView(), nullptr);
        tap(root()->splashView()->btnFolderView());
        settle();
        ASSERT_NE(explorer(), nullptr);
    }

    void TearDown() override {
        // The lifecycle object is shared by all tests, so one that ended in the background is
        // brought back first, while its delegate is still alive.
        if (platform::AppLifecycle::shared().isInBackground()) platform::AppLifecycle::shared().enterForeground();
        m_app.reset();
        platform::AnimationClock::finishAll();
        platform::AnimationClock::setVirtual(false);
        // No event loop runs between tests, and objects given to deleteLater() would otherwise
        // outlive this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ScreenFactories::shared().reset();
        platform::Device::current().reset();
    }

    // Brings the screen to rest: three rounds of animation, events and deferred deletions, since
    // the end of one animation can post events or start work that the next round has to pick up.
    // After that it waits for a pending folder listing.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            platform::AnimationClock::advance(1.0);
            QCoreApplication::processEvents();
            // processEvents() leaves deferred deletions alone when it is called outside a running
            // event loop, so they are sent by hand.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // Folders are listed and sorted on a worker: wait until the list is on screen.
        ASSERT_TRUE(testsupport::runUntil(
            [&] {
                QCoreApplication::processEvents();
                // The order of these checks matters. root() goes through m_app, and explorer()
                // goes through root(). Tests call settle() right after m_app.reset(), where the
                // first check ends the wait before anything is dereferenced.
                return !m_app || !root() || !explorer() || !explorer()->isListPending();
            },
            20000))
            << "the listing never landed";
        QCoreApplication::processEvents();
    }

    // The one alert on screen as "title: message", dismissed; empty when there is none.
    QString takeAlert() {
        settle();
        const QList<platform::Alert*> alerts = platform::Alert::visibleAlerts();
        // Any count other than one comes back as text, such as "0 alerts" or "2 alerts", and
        // nothing is dismissed. The comparison in the test then fails with the count in its
        // message.
        if (alerts.size() != 1) return QStringLiteral("%1 alerts").arg(alerts.size());
        const QString text = alerts[0]->title() + ": " + alerts[0]->message();
        // Dismissed without animation, so that the alert does not lie over whatever the test taps
        // next.
        alerts[0]->dismissWithClickedButtonIndex(0, false);
        settle();
        return text;
    }

    MainViewController* root() { return m_app->mainController(); }
    platform::Window* window() { return m_app->window(); }
    // Null until the library tab has been opened, and also when the factory supplied some other
    // screen.
    LocalFolderExplorer* explorer() { return qobject_cast<LocalFolderExplorer*>(root()->folderView()); }
    FileView* fileView() { return explorer()->fileView(); }
    // Null as long as no player was made. The deletion test uses this to show that none of its
    // taps played a file.
    placeholders::PlaceholderPlayer* player() {
        return qobject_cast<placeholders::PlaceholderPlayer*>(root()->playerView());
    }

    // A click where the widget is, delivered to the window: whatever lies on top there receives it.
    void tap(QWidget* target) {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
        // The centre in window coordinates. A row scrolled out of sight would map to a point
        // outside the list, which is why rowOf() scrolls to its row before a test taps anything in
        // it.
        const QPoint at = target->mapTo(window(), target->rect().center());
        // Debugging aid: with DEBUG_TAP set, each tap logs the widget that lies at the point,
        // which shows when something covers the target.
        if (qEnvironmentVariableIsSet("DEBUG_TAP")) {
            QWidget* hit = window()->childAt(at);
            qWarning() << "tap" << target << at << "hits" << hit << (hit ? hit->parentWidget() : nullptr);
        }
        QTest::mouseClick(window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        settle();
    }

    // The names as they are on disk, in list order: a locked folder has its leading dot, and
    // inside a folder the phone's back row counts as an entry.
    QStringList shownNames() {
        QStringList out;
        for (const FolderListEntryRef& e : explorer()->pathList())
            out << e->name;
        return out;
    }

    // The list row of an entry, scrolled into sight.
    NormalCell* rowOf(const QString& name) {
        // Searches by the name on disk, so a locked folder is found as ".Movies" and not by its
        // title "Movies". Returns null when no entry has the name, and also in grid mode, where
        // the cells are not NormalCell.
        const FolderList& list = explorer()->pathList();
        for (int i = 0; i < list.size(); ++i) {
            if (list[i]->name != name) continue;
            fileView()->scrollToRow({0, i});
            QCoreApplication::processEvents();
            if (!fileView()->cellForRow(platform::IndexPath{0, i})) {
                // A reload may still be waiting for its layout pass.
                fileView()->reloadData();
                // The reload starts from fresh rows, so the wanted row is scrolled to a second
                // time before its cell is asked for.
                fileView()->scrollToRow({0, i});
                QCoreApplication::processEvents();
            }
            return qobject_cast<NormalCell*>(fileView()->cellForRow(platform::IndexPath{0, i}));
        }
        return nullptr;
    }

    // Taps the icon part of the row. This opens a folder, plays a file or, for a locked folder,
    // brings up the passcode pad. It works in list mode, since rowOf() finds no cell in the grid.
    void open(const QString& name) {
        NormalCell* row = rowOf(name);
        ASSERT_NE(row, nullptr) << name.toStdString();
        tap(row->iconView());
    }

    // The pad may be presented by the root or by the explorer, so both are asked, the root first.
    // Some other presented screen, such as the folder picker, gives null.
    PasswordInput* pad() {
        auto* top = root()->presentedViewController();
        if (!top && explorer()->presentedViewController()) top = explorer()->presentedViewController();
        return qobject_cast<PasswordInput*>(top);
    }

    // Types the digits on whichever keypad is visible, portrait or landscape, by tapping the keys,
    // and then waits until the pad has dealt with the code. For a new code the tests call it
    // twice, as the pad wants the code repeated.
    void typeCode(PasswordInput* p, const char* code) {
        ASSERT_NE(p, nullptr);
        QWidget* keys = p->keypad()->isVisible() ? p->keypad() : p->keypadLandscape();
        for (const char* c = code; *c; ++c) {
            // The keys for 1 to 9 carry their digit as tag, so '7' - '0' gives 7, the tag to look
            // for.
            QWidget* key = platform::viewWithTag(keys, *c - '0');
            // Tag 0 does not single out the zero key, so this key is also matched by its text, and
            // the backspace key is left out.
            if (*c == '0') {
                for (QPushButton* b : keys->findChildren<QPushButton*>())
                    if (platform::tag(b) == 0 && !b->objectName().endsWith("Backspace") && b->text() == "0") key = b;
            }
            tap(key);
        }
        // The pad looks at the code a moment after the fourth digit: it then takes digits again or goes away.
        const QPointer<PasswordInput> typed(p);
        ASSERT_TRUE(testsupport::runUntil(
            [&] {
                settle();
                // Three outcomes end the wait: the pad was deleted (settle() runs deferred
                // deletions, hence the QPointer), another screen or none took its place, or the
                // same pad stands at its first digit again, as after a wrong code or the first
                // entry of a new one.
                return !typed || pad() != typed || typed->currentIndex() == 0;
            },
            20000))
            << "the code was never checked";
    }

    // Writes a picture of the window when KESTREL_BUILD_DIR is set and does nothing otherwise. No
    // test depends on the result.
    void saveShot(const QString& name) {
        const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
        if (build.isEmpty()) return;
        QDir().mkpath(build + "/screenshots/library");
        window()->grab().save(build + "/screenshots/library/" + name + ".png");
    }

    testsupport::TempDocuments m_docs;
    // Kept apart from the documents, so that the defaults file does not turn up in the listings.
    QTemporaryDir m_home;
    QString m_root;
    std::unique_ptr<AppDelegate> m_app;
};

} // namespace

// The pauses between the files give them clearly different modification times for the order by
// date. The sizes follow another order than the times, so the two sortings cannot be mistaken for
// each other.
TEST_F(Library, ListsSortsAndFiltersTheFolder) {
    touch(m_root + "/b2.mkv", 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    touch(m_root + "/B10.avi", 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    touch(m_root + "/a.srt", 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    touch(m_root + "/notes.pdf", 50);
    touch(m_root + "/zero.mp4", 0);
    QDir().mkpath(m_root + "/Zeta");
    QDir().mkpath(m_root + "/alpha");
    // None of the expected lists below names this folder: the listing has to leave it out.
    QDir().mkpath(m_root + "/.__InternalData__");
    for (const Profile& p : {kPhone, kPad}) {
        SCOPED_TRACE(p.name);
        launch(p);
        // Folders lead in each order. Segment 0 goes by name, without regard to case and with
        // numbers read as numbers, so b2 comes before B10. Segment 1 goes by size, from 0 for
        // zero.mp4 up to 300 for b2.mkv. Segment 2 goes by extension: avi, mkv, mp4, pdf, srt.
        // Segment 3 puts the newest file first, so b2.mkv, written first, comes last.
        struct Case {
            int segment;
            QStringList want;
        } cases[] = {
            {0, {"alpha", "Zeta", "a.srt", "b2.mkv", "B10.avi", "notes.pdf", "zero.mp4"}},
            {1, {"alpha", "Zeta", "zero.mp4", "notes.pdf", "B10.avi", "a.srt", "b2.mkv"}},
            {2, {"alpha", "Zeta", "B10.avi", "b2.mkv", "zero.mp4", "notes.pdf", "a.srt"}},
            {3, {"alpha", "Zeta", "zero.mp4", "notes.pdf", "a.srt", "B10.avi", "b2.mkv"}},
        };
        tap(explorer()->btnSort());
        ASSERT_TRUE(explorer()->isSortShown());
        for (const Case& c : cases) {
            tap(explorer()->sortSegment(c.segment));
            EXPECT_EQ(shownNames(), c.want) << c.segment;
            // The choice must also reach the settings, not just the list on screen.
            EXPECT_EQ(GetSettingValue()->folderSort, c.segment);
        }
        // No order can be expected from this segment. The test checks that the two folders still
        // lead and that the list still has 7 entries.
        tap(explorer()->sortSegment(4));
        const QStringList random = shownNames();
        EXPECT_EQ(QSet<QString>(random.begin(), random.begin() + 2), (QSet<QString>{"alpha", "Zeta"}));
        EXPECT_EQ(random.size(), 7);
        // Back to the order by name, which the grid check further down relies on.
        tap(explorer()->sortSegment(0));
        saveShot(QStringLiteral("sort-%1").arg(p.name));
        tap(explorer()->btnSort());
        EXPECT_FALSE(explorer()->isSortShown());

        // Rows show the titles, sizes and kinds.
        NormalCell* row = rowOf("b2.mkv");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->titleLabel()->text(), "b2.mkv");
        EXPECT_EQ(row->sizeLabel()->text(), "300Bytes");
        // Nothing has been recorded for this file yet, so the resolution and the duration show
        // placeholders.
        EXPECT_EQ(row->resolutionLabel()->text(), "----X----");
        EXPECT_EQ(row->durationLabel()->text(), "--:--");
        EXPECT_EQ(rowOf("alpha")->cellType(), NormalCell::Folder);
        saveShot(QStringLiteral("list-%1").arg(p.name));

        // The grid shows folders and media only; the rows hold up to the device's count.
        tap(explorer()->btnToggleDisplayMode());
        EXPECT_TRUE(explorer()->isThumbnailMode());
        QStringList grid;
        for (const FolderListEntryRef& e : fileView()->gridList())
            grid << e->name;
        // The order is that of the list, with a.srt and notes.pdf left out. The empty zero.mp4
        // stays in, so its lack of content does not count against it.
        EXPECT_EQ(grid, (QStringList{"alpha", "Zeta", "b2.mkv", "B10.avi", "zero.mp4"}));
        // Without an argument cellForRow() gives the number of items in a grid row, while with an
        // index path it gives a cell. Both portrait screens hold two.
        EXPECT_EQ(fileView()->cellForRow(), p.idiom == platform::Idiom::Phone ? 2 : 2);
        // The button shows the mode it leads to, so in the grid it carries the list image.
        EXPECT_EQ(explorer()->imageOf(explorer()->btnToggleDisplayMode()), "002_explorer_list_thumb_viewlist.png");
        saveShot(QStringLiteral("grid-%1").arg(p.name));
        // Back to the list, because open() and rowOf() need list rows.
        tap(explorer()->btnToggleDisplayMode());

        // One level down: the phone's first row goes back, the tablet's back button does.
        touch(m_root + "/alpha/inner.mkv");
        open("alpha");
        EXPECT_EQ(explorer()->titleLabel()->text(), "alpha");
        if (p.idiom == platform::Idiom::Phone) {
            // The phone's back row is an entry named after the parent folder, here "Documents",
            // and is opened like any other row.
            EXPECT_EQ(shownNames(), (QStringList{"Documents", "inner.mkv"}));
            EXPECT_TRUE(explorer()->btnBottomBack()->isEnabled());
            open("Documents");
            EXPECT_FALSE(explorer()->btnBottomBack()->isEnabled());
        } else {
            EXPECT_EQ(shownNames(), QStringList{"inner.mkv"});
            tap(explorer()->backButton());
        }
        EXPECT_EQ(explorer()->currentPath(), m_root);
        // Removed so that the next profile starts from the same files.
        QFile::remove(m_root + "/alpha/inner.mkv");
        // The app has to be gone before the next launch() resets the device and the defaults. The
        // settle() that follows copes with the missing app and runs the deletions still waiting.
        m_app.reset();
        settle();
    }
}

// The grid's items are drawn by their own cells with few widgets, their edit buttons made when edit mode first shows
// them and the third item of a row when a row first holds three.
TEST_F(Library, GridItemsShowTheGridListAndTheirEditButtons) {
    // A tablet in landscape, the one profile here that is wide enough for three items in a row.
    const Profile wide{"pad-wide", platform::Idiom::Pad, QSize(1024, 768)};
    // One folder for each profile: a pass locks its own, which renames it on disk and leaves it
    // locked for the passes after it.
    for (const char* folder : {"Box-phone", "Box-pad", "Box-pad-wide"})
        touch(m_root + "/" + folder + "/x.mkv");
    for (const char* file : {"a.mkv", "b.mp3", "c.avi", "d.mkv", "notes.txt"})
        touch(m_root + "/" + file);
    for (const Profile& p : {kPhone, kPad, wide}) {
        SCOPED_TRACE(p.name);
        launch(p);
        tap(explorer()->btnToggleDisplayMode());
        const int perRow = fileView()->cellForRow();
        // The name is a plain C string, so it is compared through std::string. Without that, ==
        // would compare pointers.
        EXPECT_EQ(perRow, p.name == std::string("pad-wide") ? 3 : 2);
        QStringList want;
        // Folders locked by an earlier pass have a leading dot on disk but are shown without it,
        // so ".Box-phone" is expected as "Box-phone".
        for (const FolderListEntryRef& e : fileView()->gridList())
            want << (e->type == kFileTypeDirectory && e->name.startsWith('.') ? e->name.mid(1) : e->name);
        // The items on screen, row by row: the grid list's first entries, each row full.
        const auto items = [&] {
            QList<QPair<QPoint, ThumbnailCell*>> found;
            for (platform::TableViewCell* c : fileView()->visibleCells())
                if (auto* row = qobject_cast<ThumbnailRow*>(c))
                    for (int k = 0; k < 3; ++k)
                        if (ThumbnailCell* item = row->item(k); item && item->isVisible())
                            found.append({item->mapTo(window(), QPoint()), item});
            // Sorted by place on screen, top to bottom and then left to right, so the result does
            // not depend on the order in which the table hands out its cells.
            std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
                return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
            });
            QList<ThumbnailCell*> out;
            for (const auto& f : found)
                out << f.second;
            return out;
        };
        ASSERT_TRUE(testsupport::runUntil(
            [&] {
                settle();
                // Two full rows are enough: 4 items at two in a row, 6 at three, or the whole list
                // if it is shorter.
                return items().size() >= std::min<qsizetype>(want.size(), 2 * perRow);
            },
            20000));
        QStringList shown;
        for (ThumbnailCell* item : items())
            shown << item->nameLabel()->text();
        // Items below the edge of the screen have no visible cell, so only as many names are
        // compared as there are items in sight.
        EXPECT_EQ(shown, want.mid(0, shown.size()));
        const auto item = [&](const QString& name) -> ThumbnailCell* {
            // Looks the item up afresh on each call, by its name on disk. Cells can change when
            // the list reloads, so the test asks again rather than keep one across a reload.
            for (ThumbnailCell* i : items())
                if (i->getName() == name) return i;
            return nullptr;
        };

        // Edit mode: a check box and a rename button on every item, a lock button on folders only.
        tap(explorer()->topButton());
        ASSERT_TRUE(explorer()->isSelectionMode());
        for (ThumbnailCell* i : items()) {
            SCOPED_TRACE(i->getName().toStdString());
            EXPECT_TRUE(i->isCheckVisible());
            ASSERT_NE(i->renameButton(), nullptr);
            EXPECT_TRUE(i->renameButton()->isVisible());
            EXPECT_EQ(i->lockButton()->isVisible(), i->isFolder());
        }
        // A tap marks a file; its rename button asks for a new name.
        ASSERT_NE(item("a.mkv"), nullptr);
        tap(item("a.mkv"));
        EXPECT_TRUE(item("a.mkv")->isCheck());
        ASSERT_EQ(fileView()->getSelectedList().size(), 1);
        EXPECT_EQ(fileView()->getSelectedList()[0]->name, "a.mkv");
        tap(item("a.mkv")->renameButton());
        EXPECT_TRUE(explorer()->namePanel()->isVisible());
        EXPECT_EQ(explorer()->nameField()->text(), "a.mkv");
        // Escape drops the rename, so a.mkv keeps its name for the checks below.
        QTest::keyClick(explorer()->nameField(), Qt::Key_Escape);
        settle();

        // The folder's lock button locks it: the item then shows the locked folder and no rename.
        const QString box = QStringLiteral("Box-") + p.name;
        ASSERT_NE(item(box), nullptr);
        tap(item(box)->lockButton());
        typeCode(pad(), "1357");
        typeCode(pad(), "1357");
        EXPECT_TRUE(testsupport::runUntil(
            [&] {
                settle();
                // Both are needed: the pad going away does not yet mean that the grid shows the
                // folder under its new, dotted name.
                return pad() == nullptr && item("." + box) != nullptr;
            },
            20000));
        ThumbnailCell* locked = item("." + box);
        ASSERT_NE(locked, nullptr);
        EXPECT_EQ(locked->nameLabel()->text(), box);
        EXPECT_TRUE(locked->isLock());
        EXPECT_EQ(locked->lockImageName(), "002_explorer_bottom_button_lock2e.png");
        EXPECT_FALSE(locked->renameButton()->isEnabled());
        EXPECT_TRUE(locked->thumbnailImageName().startsWith("002_explorer_list_thumb_bigicon_folder2_"));
        // The other items keep their rename.
        EXPECT_TRUE(item("a.mkv")->renameButton()->isEnabled());
        tap(explorer()->topButton());
        for (ThumbnailCell* i : items())
            EXPECT_FALSE(i->renameButton() && i->renameButton()->isVisible()) << i->getName().toStdString();
        saveShot(QStringLiteral("grid-edit-%1").arg(p.name));
        m_app.reset();
        settle();
    }
}

// Follows a clip from the list into the player and back. The test writes the playing record
// itself, in place of a real player, and then checks what the row makes of it.
TEST_F(Library, TapPlaysWithTheFolderAsPlayListAndShowsTheRecordedProgress) {
    touch(m_root + "/Show/clip.mkv", 200000);
    touch(m_root + "/Show/clip.srt", 20);
    touch(m_root + "/Show/other.mkv", 200000);
    for (const Profile& p : {kPhone, kPad}) {
        SCOPED_TRACE(p.name);
        launch(p);
        open("Show");
        open("clip.mkv");
        ASSERT_NE(player(), nullptr);
        EXPECT_EQ(player()->currentFile, "clip.mkv");
        EXPECT_EQ(player()->currentPath, m_root + "/Show");
        EXPECT_FALSE(player()->browserPlay);
        // The play list reaches the player as variant maps, of which the "name" key is read here.
        QStringList names;
        for (const QVariant& v : player()->list)
            names << v.toMap().value("name").toString();
        // The whole shown list, the phone's back row included; the player picks the sidecar subtitle from it.
        EXPECT_TRUE(names.contains("clip.srt"));
        EXPECT_TRUE(names.contains("other.mkv"));
        EXPECT_EQ(names.first() == "Documents", p.idiom == platform::Idiom::Phone);
        EXPECT_TRUE(root()->playerIsTop());

        // What the player writes after 30 s of a 600 s clip shows once the list is back.
        {
            // The record is locked from this call until the release below, so the pointer is used
            // just in between, and the release has to come before the screen reads the record
            // again.
            FileInfo* info = CreateFileInfoWithLock("clip.mkv", 0);
            info->duration = 600;
            info->playPosition = 150;
            info->width = 1920;
            info->height = 1080;
            WriteFileInfo();
            ReleaseFileInfoWithUnlock();
        }
        root()->closePlayer(nullptr);
        settle();
        root()->touchExplorer(nullptr);
        settle();
        NormalCell* row = rowOf("clip.mkv");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->resolutionLabel()->text(), "1920X1080");
        const bool wide = p.idiom == platform::Idiom::Pad || window()->width() > window()->height();
        // With room for it the row shows time played and time left: 150 of 600 gives 02:30, and
        // the remaining 450 gives 07:30. A narrow phone shows the whole length, 10:00.
        EXPECT_EQ(row->durationLabel()->text(), wide ? "02:30/07:30" : "10:00");
        EXPECT_TRUE(row->playedFill()->isVisibleTo(row));
        // The clip is a quarter played (150 of 600), which comes to the same 28 pixels on both
        // devices.
        EXPECT_EQ(row->playedFill()->width(), p.idiom == platform::Idiom::Pad ? 28 : 28);
        EXPECT_EQ(row->fillImageName(), "002_explorer_runtime_line_red.png");
        {
            FileInfo* info = CreateFileInfoWithLock("clip.mkv", 0);
            info->playDone = 1;
            ReleaseFileInfoWithUnlock();
        }
        // The record was changed behind the screen's back, so the list has to be refreshed. The
        // fill of a finished clip is light gray instead of red.
        explorer()->doRefresh();
        settle();
        EXPECT_EQ(rowOf("clip.mkv")->fillImageName(), "002_explorer_runtime_line_lightgray.png");
        saveShot(QStringLiteral("progress-%1").arg(p.name));
        {
            // Puts the record back to that of a new file, so that the progress does not carry over
            // into the next profile, which plays the same clip.
            FileInfo* info = CreateFileInfoWithLock("clip.mkv", 0);
            *info = newFileInfo("clip.mkv");
            ReleaseFileInfoWithUnlock();
        }

        // A subtitle file goes to the encoding screen, not the player.
        int before = player() ? static_cast<int>(player()->log.calls.size()) : 0;
        QString asked;
        // The hook is static and this lambda holds a reference to a local variable, so the hook is
        // cleared below before that variable goes out of scope.
        LocalFolderExplorer::subtitleEncodingScreen() = [&](LocalFolderExplorer*, const QString& path) {
            asked = path;
        };
        open("clip.srt");
        EXPECT_EQ(asked, m_root + "/Show/clip.srt");
        // An unchanged call log shows that the player was not asked to do anything.
        EXPECT_EQ(player() ? static_cast<int>(player()->log.calls.size()) : 0, before);
        LocalFolderExplorer::subtitleEncodingScreen() = nullptr;
        root()->closePlayer(nullptr);
        m_app.reset();
        settle();
    }
}

TEST_F(Library, NamesCreateAndRenameOnlyInsideTheShownFolder) {
    touch(m_root + "/Work/a.mkv");
    // Its 5 bytes tell it from a.mkv with 1, so a rename that replaced it would show in the size.
    touch(m_root + "/Work/b.mkv", 5);
    launch(kPhone);
    open("Work");
    const QString work = m_root + "/Work";
    auto enterName = [&](const QString& text) {
        QLineEdit* field = explorer()->nameField();
        ASSERT_TRUE(explorer()->namePanel()->isVisible());
        // A rename opens with the old name in the field. Selecting it all makes the typed text
        // replace it instead of adding to it.
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        settle();
    };
    // Names that would lead out of the folder or into another one: "../escape" would land beside
    // Work, and "a/b" inside a folder "a". Each must close the panel, and the two paths checked
    // below must not appear.
    for (const char* hostile : {"../escape", "a/b", "..", "."}) {
        tap(explorer()->btnAddFolder());
        enterName(QString::fromUtf8(hostile));
        EXPECT_FALSE(explorer()->namePanel()->isVisible());
    }
    EXPECT_FALSE(QFileInfo::exists(m_root + "/escape"));
    EXPECT_FALSE(QFileInfo::exists(work + "/a"));
    tap(explorer()->btnAddFolder());
    enterName("New Folder");
    EXPECT_TRUE(QFileInfo(work + "/New Folder").isDir());
    EXPECT_TRUE(shownNames().contains("New Folder"));

    // Rename in edit mode: onto an existing name nothing is replaced; a free name moves the file.
    tap(explorer()->topButton());
    ASSERT_TRUE(explorer()->isSelectionMode());
    tap(rowOf("a.mkv")->renameButton());
    EXPECT_EQ(explorer()->nameField()->text(), "a.mkv");
    enterName("b.mkv");
    EXPECT_EQ(QFileInfo(work + "/b.mkv").size(), 5);
    EXPECT_TRUE(QFileInfo::exists(work + "/a.mkv"));
    // Reading the alert also dismisses it, which clears the way for the next tap.
    EXPECT_EQ(takeAlert(), "Could not rename: “a.mkv” to “b.mkv”: An item with that name already exists.");
    tap(rowOf("a.mkv")->renameButton());
    enterName("../../a.mkv");
    EXPECT_TRUE(QFileInfo::exists(work + "/a.mkv"));
    EXPECT_EQ(takeAlert(), "Could not rename: “a.mkv” to “../../a.mkv”: A name cannot be empty, “.” or “..”, or hold "
                           "“/”.");
    tap(rowOf("a.mkv")->renameButton());
    enterName("c.mkv");
    EXPECT_TRUE(QFileInfo::exists(work + "/c.mkv"));
    EXPECT_FALSE(QFileInfo::exists(work + "/a.mkv"));

    // Leaving the field abandons the input.
    tap(explorer()->topButton());
    tap(explorer()->btnAddFolder());
    QTest::keyClicks(explorer()->nameField(), "abandoned");
    QTest::keyClick(explorer()->nameField(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(explorer()->namePanel()->isVisible());
    EXPECT_FALSE(QFileInfo::exists(work + "/abandoned"));
}

TEST_F(Library, DeletesMarkedAndSwipedItemsButNeverLockedFolders) {
    touch(m_root + "/gone.mkv");
    touch(FolderUtils::thumbnailPath(m_root + "/gone.mkv"));
    touch(m_root + "/swiped.mkv");
    touch(m_root + "/.Locked/x.mkv");
    touch(m_root + "/Holder/.Inner/y.mkv");
    touch(m_root + "/keep.mkv");
    // The lock list holds paths without the dot, while the folder on disk has it: "Locked" here is
    // ".Locked" above.
    FolderLockList locks{{m_root + "/Locked", "1111"}, {m_root + "/Holder/Inner", "2222"}};
    FolderUtils::setPassword(&locks);
    launch(kPad);
    tap(explorer()->topButton());
    tap(rowOf("gone.mkv")->iconView());
    tap(rowOf(".Locked")->iconView());
    tap(rowOf("Holder")->iconView());
    // A locked folder can be marked like the others, so the count is 3. It is the deletion that
    // must spare it.
    EXPECT_EQ(explorer()->labelMoveTo()->text(), "3");
    EXPECT_TRUE(explorer()->btnMove()->isEnabled());

    // Cancel changes nothing.
    tap(explorer()->btnDeleteFile());
    ASSERT_EQ(platform::ActionSheet::visibleSheets().size(), 1);
    platform::ActionSheet* sheet = platform::ActionSheet::visibleSheets().first();
    // The sheet's buttons are found by object name, "sheetButton" followed by the index that the
    // sheet gives for cancel or delete.
    tap(sheet->sheet()->findChild<QPushButton*>(QStringLiteral("sheetButton%1").arg(sheet->cancelButtonIndex())));
    EXPECT_TRUE(QFileInfo::exists(m_root + "/gone.mkv"));

    tap(explorer()->btnDeleteFile());
    sheet = platform::ActionSheet::visibleSheets().first();
    tap(sheet->sheet()->findChild<QPushButton*>(QStringLiteral("sheetButton%1").arg(sheet->destructiveButtonIndex())));
    EXPECT_FALSE(QFileInfo::exists(m_root + "/gone.mkv"));
    EXPECT_FALSE(QFileInfo::exists(FolderUtils::thumbnailPath(m_root + "/gone.mkv")));
    EXPECT_TRUE(QFileInfo::exists(m_root + "/.Locked/x.mkv"));
    // Holder itself is not locked, but the locked folder inside it must survive, with its contents
    // and its entry in the lock list.
    EXPECT_TRUE(QFileInfo::exists(m_root + "/Holder/.Inner/y.mkv"));
    EXPECT_EQ(readAs(locks), locks);

    // Swipe: a leftward drag on a row shows its delete button.
    tap(explorer()->topButton());
    NormalCell* row = rowOf("swiped.mkv");
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // These events go straight to the row and not through the window as in tap(), since a drag
        // needs its single steps.
        QMouseEvent e(type, at, row->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(row, &e);
    };
    // Starts 30 pixels from the right edge and moves left in twelve steps of 10, so the row sees a
    // steady drag of 120 pixels rather than one jump.
    const QPoint start(row->width() - 30, 30);
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    for (int dx = 10; dx <= 120; dx += 10)
        send(QEvent::MouseMove, start - QPoint(dx, 0), Qt::LeftButton);
    // On release no button is held any more, so the state is NoButton, while the event still names
    // the left button.
    send(QEvent::MouseButtonRelease, start - QPoint(120, 0), Qt::NoButton);
    settle();
    ASSERT_TRUE(row->isShowingDelete());
    tap(row->findChild<QPushButton*>("swipeDeleteButton"));
    EXPECT_FALSE(QFileInfo::exists(m_root + "/swiped.mkv"));
    EXPECT_TRUE(QFileInfo::exists(m_root + "/keep.mkv"));
    EXPECT_EQ(player(), nullptr);
}

TEST_F(Library, MovesThroughThePickerWithLocksAndThumbnails) {
    touch(m_root + "/Box/.Secret/s.mkv");
    touch(m_root + "/Box/clip.mkv");
    touch(FolderUtils::thumbnailPath(m_root + "/Box/clip.mkv"));
    touch(m_root + "/Target/t.mkv");
    // Has the same name as the clip in Box but 7 bytes, so the end of the test can tell that
    // moving Box into Target did not overwrite it.
    touch(m_root + "/Target/clip.mkv", 7);
    touch(m_root + "/loose.mkv");
    QDir().mkpath(m_root + "/.__InternalData__/cache/Deep");
    // A link back to the parent folder, so Target/up/Target/up would go on without end if the
    // picker followed links.
    ASSERT_EQ(::symlink("..", QFile::encodeName(m_root + "/Target/up").constData()), 0);
    FolderLockList locks{{m_root + "/Box/Secret", "4321"}};
    FolderUtils::setPassword(&locks);
    launch(kPhone);

    // Waits for the open picker, checks its rows and taps the one with the given path. Paths are
    // relative to the documents folder, which is itself the empty string and the first row.
    auto pickFolder = [&](const QString& relative) {
        auto* picker = qobject_cast<FolderSelect*>(root()->presentedViewController());
        ASSERT_NE(picker, nullptr);
        // The tree is read on a worker.
        ASSERT_TRUE(testsupport::runUntil(
            [&] {
                QCoreApplication::processEvents();
                return !picker->isListing();
            },
            20000));
        const QStringList rows = picker->folderList();
        EXPECT_EQ(rows.first(), "");
        EXPECT_FALSE(rows.join("|").contains(".__InternalData__"));
        EXPECT_TRUE(rows.contains("/Box/.Secret"));
        EXPECT_TRUE(rows.contains("/Target/up")); // a link is listed, and the loop through it ends
        const int at = static_cast<int>(rows.indexOf(relative));
        ASSERT_GE(at, 0) << relative.toStdString();
        picker->tableView()->scrollToRow({0, at});
        QCoreApplication::processEvents();
        auto* cell = qobject_cast<FolderSelectCell*>(picker->tableView()->cellForRow(platform::IndexPath{0, at}));
        ASSERT_NE(cell, nullptr);
        // A row is titled with the last part of its path, without the dot of a locked folder:
        // "/Box/.Secret" shows "Secret".
        EXPECT_EQ(cell->titleLabel()->text(),
                  relative.isEmpty() ? "Documents" : relative.section('/', -1).remove(QRegularExpression("^\\.")));
        saveShot("picker-phone");
        tap(cell);
    };

    // A folder into itself: refused, and its lock stays.
    tap(explorer()->topButton());
    tap(rowOf("Box")->iconView());
    tap(explorer()->btnMove());
    // The target lies inside Box, the very folder that is marked.
    pickFolder("/Box/.Secret");
    EXPECT_TRUE(QFileInfo::exists(m_root + "/Box/.Secret/s.mkv"));
    EXPECT_EQ(readAs(locks), locks);
    // Edit mode ends after a refused move too, which is why the next step turns it on again.
    EXPECT_FALSE(explorer()->isSelectionMode());
    // ... and the user is told why.
    EXPECT_EQ(takeAlert(), "Could not move: “Box”: A folder cannot be moved into itself.");

    // Into another folder: the subfolder's lock and the thumbnails go along.
    tap(explorer()->topButton());
    tap(rowOf("Box")->iconView());
    tap(rowOf("loose.mkv")->iconView());
    tap(explorer()->btnMove());
    pickFolder("/Target");
    EXPECT_TRUE(QFileInfo::exists(m_root + "/Target/Box/.Secret/s.mkv"));
    EXPECT_TRUE(QFileInfo::exists(m_root + "/Target/loose.mkv"));
    EXPECT_TRUE(QFileInfo::exists(FolderUtils::thumbnailPath(m_root + "/Target/Box/clip.mkv")));
    // The entry follows the folder: its path changes from Box/Secret to Target/Box/Secret, and the
    // code stays the same.
    const FolderLockList moved{{m_root + "/Target/Box/Secret", "4321"}};
    EXPECT_EQ(readAs(moved), moved);
    EXPECT_EQ(QFileInfo(m_root + "/Target/clip.mkv").size(), 7);
    EXPECT_FALSE(shownNames().contains("Box"));
}

TEST_F(Library, LocksUnlocksAndAsksForTheCode) {
    touch(m_root + "/Movies/Sub/m.mkv");
    // "Mov" is the beginning of "Movies", so a lock lookup that compared paths by their first
    // letters alone would mix the two up.
    touch(m_root + "/Mov/x.mkv");
    for (const Profile& p : {kPhone, kPad}) {
        SCOPED_TRACE(p.name);
        launch(p);
        tap(explorer()->topButton());
        tap(rowOf("Movies")->lockButton());
        typeCode(pad(), "1357");
        typeCode(pad(), "1357");
        // A new code closes its pad a moment after it was taken.
        EXPECT_TRUE(testsupport::runUntil(
            [&] {
                settle();
                return pad() == nullptr;
            },
            20000));
        EXPECT_TRUE(QFileInfo(m_root + "/.Movies").isDir());
        // Locking renames the folder to ".Movies" on disk, but the entry keeps the path without
        // the dot.
        const FolderLockList locked{{m_root + "/Movies", "1357"}};
        EXPECT_EQ(readAs(locked), locked);
        NormalCell* row = rowOf(".Movies");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->titleLabel()->text(), "Movies");
        EXPECT_EQ(row->iconName(), "002_explorer_edit_list_icon_lockfolder.png");
        EXPECT_FALSE(row->renameButton()->isEnabled());
        tap(explorer()->topButton());

        // Opening asks for the code: a wrong one keeps the pad up, the right one opens the folder.
        open(".Movies");
        ASSERT_NE(pad(), nullptr);
        // The type tells what the pad was opened for: 2 to open a folder, 3 to ask again inside
        // one, 1 to unlock.
        EXPECT_EQ(pad()->type(), 2);
        saveShot(QStringLiteral("pad-%1").arg(p.name));
        typeCode(pad(), "0000");
        ASSERT_NE(pad(), nullptr);
        // A wrong code must leave the user where they were, outside the folder.
        EXPECT_EQ(explorer()->currentPath(), m_root);
        typeCode(pad(), "1357");
        settle();
        EXPECT_EQ(pad(), nullptr);
        EXPECT_EQ(explorer()->currentPath(), m_root + "/.Movies");
        EXPECT_EQ(explorer()->titleLabel()->text(), "Movies");
        // One level further down, so that the check below has to find the lock on a folder above
        // the current one.
        open("Sub");

        // Going to the background inside it asks again for that folder's code (not the one of "Mov").
        FolderLockList more = FolderUtils::getPasswordList();
        // The list read back holds the code for Movies as a hash, while the new entry has a plain
        // one. Writing the mix must leave the first code working, as typing 1357 below shows.
        more.append({m_root + "/Mov", "2468"});
        FolderUtils::setPassword(&more);
        EXPECT_TRUE(explorer()->checkLock());
        ASSERT_NE(pad(), nullptr);
        EXPECT_EQ(pad()->type(), 3);
        EXPECT_EQ(pad()->path(), m_root + "/Movies");
        typeCode(pad(), "1357");
        settle();
        EXPECT_EQ(pad(), nullptr);
        // Assigns and passes the address in one go. The entry for Mov is dropped again, so the
        // list can be empty once Movies is unlocked.
        FolderUtils::setPassword(&(more = {{m_root + "/Movies", "1357"}}));

        // Unlock with the code renames it back and drops the entry.
        explorer()->requestNavigatePath(m_root);
        tap(explorer()->topButton());
        tap(rowOf(".Movies")->lockButton());
        EXPECT_EQ(pad()->type(), 1);
        typeCode(pad(), "1357");
        settle();
        EXPECT_TRUE(QFileInfo(m_root + "/Movies/Sub").isDir());
        EXPECT_TRUE(FolderUtils::getPasswordList().isEmpty());
        tap(explorer()->topButton());
        m_app.reset();
        settle();
    }
}

// Checks that entries no longer shown are freed on another thread, in the list and in the grid, so
// that letting a large folder go does not hold up the window.
TEST_F(Library, AListThatGivesWayIsFreedAwayFromTheWindow) {
    launch(kPad);
    for (const bool grid : {false, true}) {
        SCOPED_TRACE(grid ? "grid" : "list");
        if (explorer()->isThumbnailMode() != grid) tap(explorer()->btnToggleDisplayMode());
        // Entries that note the thread that lets the last reference to them go (a large folder's take a while).
        std::mutex lock;
        std::vector<std::thread::id> freedOn;
        FolderList shown;
        for (int i = 0; i < 3; ++i) {
            // The custom deleter runs on whichever thread drops the last reference, and notes that
            // thread before it deletes the entry. It refers to the mutex and the vector of this
            // pass, so the pass must not end before all three entries are gone.
            FolderListEntryRef e(new FolderListEntry, [&](FolderListEntry* gone) {
                {
                    std::lock_guard hold(lock);
                    freedOn.push_back(std::this_thread::get_id());
                }
                delete gone;
            });
            e->name = QStringLiteral("gone%1.txt").arg(i);
            e->type = kFileTypeRegular;
            shown << e;
        }
        // Both arguments get the same entries, so the list and the grid have the same ones to let
        // go.
        explorer()->setSortedList(shown, shown);
        QCoreApplication::processEvents();
        // The test's own references have to go first. Otherwise the last one would be dropped
        // here, on the window's thread, and the result would say nothing about the explorer.
        shown.clear();
        // A new listing lands in its place.
        auto next = std::make_shared<FolderListEntry>();
        next->name = QStringLiteral("next.txt");
        next->type = kFileTypeRegular;
        explorer()->setSortedList({next}, {next});
        ASSERT_TRUE(testsupport::runUntil(
            [&] {
                // Events are handled before the mutex is taken: a deleter that ran on this thread
                // while it was held would block on it forever.
                QCoreApplication::processEvents();
                std::lock_guard hold(lock);
                return freedOn.size() == 3;
            },
            20000))
            << "the entries were never freed";
        EXPECT_EQ(shownNames(), QStringList{"next.txt"});
        // Read without the mutex, because by now all three deleters have made their entry and no
        // other will.
        for (const std::thread::id& id : freedOn)
            EXPECT_NE(id, std::this_thread::get_id());
    }
}
