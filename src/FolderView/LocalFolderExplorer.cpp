/*
 * Drives the library screen by answering FolderView's requests as its own delegate. Navigation
 * sets the current path and calls update(), which starts a listing job; its callback hands the
 * rows to showListing() only if that folder is still the current one. The current path may thus
 * run ahead of m_shownPath, the folder whose rows are on screen. Deleting, renaming and moving go
 * through the library functions, then adjust the shown rows, and deleting and moving also list the
 * folder again.
 */
#include "FolderView/LocalFolderExplorer.h"

#include "FolderView/LibraryFiles.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/Tag.h"
#include "shell/ExtChecker.h"
#include "shell/MainViewController.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace {

bool isPad() {
    return platform::Device::current().isPad();
}

// Builds the form in which the player receives a row. The size is left out for the back row and
// the date when it is not valid, so a reader must allow for missing keys.
QVariantMap entryMap(const FolderListEntry& e) {
    QVariantMap m;
    m.insert(QStringLiteral("name"), e.name);
    m.insert(QStringLiteral("type"), e.type);
    if (e.type != kBackButtonType) m.insert(QStringLiteral("size"), e.size);
    if (e.creationDate.isValid()) m.insert(QStringLiteral("NSFileCreationDate"), e.creationDate);
    return m;
}

// stat() follows links, so a link to a folder counts as a folder here, unlike in the lstat() test
// of LibraryFiles.cpp. A link whose target is gone gives false.
bool isFolderFollowingLinks(const QString& path) {
    struct stat st {};
    return ::stat(platform::fileNameBytes(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Virtual calls reach this class's overrides only once the FolderView constructor has finished, so
// attach() belongs in this body. The delegate is set first so that it is in place when attach()
// runs.
LocalFolderExplorer::LocalFolderExplorer(platform::ViewController* parent) : FolderView(parent) {
    setDelegate(this);
    attach();
}

LocalFolderExplorer::~LocalFolderExplorer() = default;

// Returns a reference to one function shared by all explorers: assigning to it installs the
// screen, and until then it is empty and tests false.
std::function<void(LocalFolderExplorer*, const QString&)>& LocalFolderExplorer::subtitleEncodingScreen() {
    static std::function<void(LocalFolderExplorer*, const QString&)> make;
    return make;
}

void LocalFolderExplorer::viewDidLoad() {
    FolderView::viewDidLoad();
    setIsSelectionMode(false);
    setEnableFolderSelect(true);
    setEnableFileDelete(true);
    setEnableDisplayStatus(false);
}

// Makes a button that takes no keyboard focus, so a click does not pull the focus out of a text
// field. The tag tells the bar's layout which button it is; `glow` adds only the pressed
// highlight.
QPushButton* LocalFolderExplorer::makeButton(QWidget* bar, const char* name, const QString& image, int tag, bool glow) {
    auto* b = new QPushButton(bar);
    b->setObjectName(QLatin1String(name));
    b->setFocusPolicy(Qt::NoFocus);
    b->setFlat(true);
    b->setIconSize(QSize(36, 36));
    b->setStyleSheet(glow ? QStringLiteral("QPushButton { background: transparent; border: none; }"
                                           "QPushButton:pressed { background: rgba(255,255,255,60); }")
                          : QStringLiteral("QPushButton { background: transparent; border: none; }"));
    platform::setTag(b, tag);
    setImage(b, image);
    return b;
}

void LocalFolderExplorer::setImage(QPushButton* button, const QString& image) {
    // An icon does not remember its file name, so the name is kept as a property for imageOf() to
    // read back.
    button->setProperty("imageName", image);
    button->setIcon(platform::buttonIcon(image));
}

QString LocalFolderExplorer::imageOf(QPushButton* button) const {
    return button ? button->property("imageName").toString() : QString();
}

// The tags differ by device. On a phone: back 1000, sort 1001, refresh 1002, display mode 1003,
// new folder 1004. On a tablet: display mode 1001, sort 1002, refresh 1003, new folder 1004. The
// tablet gets no bottom back button, so m_btnBottomBack stays null there and must be tested before
// use.
void LocalFolderExplorer::setControlMenu(QWidget* normalBar, QWidget* selectBar, QPushButton* topButton) {
    const bool pad = isPad();
    if (!pad) {
        m_btnBottomBack = makeButton(normalBar, "btnBottomBack",
                                     QStringLiteral("002_explorer_bottom_button_back_iphone.png"), 1000, false);
        connect(m_btnBottomBack, &QPushButton::clicked, this, [this] { traverseBack(); });
    }
    m_btnToggleDisplayMode = makeButton(normalBar, "btnToggleDisplayMode",
                                        QStringLiteral("002_explorer_list_thumb_viewthumb.png"), pad ? 1001 : 1003);
    connect(m_btnToggleDisplayMode, &QPushButton::clicked, this, [this] { toggleDisplayMode(); });
    m_btnSort =
        makeButton(normalBar, "btnSort", QStringLiteral("002_explorer_bottom_button_search.png"), pad ? 1002 : 1001);
    connect(m_btnSort, &QPushButton::clicked, this, [this] { changeSort(); });
    m_btnRefresh = makeButton(normalBar, "btnRefresh", QStringLiteral("002_explorer_bottom_button_refresh.png"),
                              pad ? 1003 : 1002);
    connect(m_btnRefresh, &QPushButton::clicked, this, [this] { doRefresh(); });
    m_btnAddFolder =
        makeButton(normalBar, "btnAddFolder", QStringLiteral("002_explorer_bottom_button_folder.png"), 1004);
    connect(m_btnAddFolder, &QPushButton::clicked, this, [this] { addFolder(); });
    m_btnSelectAll =
        makeButton(selectBar, "btnSelectAll", QStringLiteral("002_explorer_bottom_button_selectall.png"), 2000);
    connect(m_btnSelectAll, &QPushButton::clicked, this, [this] { selectAll(); });
    m_btnMove = makeButton(selectBar, "btnMove", QStringLiteral("002_explorer_bottom_button_filemove.png"), 2001);
    connect(m_btnMove, &QPushButton::clicked, this, [this] { activeSelectFolder(); });
    m_btnDeleteFile =
        makeButton(selectBar, "btnDeleteFile", QStringLiteral("002_explorer_bottom_button_trash.png"), 3000);
    connect(m_btnDeleteFile, &QPushButton::clicked, this, [this] { deleteSelectedFile(); });
    m_labelMoveTo = new QLabel(m_btnMove);
    m_labelMoveTo->setObjectName(QStringLiteral("labelMoveTo"));
    m_labelMoveTo->setAlignment(Qt::AlignCenter);
    // The label lies over the move button; letting mouse events through keeps a tap on the number
    // a tap on the button.
    m_labelMoveTo->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_labelMoveTo->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 14));
    m_labelMoveTo->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_localTopButton = topButton;
    m_localTopButton->setProperty("imageName", QStringLiteral("002_explorer_top_edit.png"));
    m_localTopButton->setIcon(platform::imageNamed(QStringLiteral("002_explorer_top_edit.png")));
    connect(m_localTopButton, &QPushButton::clicked, this, [this] { pressedTopButton(); });
}

void LocalFolderExplorer::pressedTopButton() {
    // Toggle first: the picture below is chosen from the mode just entered.
    toggleSelectionMode();
    const QString image = isSelectionMode() ? QStringLiteral("002_explorer_top_icon_done.png")
                                            : QStringLiteral("002_explorer_top_edit.png");
    if (m_localTopButton) setImage(m_localTopButton, image);
}

void LocalFolderExplorer::updateControlMenu() {
    // Before setControlMenu() has run there are no buttons; it makes them all in one go, so
    // testing this one is enough.
    if (!m_btnSelectAll) return;
    if (isSelectionMode()) {
        setImage(m_btnSelectAll, isSelectAll() ? QStringLiteral("002_explorer_bottom_button_selectall2.png")
                                               : QStringLiteral("002_explorer_bottom_button_selectall.png"));
        const int n = getSelectedCount();
        if (n > 0) {
            // The label is in no layout, so it is fitted to the button's present size each time a
            // count is shown.
            m_labelMoveTo->setGeometry(-6, -1, m_btnMove->width(), m_btnMove->height());
            m_labelMoveTo->setText(QString::number(n));
            m_btnMove->setEnabled(true);
        } else {
            m_labelMoveTo->clear();
            m_btnMove->setEnabled(false);
        }
    } else {
        // The picture is that of the other view, the one a tap switches to.
        setImage(m_btnToggleDisplayMode, isThumbnailMode() ? QStringLiteral("002_explorer_list_thumb_viewlist.png")
                                                           : QStringLiteral("002_explorer_list_thumb_viewthumb.png"));
    }
}

void LocalFolderExplorer::requestNavigateInit() {
    setCurrentPath(FolderUtils::documentPath());
    setListMode(0, 0);
}

void LocalFolderExplorer::requestNavigatePath(const QString& path) {
    // The library never shows a folder outside Documents.
    if (!library::isAtOrUnder(path, FolderUtils::documentPath())) return;
    // Must come before update(): the listing's callback compares its folder with the current path
    // and drops the rows if they differ.
    setCurrentPath(path);
    update(path);
}

void LocalFolderExplorer::requestSort() {
    update(currentPath());
}

void LocalFolderExplorer::update(const QString& path) {
    if (path.isEmpty()) return;
    // The folder is read and sorted on a worker; the window keeps answering meanwhile. Rows of another folder stay
    // on screen until the new ones land, but take no touches: they are not in the current folder.
    if (path != m_shownPath) setEnableTouch(false);
    // The mode is captured with the job, so that showListing() can tell whether the user chose
    // another sort in the meantime.
    const uint8_t mode = FolderUtils::sortMode();
    listJobs().list(path, mode, FolderUtils::descending() != 0,
                    [this, path, mode](const FolderList& list, const FolderList& grid) {
                        // If the user opens A and then B before A has been read, A's rows arrive
                        // while the current path is B and are dropped here.
                        if (path != currentPath()) return;
                        showListing(path, list, grid, mode);
                    });
    // Called last, because the indicator depends on both the touch state and the job changed
    // above.
    updateActivity();
}

void LocalFolderExplorer::showListing(const QString& path, const FolderList& list, const FolderList& grid,
                                      uint8_t mode) {
    // Set when the rows land, not when navigation starts, so the stores' currentPath hook names
    // the folder on screen.
    ExtChecker::setCurrentPath(path);
    m_shownPath = path;
    setSortedList(list, grid);
    // For "/d/a/b" the parent is "/d/a" and the back text "a". Without a '/' lastIndexOf() gives
    // -1, and left(-1) would return the whole path; the max makes the parent empty instead.
    const QString parentPath = path.left(std::max<qsizetype>(0, path.lastIndexOf(QLatin1Char('/'))));
    const bool atRoot = FolderUtils::relativePath(parentPath).isEmpty();
    if (!atRoot) {
        setBackButtonText(parentPath.section(QLatin1Char('/'), -1));
        if (m_btnBottomBack) m_btnBottomBack->setEnabled(true);
    } else {
        setBackButtonText(QString());
        if (m_btnBottomBack) m_btnBottomBack->setEnabled(false);
    }
    // The sort mode changed while the folder was read: sort again, as a choice of sort does.
    if (FolderUtils::sortMode() != mode) clickSegment(FolderUtils::sortMode());
}

void LocalFolderExplorer::requestPlayMediaFile(const QString& name) {
    shell::MainViewController* root = shell::MainViewController::mainController();
    if (!root) return;
    shell::PlayerScreen* player = root->getPlayer();
    if (!player) return;
    player->setIsBrowserPlay(false);
    QVariantList list;
    for (const FolderListEntryRef& e : pathList())
        list << entryMap(*e);
    // Rows and current path belong together here: while another folder is being read, update() has
    // turned touches off.
    player->setFolderList(list, currentPath(), name);
    root->playerSelectedFromFolderView(this);
}

void LocalFolderExplorer::requestPlaySubtitle(const QString& name) {
    const QString path = currentPath() + QLatin1Char('/') + name;
    if (subtitleEncodingScreen()) {
        subtitleEncodingScreen()(this, path);
        return;
    }
    std::printf("subtitle encoding: %s\n", platform::fileNameBytes(path).constData());
    // Flushed so that the line appears at once even when stdout is buffered.
    std::fflush(stdout);
}

std::optional<FolderLockList> LocalFolderExplorer::requestGetPasswordList() {
    return FolderUtils::getPasswordList();
}

void LocalFolderExplorer::requestSavePasswordList(const FolderLockList& list) {
    FolderUtils::setPassword(&list);
}

void LocalFolderExplorer::requestDeleteFile(const QString& name) {
    // A name that is not a single component, such as "..", gives an empty path, and nothing is
    // removed.
    const QString path = library::childPath(currentPath(), name);
    // The item goes with its thumbnails and the locks at or under it, so that no later item of the same name
    // finds an old picture or is born locked.
    if (!path.isEmpty() && library::removeEntry(path, true)) shownItemMoved(path, QString());
    // Runs whether or not the removal worked, so the rows end up showing what is really on disk.
    update(currentPath());
}

void LocalFolderExplorer::requestAddFolder(const QString& fullPath) {
    const QString name = fullPath.section(QLatin1Char('/'), -1);
    // Only a direct child of the current folder is accepted. In "/d", a request for "/d/a/b"
    // yields the name "b" and the path "/d/b", which differs, so it is ignored.
    if (!library::isValidItemName(name) || library::childPath(currentPath(), name) != fullPath) return;
    library::createFolder(fullPath);
}

void LocalFolderExplorer::requestRenameFile(const QString& source, const QString& destination) {
    const QString folder = currentPath();
    // Both ends must be direct children of the current folder, so a rename can never move an item
    // elsewhere.
    if (library::childPath(folder, source.section(QLatin1Char('/'), -1)) != source ||
        library::childPath(folder, destination.section(QLatin1Char('/'), -1)) != destination)
        return;
    // The same name again changes nothing, and is no failure.
    if (source == destination) return;
    // Links to folders take the folder branch too, since this test follows links.
    const bool moved = isFolderFollowingLinks(source) ? FolderUtils::moveFolder(source, destination)
                                                      : library::moveEntry(source, destination);
    if (moved) {
        // The row is changed in place, so no new listing is started here.
        shownItemMoved(source, destination);
        return;
    }
    // The row and the item keep their old name; the user hears why.
    showFailure(QStringLiteral("RenameFailed"),
                {failureLine(source.section(QLatin1Char('/'), -1), errno, destination.section(QLatin1Char('/'), -1))});
}

// Moves the chosen entries one by one. A failed item is noted and the loop goes on, so the others
// still move.
void LocalFolderExplorer::requestDoFileList(const FolderList& entries, const QString& folder) {
    QStringList failed;
    for (const FolderListEntryRef& e : entries) {
        const QString src = library::childPath(currentPath(), e->name);
        const QString dst = library::childPath(folder, e->name);
        if (src.isEmpty() || dst.isEmpty() || !library::isAtOrUnder(folder, FolderUtils::documentPath())) continue;
        // Into the folder it is in already: nothing to do.
        if (src == dst) continue;
        // Moving "a" from "/d" into "/d/a" or "/d/a/c" makes src "/d/a", and the target is at or
        // under it. Such an entry is refused before the disk is touched.
        if (library::isAtOrUnder(folder, src)) {
            failed << failureLineWithKey(e->name, QStringLiteral("MoveIntoItself"));
            continue;
        }
        // The item moves first; its thumbnails and locks follow only when it has moved (never over an existing
        // item).
        if (library::moveEntry(src, dst))
            shownItemMoved(src, dst);
        else
            failed << failureLine(e->name, errno);
    }
    doRefresh();
    // Leaves edit mode. This is a toggle, so it relies on edit mode still being on when the move
    // is carried out.
    pressedTopButton();
    showFailure(QStringLiteral("MoveFailed"), failed);
}
