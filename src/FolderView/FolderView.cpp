/*
 * Shows one folder of the local library or of a remote source and turns what the user does there
 * into requests. Navigation runs in a circle: a tap or the back button asks m_delegate for a path,
 * and the listing comes back through setList() or setSortedList(), which both end in showList().
 * The file view is given the address of m_pathList, so a change to that list is followed by a call
 * that tells the view and redraws it. While m_enableTouch is false the rows may belong to another
 * folder, so the actions on rows refuse to start. Lock codes go through presentPad() and come back
 * in passwordInput(), which picks its action by the pad's type.
 */
#include "FolderView/FolderView.h"

#include "FolderView/CellParts.h"
#include "FolderView/LibraryFiles.h"
#include "engine/media_info.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/Tag.h"
#include "platform/ui/Window.h"
#include "shell/ExtChecker.h"
#include "shell/FileInfo.h"
#include "shell/MainViewController.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"
#include "shell/UIDeviceHardware.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QShortcut>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

// Lets a FolderList travel inside a QVariant, the form in which the folder picker takes the
// selected entries and hands them back to folderSelectDoSomethingWithList().
Q_DECLARE_METATYPE(FolderList)

namespace {

constexpr int kTopBarHeight = 44;
constexpr int kMenuButtonWidth = 44;
constexpr int kBottomBarHeight = 49;
// The height of a one-line status message, and also the strip that adjustContentViewSize() takes
// from the list.
constexpr int kStatusHeight = 20;
constexpr int kStatusMargin = 6;
// Must hold the title, the caption and the field, whose lower edge is at 52 + 40 = 92.
constexpr int kNamePanelHeight = 104;
// Must hold the label and the segments, whose lower edge is at 32 + 44 = 76.
constexpr int kSortPopupHeight = 86;

bool isPad() {
    return platform::Device::current().isPad();
}

// Seeds std::rand() from the system's random source, so that what draws on it next does not repeat
// the sequence of an earlier run. It is called right before sorts, one of whose modes is a
// shuffle.
void seedGenerator() {
    std::srand(QRandomGenerator::system()->generate());
}

// The style rule names the bar by its object name, so the background does not spread to the
// buttons inside. A plain QWidget paints a style sheet background only with WA_StyledBackground
// set. `white` runs from 0 to 1: 0.173 * 255 rounds to 44 and gives rgb(44,44,44).
QWidget* makeBar(QWidget* parent, const char* name, double white) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QLatin1String(name));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(
        QStringLiteral("QWidget#%1 { background: rgb(%2,%2,%2); }").arg(QLatin1String(name)).arg(qRound(white * 255)));
    return bar;
}

} // namespace

FolderView::FolderView(platform::ViewController* parent) : LibraryScreen(parent, QStringLiteral("FolderView")) {}

FolderView::~FolderView() {
    // The worker reaches this controller for frames: stop it while the controller still exists.
    if (m_fileView) {
        m_fileView->thumbnailForceFinish();
        // The file view belongs to the list area and can outlive this body, so it must not keep a
        // pointer to a controller that is going away.
        m_fileView->setFileDelegate(nullptr);
    }
}

// Takes off one leading dot at most: ".Films" becomes "Films", "..a" becomes ".a". Locked folders
// carry such a dot on disk, and this gives the name the user knows.
QString FolderView::withoutDot(const QString& name) {
    return platform::displayFileName(name.startsWith(QLatin1Char('.')) ? name.mid(1) : name);
}

// An empty folder stands for a remote source's root, so the name then stays relative: ("", "a")
// gives "a", ("/", "a") gives "/a" and ("/x", "a") gives "/x/a".
QString FolderView::join(const QString& folder, const QString& name) {
    if (folder.isEmpty()) return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// --- view -------------------------------------------------------------------------------------------------------

void FolderView::loadView() {
    // Widgets are only created here, without positions: viewDidLayoutSubviews() places them. The
    // file view is not among them, since viewDidLoad() makes it.
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("FolderView"));
    view->setAttribute(Qt::WA_StyledBackground);
    view->setStyleSheet(QStringLiteral("QWidget#FolderView { background: rgb(25,25,25); }"));

    m_topBar = makeBar(view, "topBar", 0.173);
    m_titleLabel = new QLabel(m_topBar);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 18));
    m_titleLabel->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    // The way out of the library: the root menu's tabs, as on the other screens.
    m_menuButton = new QPushButton(QStringLiteral("\u2630"), m_topBar);
    m_menuButton->setObjectName(QStringLiteral("menuButton"));
    m_menuButton->setFocusPolicy(Qt::NoFocus);
    m_menuButton->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: none; color: rgb(224,67,58); font-size: 22px; }"
                       "QPushButton:pressed { background: rgba(255,255,255,50); }"));
    connect(m_menuButton, &QPushButton::clicked, this, [this] { showRootMenu(m_menuButton); });
    m_backButton = new QPushButton(m_topBar);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_backButton->setFocusPolicy(Qt::NoFocus);
    m_backButton->setStyleSheet(QStringLiteral("QPushButton { color: rgb(224,67,58); background: transparent; border: "
                                               "none; font-size: 15px; text-align: left; }"));
    // setBackButtonText() shows it on a tablet once there is a name to go back to. A phone gets a
    // row at the top of the list instead.
    m_backButton->hide();
    connect(m_backButton, &QPushButton::clicked, this, [this] { traverseBack(); });
    // Has no action of its own here: viewDidLoad() passes it to the delegate together with the two
    // bottom bars.
    m_topButton = new QPushButton(m_topBar);
    m_topButton->setObjectName(QStringLiteral("topButton"));
    m_topButton->setFocusPolicy(Qt::NoFocus);
    m_topButton->setFlat(true);
    m_topButton->setIconSize(QSize(36, 36));
    m_topButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"
                                              "QPushButton:pressed { background: rgba(255,255,255,50); }"));

    m_statusLine = new QLabel(view);
    m_statusLine->setObjectName(QStringLiteral("statusLine"));
    m_statusLine->setAlignment(Qt::AlignCenter);
    m_statusLine->setStyleSheet(QStringLiteral("color: rgb(200,200,205); background: rgb(36,36,38);"));
    m_statusLine->hide();
    m_listArea = new QWidget(view);
    m_listArea->setObjectName(QStringLiteral("listArea"));

    m_normalBar = makeBar(view, "normalBar", 0.157);
    m_selectBar = makeBar(view, "selectBar", 0.157);
    // Both bars lie on the same rectangle, and setIsSelectionMode() shows one while hiding the
    // other.
    m_selectBar->hide();

    m_sortPopup = makeBar(view, "sortPopup", 0.25);
    m_sortLabel = new QLabel(m_sortPopup);
    m_sortLabel->setAlignment(Qt::AlignCenter);
    m_sortLabel->setStyleSheet(QStringLiteral("color: rgb(200,200,205); background: transparent;"));
    m_sortLabel->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 14));
    // A segment's index is its FolderSortMode value, so the order of the buttons must follow that
    // enum. The lambda copies `i`, as the loop variable is gone by the time of a click.
    for (int i = 0; i < 5; ++i) {
        m_segments[i] = new QPushButton(m_sortPopup);
        m_segments[i]->setObjectName(QStringLiteral("sortSegment%1").arg(i));
        m_segments[i]->setCheckable(true);
        m_segments[i]->setFocusPolicy(Qt::NoFocus);
        m_segments[i]->setStyleSheet(QStringLiteral(
            "QPushButton { color: rgb(220,220,225); background: rgb(58,58,62); border: 1px solid rgb(90,90,96); "
            "font-size: 13px; } QPushButton:checked { background: rgb(224,67,58); color: white; }"));
        connect(m_segments[i], &QPushButton::clicked, this, [this, i] { clickSegment(i); });
    }
    // The popup's second segmented control. Its first segment has neither title nor action, so it stays out of
    // sight; the second goes at load.
    m_secondSegments = new QWidget(m_sortPopup);
    m_secondSegments->setObjectName(QStringLiteral("secondSegments"));
    for (int i = 0; i < 2; ++i) {
        auto* segment = new QPushButton(m_secondSegments);
        // viewDidLoad() finds the segment it deletes by this name.
        segment->setObjectName(QStringLiteral("secondSegment%1").arg(i));
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::NoFocus);
    }
    m_secondSegments->hide();
    m_sortPopup->hide();

    m_namePanel = makeBar(view, "namePanel", 0.22);
    m_nameTitle = new QLabel(m_namePanel);
    m_nameTitle->setFont(platform::fontNamed(QStringLiteral("Helvetica-Bold"), 15));
    m_nameTitle->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_nameCaption = new QLabel(m_namePanel);
    m_nameCaption->setFont(platform::fontNamed(QStringLiteral("Helvetica-Light"), 12));
    m_nameCaption->setStyleSheet(QStringLiteral("color: rgb(170,170,175); background: transparent;"));
    m_nameField = new QLineEdit(m_namePanel);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    m_nameField->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 16));
    m_nameField->setStyleSheet(QStringLiteral(
        "QLineEdit { color: white; background: rgb(40,40,44); border: 1px solid rgb(90,90,96); padding: 4px; }"));
    m_nameDone = new QPushButton(platform::localized(QStringLiteral("Done")), m_namePanel);
    m_nameDone->setObjectName(QStringLiteral("nameDone"));
    // Keeps the focus in the field, so touching it does not end the editing first.
    m_nameDone->setFocusPolicy(Qt::NoFocus);
    m_nameDone->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: rgb(224,67,58); border: none; font-size: 15px; }"));
    connect(m_nameDone, &QPushButton::clicked, this, [this] { inputTextDone(); });
    // Return with no on-screen keyboard carries the input out; leaving the field abandons it.
    connect(m_nameField, &QLineEdit::returnPressed, this, [this] {
        if (m_isScreenKeyboard == 0) inputTextDone();
    });
    // QLineEdit emits this on Return as well as on losing the focus. After Return the field still
    // has the focus, so the check leaves that case to the handler above.
    connect(m_nameField, &QLineEdit::editingFinished, this, [this] {
        if (!m_nameField->hasFocus()) closeNamePanel();
    });
    // Escape abandons the input, as dismissing the keyboard does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_nameField, nullptr, nullptr, Qt::WidgetShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // Clearing the focus can run the editingFinished handler, which closes the panel again.
        // That does no harm, because closeNamePanel() only empties the field and hides the panel.
        closeNamePanel();
        m_nameField->clearFocus();
    });
    m_namePanel->hide();
    // The activity indicator of the screen: shown while a folder is being read (updateActivity()).
    m_activityIndicator = cellparts::makeActivityIndicator(view, QStringLiteral("activityIndicator"));
    m_activityDelay = new QTimer(this);
    m_activityDelay->setSingleShot(true);
    // A folder that is read within 150 ms shows no indicator at all, because updateActivity()
    // stops the timer first.
    m_activityDelay->setInterval(150);
    connect(m_activityDelay, &QTimer::timeout, this, [this] {
        m_activityIndicator->show();
        m_activityIndicator->raise();
    });
    setView(view);
}

void FolderView::viewDidLoad() {
    static const char* const keys[5] = {"SortByName", "SortBySize", "SortByType", "SortByDate", "SortByRandom"};
    // The stored number indexes a five-button row and becomes the sort mode, so it is forced into
    // 0 to 4: a stored 7 would count as 4.
    const int sort = std::clamp(static_cast<int>(GetSettingValue()->folderSort), 0, 4);
    for (int i = 0; i < 5; ++i) {
        m_segments[i]->setText(platform::localized(QLatin1String(keys[i])));
        m_segments[i]->setChecked(i == sort);
    }
    // Deleting the widget also takes it out of its parent's children, so secondSegmentCount() goes
    // from 2 to 1.
    delete m_secondSegments->findChild<QPushButton*>(QStringLiteral("secondSegment1"));
    m_sortLabel->setText(platform::localized(QStringLiteral("Sort")));
    FolderUtils::setSortMode(static_cast<uint8_t>(sort));
    // The delegate gets the bars to work with. Their buttons are later placed by tag in
    // viewDidLayoutSubviews().
    if (m_delegate) m_delegate->setControlMenu(m_normalBar, m_selectBar, m_topButton);
    // From here on m_fileView is set. Methods that can be called earlier test it for null, and the
    // settings below need it, as they are passed straight on to it.
    m_fileView = new FileView(m_listArea->rect(), this, m_listArea);
    m_fileView->setFileDelegate(this);
    m_fileView->setOrientatoin(interfaceOrientation());
    m_fileView->setIsEditMode(false);
    m_isThumbnailMode = false;
    setEnableTouch(true);
    setDisplayFolderDate(true);
    if (m_delegate) m_delegate->requestNavigateInit();
    // A path that was set before the view loaded is listed now. The locks are read along with it,
    // so that isLockingPath() can answer for the rows.
    if (!m_currentPath.isEmpty()) {
        if (m_delegate) m_delegate->requestNavigatePath(m_currentPath);
        reloadPasswordList();
    }
}

void FolderView::viewDidLayoutSubviews() {
    QWidget* v = view();
    const int W = v->width(), H = v->height();
    // The screen is stacked from fixed heights: top bar, status line if enabled, list, bottom bar.
    // With H = 568, no status line and no shrinking, the list starts at 44 and is 568 - 44 - 49 =
    // 475 high.
    m_topBar->setGeometry(0, 0, W, kTopBarHeight);
    // The back button is as wide as its text (up to a third of the bar); the title keeps clear of it.
    const int backW = std::min(W / 3, m_backButton->fontMetrics().horizontalAdvance(m_backButton->text()) + 12);
    const int backX = kMenuButtonWidth + 6;
    // The same margin on both sides keeps the title centred. With W = 768 and a back text 80 wide,
    // backW is 92, the margin 50 + 92 + 10 = 152 and the title 464 wide. isHidden() reads the
    // button's own state, which also holds while the window is not yet on screen.
    const int side = std::max(60, m_backButton->isHidden() ? 0 : backX + backW + 10);
    m_titleLabel->setGeometry(side, 0, std::max(0, W - 2 * side), kTopBarHeight);
    m_menuButton->setGeometry(6, 0, kMenuButtonWidth, kTopBarHeight);
    m_backButton->setGeometry(backX, 0, backW, kTopBarHeight);
    m_topButton->setGeometry(W - 50, 0, 44, kTopBarHeight);
    int top = kTopBarHeight;
    if (m_enableDisplayStatus) {
        // A message wider than the line wraps onto the lines it needs, so it is read whole on a narrow screen.
        const int textWidth = std::max(1, W - 2 * kStatusMargin);
        const bool wraps = m_statusLine->fontMetrics().horizontalAdvance(m_statusLine->text()) > textWidth;
        m_statusLine->setWordWrap(wraps);
        int statusHeight = kStatusHeight;
        if (wraps) {
            // The rectangle's height of 10000 only means "as many lines as needed". The wrapped
            // text's real height plus 6 becomes the line's height, so 30 gives 36.
            const QRect needed = m_statusLine->fontMetrics().boundingRect(QRect(0, 0, textWidth, 10000),
                                                                          Qt::TextWordWrap, m_statusLine->text());
            statusHeight = std::max(kStatusHeight, needed.height() + 6);
        }
        m_statusLine->setContentsMargins(kStatusMargin, 0, kStatusMargin, 0);
        m_statusLine->setGeometry(0, top, W, statusHeight);
        top += statusHeight;
    }
    // The shrink set by adjustContentViewSize() is counted in again, or the next layout would undo
    // it. The lower bound of 0 covers a window too low for the bars.
    m_listArea->setGeometry(0, top, W, std::max(0, H - top - kBottomBarHeight - (m_contentShrunk ? kStatusHeight : 0)));
    if (m_fileView) m_fileView->setGeometry(m_listArea->rect());
    m_normalBar->setGeometry(0, H - kBottomBarHeight, W, kBottomBarHeight);
    m_selectBar->setGeometry(0, H - kBottomBarHeight, W, kBottomBarHeight);
    m_sortPopup->setGeometry(0, H - kBottomBarHeight - kSortPopupHeight, W, kSortPopupHeight);
    const QRect area = m_listArea->geometry();
    // Centres a box of 64 by 48 on the list area.
    m_activityIndicator->setGeometry(area.center().x() - 32, area.center().y() - 24, 64, 48);
    m_sortLabel->setGeometry(0, 4, W, 22);
    // Whole pixels per segment: W = 320 gives 60, so the five cover x = 10 to 310. On other widths
    // the division leaves up to 4 pixels free at the right.
    const int segW = (W - 20) / 5;
    for (int i = 0; i < 5; ++i)
        m_segments[i]->setGeometry(10 + i * segW, 32, segW, 44);
    // A hidden panel needs no place, since openNamePanel() sets its geometry before showing it.
    if (m_namePanel->isVisible()) m_namePanel->setGeometry(0, H - kNamePanelHeight, W, kNamePanelHeight);
    m_nameTitle->setGeometry(12, 6, W - 24, 22);
    m_nameCaption->setGeometry(12, 28, W - 24, 18);
    m_nameField->setGeometry(12, 52, std::max(0, W - 120), 40);
    m_nameDone->setGeometry(W - 100, 52, 88, 40);

    // Bottom-bar buttons by tag.
    const double phoneW = v->parentWidget() ? v->parentWidget()->width() : W;
    // Tablet slots divide the screen's width, while phone slots divide the width of the widget
    // that holds this view.
    const double padW = UIDeviceHardware::currentScreenWidth();
    for (QWidget* bar : {m_normalBar, m_selectBar}) {
        // Only the bar's own children are placed. Widgets nested inside a button keep the position
        // their button gave them.
        for (QWidget* b : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            const int tag = platform::tag(b);
            if (!isPad()) {
                if (tag < 1000) continue;
                // On a phone the last three digits of the tag are the slot, except that 3000 and
                // 4000 share the rightmost one: 1002 is slot 2, 2001 slot 1. With a width of 320
                // the step is (320 - 64) / 4 = 64, so slot 2 starts at 140 and slot 4 at 268.
                const int slot = (tag == 3000 || tag == 4000) ? 4 : tag % 1000;
                const float step = static_cast<float>(phoneW - 64) / 4.0f;
                b->setGeometry(static_cast<int>(12 + slot * step), 0, 40, 40);
            } else {
                // On a tablet 1001 to 1004 are a fifth of the width each, with half a fifth free
                // at both ends. At 768 a fifth is 153.6, so 1001 starts at 76 and 1004 at 537. The
                // 2000s sit at the left edge, 3000 and 4000 at the right.
                const double c = padW / 5;
                double x = -1, w = 0;
                switch (tag) {
                case 1001:
                    x = c / 2, w = c;
                    break;
                case 1002:
                    x = 1.5 * c, w = c;
                    break;
                case 1003:
                    x = 2.5 * c, w = c;
                    break;
                case 1004:
                    x = 3.5 * c, w = c;
                    break;
                case 2000:
                    x = 0, w = 60;
                    break;
                case 2001:
                    x = 60, w = 60;
                    break;
                case 3000:
                    x = padW - 60, w = 60;
                    break;
                case 4000:
                    x = padW - 120, w = 120;
                    break;
                default:
                    break;
                }
                // x stays -1 for a tag the switch does not list, and that button keeps its
                // geometry.
                if (x >= 0) b->setGeometry(static_cast<int>(x), 0, static_cast<int>(w), 40);
            }
        }
    }
    // Comes last, once the file view has its new size.
    if (m_fileView) m_fileView->reloadData();
}

void FolderView::viewWillAppear(bool) {
    if (!m_fileView) return;
    m_fileView->setOrientatoin(interfaceOrientation());
    m_fileView->reloadData();
}

void FolderView::didRotateFromInterfaceOrientation(int) {
    if (m_fileView) m_fileView->setOrientatoin(interfaceOrientation());
}

// --- navigation and lists ---------------------------------------------------------------------------------------

void FolderView::traverseBack() {
    if (m_currentPath.isEmpty() || !m_delegate) return;
    QString parent = m_currentPath;
    // "/a/b" leads to "/a", "/a" to "/" and "a" to "". The path must not end in a slash, or only
    // that slash would be cut off.
    const int slash = parent.lastIndexOf(QLatin1Char('/'));
    // A remote folder may be relative to the login's folder: the parent of "a" is that folder ("").
    parent = slash < 0 ? QLatin1String("") : slash == 0 ? QStringLiteral("/") : parent.left(slash);
    // Only a request: m_currentPath is not touched here, and the rows change when the new listing
    // arrives.
    m_delegate->requestNavigatePath(parent);
}

void FolderView::traverseForward(const QString& name) {
    // An empty path is a remote source's root (the library's path is never empty).
    if (!m_delegate) return;
    m_delegate->requestNavigatePath(join(m_currentPath, name));
}

// Lists the current folder again and rereads its locks. An empty path has no listing to repeat
// from here, so only the control menu is brought up to date.
void FolderView::doRefresh() {
    if (!m_delegate) return;
    if (!m_currentPath.isEmpty()) {
        m_delegate->requestNavigatePath(m_currentPath);
        reloadPasswordList();
    }
    m_delegate->updateControlMenu();
}

// No value means that there is no delegate or that it offers no locks. isLockingPath() and
// checkLock() then answer false, which differs from an empty list only for callers that could add
// a lock.
void FolderView::reloadPasswordList() {
    m_passwordList = m_delegate ? m_delegate->requestGetPasswordList() : std::nullopt;
}

void FolderView::setList(const FolderList& list) {
    // Copies references, not entries: the caller's list keeps its order while both lists share the
    // same items.
    FolderList sorted = list;
    seedGenerator();
    FolderUtils::sortPathArray(sorted);
    showList(sorted, std::nullopt);
}

// For a list that comes with its order and its grid list ready. Unlike setList() it sorts nothing,
// so nothing slow runs on the main thread here.
void FolderView::setSortedList(const FolderList& list, const FolderList& grid) {
    showList(list, grid);
}

void FolderView::showList(const FolderList& list, const std::optional<FolderList>& grid) {
    // Asked for its effect, not its result: the view has to be loaded before m_fileView and the
    // title are used.
    view();
    // A sort of the list that was on screen would now land on the wrong list.
    m_listJobs.cancelSort();
    setListTitle(m_currentPath.section(QLatin1Char('/'), -1));
    // The list that was shown may hold the last references to a large folder's entries: they are freed on a worker.
    library::releaseInBackground(std::exchange(m_pathList, list));
    // Remembers which folder the rows on screen belong to. m_currentPath can move on while the
    // next folder is being listed, and shownItemMoved() has to compare with the rows' own folder.
    m_listPath = m_currentPath;
    if (grid)
        m_fileView->setFilelist(&m_pathList, *grid);
    else
        m_fileView->setFilelist(&m_pathList);
    // Gives the thumbnail directory as a path inside the library: with the root "/d/Documents",
    // "/d/Documents/A/B" becomes "/A/B" and the root itself "". The slash in the comparison keeps
    // "/d/Documents2" from passing as a subfolder. Paths elsewhere stay whole.
    const QString root = FolderUtils::documentPath();
    QString relative = m_currentPath;
    if (relative == root)
        relative.clear();
    else if (relative.startsWith(root + QLatin1Char('/')))
        relative = relative.mid(root.size());
    m_fileView->setThumbnailDirectory(relative);
    // The worker is stopped now; it reads this copy, never the current path the main thread changes.
    m_thumbnailFolder = m_currentPath;
    m_fileView->reloadData();
    // The rows match the current folder again, so taps are let through. This also lets
    // updateActivity() take the indicator away.
    setEnableTouch(true);
}

void FolderView::setListTitle(const QString& title) {
    view();
    m_titleLabel->setText(withoutDot(title));
}

QString FolderView::listTitle() const {
    return m_titleLabel ? m_titleLabel->text() : QString();
}

void FolderView::setBackButtonText(const QString& name) {
    view();
    if (isPad()) {
        m_backButton->setText(QStringLiteral("< ") + withoutDot(name));
        m_backButton->setVisible(!name.isEmpty());
        layoutIfNeeded();
        return;
    }
    if (m_delegate) m_delegate->updateControlMenu();
    if (name.isEmpty()) return;
    // The phone's way back is a row in the list itself, told apart by its type. It has to be added
    // after showList(), which replaces the whole list, and the file view is then told about the
    // extra entry.
    auto back = std::make_shared<FolderListEntry>();
    back->name = name;
    back->type = kBackButtonType;
    m_pathList.prepend(back);
    m_fileView->updateGridList({back});
    m_fileView->setThumbnailDirectory(m_fileView->directory());
    m_fileView->reloadData();
}

void FolderView::adjustContentViewSize(bool shrink) {
    // Each change moves the height by 20, so a repeated call with the same value must do nothing
    // or the list would shrink twice.
    if (isPad() || shrink == m_contentShrunk) return;
    m_contentShrunk = shrink;
    QRect area = m_listArea->geometry();
    area.setHeight(area.height() + (shrink ? -kStatusHeight : kStatusHeight));
    m_listArea->setGeometry(area);
    if (m_fileView) m_fileView->setGeometry(m_listArea->rect());
}

int FolderView::secondSegmentCount() const {
    return m_secondSegments ? static_cast<int>(m_secondSegments->findChildren<QPushButton*>().size()) : 0;
}

void FolderView::endAnimation() {
    // The call runs later from the main loop. The guarded pointer turns null if the controller is
    // destroyed before then.
    QPointer<FolderView> self(this);
    platform::dispatchMain([self] {
        if (self) self->stopAnimation();
    });
}

void FolderView::stopAnimation() {
    // Animations here are handed whole to platform::animate(), which commits them as it is called: no block is
    // ever left open, so there is nothing more to commit.
}

void FolderView::setStatusMessage(const QString& text) {
    // The view must be loaded first. Unlike its neighbours, this method does not load it.
    Q_ASSERT(m_statusLine);
    m_statusLine->setText(text);
    // Its height follows the text.
    if (m_enableDisplayStatus && isViewLoaded()) viewDidLayoutSubviews();
}

void FolderView::setListMode(int mode, int scrollOffset) {
    view();
    // The mode goes first, because the scroll offset belongs to the layout of that mode.
    m_fileView->setMode(mode);
    m_fileView->setContentOffset(QPoint(0, scrollOffset));
}

// --- modes ------------------------------------------------------------------------------------------------------

void FolderView::toggleSelectionMode() {
    hideSegment();
    setIsSelectionMode(!m_isSelectionMode);
    // Every switch starts with nothing counted as selected, so the next press of "select all"
    // marks rather than unmarks.
    m_isSelectAll = false;
    m_fileView->setIsEditMode(m_isSelectionMode);
    if (m_delegate) m_delegate->updateControlMenu();
    m_fileView->reloadData();
}

void FolderView::setIsSelectionMode(bool on) {
    m_isSelectionMode = on;
    m_fileView->setIsEditMode(on);
    m_normalBar->setVisible(!on);
    m_selectBar->setVisible(on);
}

void FolderView::selectAll() {
    if (m_isSelectAll) {
        m_isSelectAll = false;
        m_fileView->unselectAll();
    } else {
        setIsSelectAll(true);
    }
    if (m_delegate) m_delegate->updateControlMenu();
}

// Only switching on touches the marks. Switching off changes the flag alone, and selectAll()
// clears the marks itself.
void FolderView::setIsSelectAll(bool on) {
    m_isSelectAll = on;
    if (!on) return;
    // Folders are marked only where they may be selected, the same rule by which
    // fileViewDidSelectWithName() counts its total.
    if (m_enableFolderSelect)
        m_fileView->selectAll();
    else
        m_fileView->selectAllFile();
}

int FolderView::getSelectedCount() const {
    return m_fileView ? static_cast<int>(m_fileView->getSelectedList().size()) : 0;
}

void FolderView::toggleDisplayMode() {
    m_isThumbnailMode = !m_isThumbnailMode;
    m_fileView->setMode(m_isThumbnailMode ? 1 : 0);
    if (m_delegate) m_delegate->updateControlMenu();
}

// The flag is kept here as well as in the file view, because select-all and the count of marked
// rows depend on it.
void FolderView::setEnableFolderSelect(bool on) {
    m_enableFolderSelect = on;
    if (m_fileView) m_fileView->setEnableFolderSelect(on);
}
void FolderView::setEnableDisplayStatus(bool on) {
    m_enableDisplayStatus = on;
    if (m_statusLine) m_statusLine->setVisible(on);
    if (isViewLoaded()) layoutIfNeeded();
}
void FolderView::setEnableFolderLock(bool on) {
    if (m_fileView) m_fileView->setEnableFolderLock(on);
}
void FolderView::setEnableRename(bool on) {
    if (m_fileView) m_fileView->setEnableFileRename(on);
}
void FolderView::setDisplayFolderDate(bool on) {
    if (m_fileView) m_fileView->setDisplayFolderDate(on);
}
// One switch for two paths: the file view stops accepting selections, and the methods here that
// act on rows test m_enableTouch themselves, since buttons can reach them without a tap on a row.
void FolderView::setEnableTouch(bool on) {
    m_enableTouch = on;
    if (m_fileView) m_fileView->setAllowsSelection(on);
    updateActivity();
}

void FolderView::updateActivity() {
    if (!m_activityIndicator) return;
    // Touches that find the rows unavailable are not dropped in silence: the indicator says the folder is coming.
    if (!m_enableTouch || isListPending()) {
        // The delay is started only when it is not already running. Restarting it on every call
        // would push the indicator back by another 150 ms each time.
        if (!m_activityIndicator->isVisible() && !m_activityDelay->isActive()) m_activityDelay->start();
    } else {
        // The timer is stopped too, or a pending timeout would bring the indicator up after the
        // work has ended.
        m_activityDelay->stop();
        m_activityIndicator->hide();
    }
}

// Keeps the rows in step with a change already made on disk, until the next listing lands. With
// "/d/A" on screen, "/d/A/x" to "/d/A/.x" renames the row, while a move to "/d/B/x" or an empty
// target removes it. An item of another folder is ignored.
void FolderView::shownItemMoved(const QString& from, const QString& to) {
    // Splits "/d/A/x" into the folder, which it returns as "/d/A", and the name "x". Without a
    // slash the folder is empty.
    const auto split = [](const QString& path, QString* name) {
        const int slash = static_cast<int>(path.lastIndexOf(QLatin1Char('/')));
        *name = path.mid(slash + 1);
        return slash < 0 ? QString() : path.left(slash);
    };
    QString fromName, toName;
    if (m_listPath.isEmpty() || split(from, &fromName) != m_listPath) return;
    // A sort of the rows as they were would bring the old row back; the listing that follows sorts anew.
    m_listJobs.cancelSort();
    const bool stays = !to.isEmpty() && split(to, &toName) == m_listPath;
    FolderList changed;
    for (qsizetype i = 0; i < m_pathList.size(); ++i) {
        const FolderListEntryRef& e = m_pathList[i];
        // The phone's back row carries a folder's name, which may equal the moved item's name, so
        // it is passed over.
        if (e->name != fromName || e->type == kBackButtonType) continue;
        if (stays) {
            // Renamed in place; the listing that follows puts it where the sort order wants it.
            e->name = toName;
            changed << e;
        } else {
            // `e` refers into the list and must not be used after this. The break below also ends
            // the loop, whose index no longer fits.
            m_pathList.removeAt(i);
        }
        break;
    }
    m_fileView->updateGridList(changed);
    m_fileView->reloadData();
}

// --- sort -------------------------------------------------------------------------------------------------------

void FolderView::changeSort() {
    m_sortPopup->setVisible(!m_sortPopup->isVisible());
    // The popup covers the lower part of the list area, so it has to lie on top of it.
    m_sortPopup->raise();
    const int stored = GetSettingValue()->folderSort;
    for (int i = 0; i < 5; ++i)
        m_segments[i]->setChecked(i == stored);
}

bool FolderView::isSortShown() const {
    return m_sortPopup && m_sortPopup->isVisible();
}

void FolderView::clickSegment(int segment) {
    // The segments are checkable but independent: a click on the active one would switch it off.
    // Setting all five leaves exactly the clicked one checked.
    for (int i = 0; i < 5; ++i)
        m_segments[i]->setChecked(i == segment);
    // The choice is stored for the next start and also set in FolderUtils, whose mode applies to
    // later sorts in the whole process, such as the one in setList().
    GetSettingValue()->folderSort = segment;
    WriteSettingValue();
    FolderUtils::setSortMode(static_cast<uint8_t>(segment));
    seedGenerator();
    // A listing under way sorts in the mode it started with; it sorts again when it lands.
    if (m_listJobs.isListing()) return;
    // A large folder takes a while to sort: the sort runs off the main thread, on the same entries (marks and the
    // phone's back row go with them), and the sorted list with its grid list replaces the shown one unless a new
    // list came first.
    m_listJobs.sort(m_pathList, static_cast<uint8_t>(segment), FolderUtils::descending() != 0,
                    ExtChecker::currentPath(), [this](FolderList sorted, FolderList grid) {
                        // The result goes into the member first, because the file view is given an
                        // address and the lambda's own argument is gone after the call.
                        m_pathList = sorted;
                        m_fileView->setFilelist(&m_pathList, grid);
                        m_fileView->reloadData();
                        updateActivity();
                    });
    // Called here because a sort may now be pending, and again from the callback when it is done,
    // so that the indicator can come and go with it.
    updateActivity();
}

void FolderView::hideSegment() {
    if (m_sortPopup) m_sortPopup->hide();
}

// --- taps and row information -----------------------------------------------------------------------------------

void FolderView::fileViewDidSelectWithName(FileView*, const QString& name, quint64) {
    if (!m_enableTouch) return;
    if (m_isSelectionMode) {
        // The delegate's menu can show whether everything is marked, even when the user marked the
        // rows one by one. A folder counts towards the total only if it may be selected: with 3
        // files and 1 folder and folder selection off, three marks are a full selection.
        int marked = 0, total = 0;
        for (const FolderListEntryRef& e : std::as_const(m_pathList)) {
            if (e->select.value_or(false)) ++marked;
            if (m_enableFolderSelect || e->type != kFileTypeDirectory) ++total;
        }
        m_isSelectAll = marked == total;
        if (m_delegate) m_delegate->updateControlMenu();
        return;
    }
    FolderListEntryRef entry;
    for (const FolderListEntryRef& e : std::as_const(m_pathList))
        if (e->name == name) {
            entry = e;
            break;
        }
    // An entry whose type is not known is not opened in any way.
    if (!entry || entry->type.isEmpty() || !m_delegate) return;
    if (entry->type != kFileTypeDirectory) {
        // Stops the worker's frame decoding before playback is requested.
        m_fileView->thumbnailForceFinish();
        if (ExtChecker::isSubtitle(name))
            m_delegate->requestPlaySubtitle(name);
        else
            m_delegate->requestPlayMediaFile(name);
    } else if (!isLockingPath(name)) {
        traverseForward(name);
    } else {
        // Type 2 makes passwordInput() enter the folder once the code matches.
        presentPad(2, m_currentPath.isEmpty() ? name : join(m_currentPath, name));
    }
}

// Runs on the thumbnail worker, so it builds the path from m_thumbnailFolder, the copy showList()
// makes, and not from m_currentPath.
QImage FolderView::getThumbnailFromCodec(const QString& name, int position) {
    // Cleared before each frame, so that a cancel meant for an earlier one does not end this one
    // at once. The decoder is given the flag's address to watch while it works.
    m_thumbnailCancelFlag.store(0);
    const QByteArray path = platform::fileNameBytes(join(m_thumbnailFolder, name));
    int w = 0, h = 0;
    uint8_t* rgb = ks_get_thumbnail_frame_rgb(path.constData(), nullptr, &w, &h, &m_thumbnailCancelFlag,
                                              static_cast<float>(position));
    if (!rgb) return QImage();
    // The pixels are not freed here: the image takes them over and frees them when it lets go of
    // them.
    return FolderUtils::makeImageFromRGB(rgb, w, h);
}

QDateTime FolderView::getFolderInfoFromName(const QString& name, int* directories, int* files) {
    *directories = *files = 0;
    const QString path = join(m_currentPath, name);
    const QByteArray local = platform::fileNameBytes(path);
    struct stat st {};
    // stat() follows links, so a link to a folder is counted like the folder itself. If it fails,
    // the counts stay 0 and the present time stands in for the date.
    if (::stat(local.constData(), &st) != 0) return QDateTime::currentDateTime();
    if (DIR* dir = ::opendir(local.constData())) {
        while (dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat cs {};
            const QByteArray child = local + '/' + e->d_name;
            // lstat() does not follow links, so a link inside the folder counts neither as a
            // folder nor as a file: 2 folders, 3 files and 1 link give 2 and 3. Hidden names are
            // counted, except "." and "..".
            if (::lstat(child.constData(), &cs) != 0) continue;
            if (S_ISDIR(cs.st_mode))
                ++*directories;
            else if (S_ISREG(cs.st_mode))
                ++*files;
        }
        ::closedir(dir);
    }
    QFileInfo info(path);
    // Not every file system keeps a creation time, so the time of the last change takes its place.
    QDateTime born = info.birthTime();
    return born.isValid() ? born : info.lastModified();
}

bool FolderView::getMediaInfoFromName(const QString& name, int* duration, int* currentTime, int* width, int* height) {
    *duration = *currentTime = *width = *height = 0;
    // Only read: a file that was merely listed gets no record (the rows show the same zeros), so a large folder
    // neither grows "fileInfo.dat" nor stalls the list while it scrolls.
    const QByteArray key = platform::fileNameBytes(join(m_currentPath, name));
    // A record that is found comes back with its lock held. Its fields are copied and the lock is
    // released before returning. When nothing is found there is nothing to release, and the zeros
    // stand.
    FileInfo* info = FindFileInfoWithLock(key.constData());
    if (!info) return false;
    *duration = static_cast<int>(info->duration);
    *currentTime = static_cast<int>(info->playPosition);
    *width = info->width;
    *height = info->height;
    // Read while the lock is still held, because `info` must not be used after the release.
    const bool done = info->playDone != 0;
    ReleaseFileInfoWithUnlock();
    return done;
}

// --- names ------------------------------------------------------------------------------------------------------

void FolderView::openNamePanel(const QString& key) {
    m_nameTitle->setText(platform::localized(key));
    m_nameCaption->setText(platform::localized(key));
    const int H = view()->height(), W = view()->width();
    // viewDidLayoutSubviews() skips a hidden panel, so its place is worked out anew at each
    // opening.
    m_namePanel->setGeometry(0, H - kNamePanelHeight, W, kNamePanelHeight);
    m_namePanel->show();
    m_namePanel->raise();
    // The panel closes when the field loses the focus, so the field has to have it from the start.
    m_nameField->setFocus(Qt::OtherFocusReason);
}

// Empties the field, so inputTextDone() takes its text before calling this.
void FolderView::closeNamePanel() {
    m_nameField->clear();
    m_namePanel->hide();
}

void FolderView::addFolder() {
    // While another folder is being listed, the rows and the title on screen are not of the current folder: a name
    // typed now would land in a folder the user does not see.
    if (!m_enableTouch) return;
    hideSegment();
    // Tells inputTextDone() what the typed name is for: 1 makes a folder, 2 renames
    // m_renameFileName.
    m_inputType = 1;
    m_nameField->clear();
    openNamePanel(QStringLiteral("CreateFolder"));
}

void FolderView::fileRename(const QString& name) {
    // While another folder is being listed the rows on screen are not in the current folder.
    if (m_isScreenKeyboard || !m_enableTouch) return;
    m_inputType = 2;
    // The field offers the name as shown; the file is still found by its own bytes.
    m_nameField->setText(platform::displayFileName(name));
    m_renameFileName = name;
    openNamePanel(QStringLiteral("Rename"));
}

void FolderView::inputTextDone() {
    const QString text = m_nameField->text();
    // A typed name is one path component: nothing outside the shown folder is ever named by it.
    if (library::isValidItemName(text) && m_delegate) {
        const QString target = join(m_currentPath, text);
        if (m_inputType == 1)
            m_delegate->requestAddFolder(target);
        else if (m_inputType == 2 && library::isValidItemName(m_renameFileName))
            m_delegate->requestRenameFile(join(m_currentPath, m_renameFileName), target);
    } else if (m_inputType == 2 && m_delegate) {
        // Only a rename reports an unusable name here. The name tried is passed along so the
        // message can show it next to the old one.
        showFailure(QStringLiteral("RenameFailed"),
                    {failureLineWithKey(m_renameFileName, QStringLiteral("InvalidName"), text)});
    }
    closeNamePanel();
    m_nameField->clearFocus();
    // The folder is listed again whatever came of the input, which also puts a renamed item at its
    // place in the sort order.
    if (m_delegate) m_delegate->requestNavigatePath(m_currentPath);
}

void FolderView::showFailure(const QString& titleKey, const QStringList& lines) {
    if (lines.isEmpty()) return;
    // A move of many items that all fail names the first few; the count says the rest.
    constexpr int kShown = 6;
    // With 8 lines, 6 are shown and the last line speaks of the other 2.
    QStringList shown = lines.mid(0, kShown);
    if (lines.size() > kShown) shown << platform::localized(QStringLiteral("AndMore")).arg(lines.size() - kShown);
    auto* alert = new platform::Alert(platform::localized(titleKey), shown.join(QLatin1Char('\n')), nullptr,
                                      platform::localized(QStringLiteral("OK")));
    alert->show();
}

namespace {

// Name and reason go in through one arg() call, which fills all places in a single pass. Chained
// calls would also replace a "%2" that happens to be part of a file name. An empty `to` picks the
// message without a target name.
QString failureText(const QString& name, const QString& reason, const QString& to) {
    const QString shown = platform::displayFileName(name);
    if (to.isEmpty()) return platform::localized(QStringLiteral("FailedItem")).arg(shown, reason);
    return platform::localized(QStringLiteral("RenameFailedItem")).arg(shown, platform::displayFileName(to), reason);
}

} // namespace

QString FolderView::failureLine(const QString& name, int err, const QString& to) {
    // rename() may report an occupied target folder as ENOTEMPTY, which to the user is the same as
    // an item that exists.
    if (err == EEXIST || err == ENOTEMPTY)
        return failureText(name, platform::localized(QStringLiteral("ItemExists")), to);
    // Turns the system's text into a sentence: a capital first letter and a full stop, as in
    // "Permission denied.".
    QString reason = QString::fromLocal8Bit(std::strerror(err));
    if (!reason.isEmpty()) reason[0] = reason[0].toUpper();
    return failureText(name, reason + QLatin1Char('.'), to);
}

QString FolderView::failureLineWithKey(const QString& name, const QString& reasonKey, const QString& to) {
    return failureText(name, platform::localized(reasonKey), to);
}

// --- deleting and moving ----------------------------------------------------------------------------------------

void FolderView::deleteSelectedFile() {
    if (!m_enableTouch) return;
    // Marks the open sheet as the question about deleting, which the answer below checks before it
    // acts.
    m_activeActionSheet = 1;
    QStringList others;
    // A tablet gets "Cancel" among the ordinary buttons as well. Its index is not the destructive
    // one, so choosing it does nothing.
    if (isPad()) others << platform::localized(QStringLiteral("Cancel"));
    auto* sheet = new platform::ActionSheet(QString(), this, platform::localized(QStringLiteral("Cancel")),
                                            platform::localized(QStringLiteral("Delete")), others, this);
    sheet->showInView(view());
}

void FolderView::actionSheetClickedButtonAtIndex(platform::ActionSheet* sheet, int index) {
    if (index != sheet->destructiveButtonIndex() || m_activeActionSheet != 1) return;
    const FolderLockList locks = m_passwordList.value_or(FolderLockList());
    for (const FolderListEntryRef& e : m_fileView->getSelectedList()) {
        const QString path = join(m_currentPath, e->name);
        // Locked folders, and folders holding one, are never deleted without their code.
        if (isLockingPath(path) || library::subtreeHasLock(path, locks)) continue;
        // The row goes only if the item is really gone. What could not be removed stays in view,
        // and the listing after the loop settles the rest.
        if (library::removeEntry(path, true)) shownItemMoved(path, QString());
    }
    doRefresh();
}

void FolderView::fileViewDidDeleteWithName(FileView*, const QString& name) {
    if (!m_enableTouch || isLockingPath(name)) return;
    // Refused too when a locked folder lies somewhere below, the same rule as for deleting a
    // selection.
    if (library::subtreeHasLock(join(m_currentPath, name), m_passwordList.value_or(FolderLockList()))) return;
    if (m_delegate) m_delegate->requestDeleteFile(name);
}

void FolderView::activeSelectFolder() {
    if (!m_enableTouch) return;
    auto* picker = new FolderSelect(QStringLiteral("FolderSelect"));
    picker->setDelegate(this);
    // The picker receives the same shared entries that the list shows, wrapped in a QVariant,
    // along with the folder they come from.
    picker->setMoveList(QVariant::fromValue(m_fileView->getSelectedList()), m_currentPath);
    // The picker is presented by the outermost controller at hand: the parent's parent if the
    // parent is a BaseViewController, else the parent, else this screen.
    platform::ViewController* presenter = parent();
    if (auto* base = qobject_cast<shell::BaseViewController*>(presenter); base && base->parent())
        presenter = base->parent();
    if (!presenter) presenter = this;
    presenter->presentViewController(picker, true);
}

void FolderView::folderSelectBeforeDoSomething() {
    // The worker must not be reading files while the picker moves them.
    m_fileView->thumbnailForceFinish();
}

void FolderView::folderSelectDoSomethingWithList(const QVariant& list, const QString& directory) {
    // A QVariant that holds another type gives an empty list here.
    if (m_delegate) m_delegate->requestDoFileList(list.value<FolderList>(), directory);
}

// --- locks ------------------------------------------------------------------------------------------------------

bool FolderView::isLockingPath(const QString& nameOrPath) const {
    if (!m_passwordList) return false;
    // Only the last component counts, so "x" and "/d/A/x" both mean the item "x" of the current
    // folder. A path from elsewhere would be judged as if it lay here. findLock() compares lock
    // forms, so ".Films" on disk matches the lock stored for "Films".
    const QString path = join(m_currentPath, nameOrPath.section(QLatin1Char('/'), -1));
    return FolderUtils::findLock(*m_passwordList, path) >= 0;
}

void FolderView::folderLock(const QString& name) {
    if (!m_enableTouch) return;
    presentPad(0, join(m_currentPath, name));
}

void FolderView::folderUnlock(const QString& name) {
    if (!m_enableTouch) return;
    presentPad(1, join(m_currentPath, name));
}

// The type decides what passwordInput() does with the code: 0 locks the folder, 1 unlocks it, 2
// enters it and 3 opens the screen again after checkLock().
void FolderView::presentPad(int type, const QString& path) {
    shell::PasswordInput* pad = shell::PasswordInput::initNib();
    pad->setDelegate(this);
    pad->setModalPresentationStyle(platform::ModalPresentationStyle::FullScreen);
    pad->setPath(path);
    pad->setType(type);
    platform::ViewController* presenter = nullptr;
    if (isPad())
        presenter = parent();
    else if (platform::Window* w = platform::Window::main())
        presenter = w->rootViewController();
    if (!presenter) presenter = this;
    presenter->presentViewController(pad, type != 3);
}

// A wrong code is reported to the pad and answers false, as does a missing lock for types 2 and 3.
// Locking and unlocking answer true even when the folder could not be moved, since the user has
// then been told by an alert.
bool FolderView::passwordInput(shell::PasswordInput* pad, const int* digits) {
    // Expects four digits from 0 to 9. The code is kept as text, so 0, 4, 2, 7 gives "0427" with
    // its leading zero.
    const QString code = QString::asprintf("%d%d%d%d", digits[0], digits[1], digits[2], digits[3]);
    if (!m_delegate) return false;
    // Works on a list read afresh rather than on m_passwordList, because this one is changed and
    // written back whole.
    std::optional<FolderLockList> list = m_delegate->requestGetPasswordList();
    if (!list) return false;
    const int type = pad->type();
    // A pad without a path locks the folder that is open.
    if (type == 0 && pad->path().isEmpty()) pad->setPath(m_currentPath);
    const QString padPath = pad->path();
    // Entries store paths without the hiding dots, so the lock of "/d/A/Films" is found from
    // "/d/A/.Films" as well.
    const QString form = FolderUtils::lockForm(padPath);
    int match = -1;
    for (int i = 0; i < list->size(); ++i)
        if ((*list)[i].path == form) {
            match = i;
            break;
        }
    const QString name = padPath.section(QLatin1Char('/'), -1);
    const QString parentFolder = padPath.left(padPath.size() - name.size() - 1);

    switch (type) {
    case 3:
        if (match < 0) return false;
        if (!shell::stores::lockCodeMatches((*list)[match].password, code)) {
            pad->wrongPassword();
            return false;
        }
        // Only type 3 lifts the state that covers the whole screen. The folder itself stays
        // locked.
        if (auto* root = qobject_cast<shell::MainViewController*>(parent())) root->setIsLocking(false);
        return true;
    case 2:
        if (match < 0) return false;
        if (!shell::stores::lockCodeMatches((*list)[match].password, code)) {
            pad->wrongPassword();
            return false;
        }
        traverseForward(name);
        return true;
    case 1: {
        if (match >= 0 && !shell::stores::lockCodeMatches((*list)[match].password, code)) {
            pad->wrongPassword();
            return false;
        }
        if (match >= 0) {
            // The folder gets its plain name back: "/d/A/.Films" becomes "/d/A/Films".
            const QString target = join(parentFolder, withoutDot(name));
            // The lock goes only with a folder that could take its plain name back.
            if (target == padPath || FolderUtils::moveFolder(padPath, target)) {
                list->removeAt(match);
                shownItemMoved(padPath, target);
            } else {
                showFailure(QStringLiteral("UnlockFailed"), {failureLine(withoutDot(name), errno)});
            }
            doRefresh();
        }
        // The list was read before the move but still fits, since lock forms leave out the dot
        // that the move took away. Without a matching lock it is written back unchanged.
        m_delegate->requestSavePasswordList(*list);
        // doRefresh() above read the locks before this save, so they are read once more.
        reloadPasswordList();
        m_fileView->reloadData();
        return true;
    }
    case 0: {
        // A name that already begins with "." keeps it: one more dot would give a path whose lock form differs.
        const QString target =
            name.startsWith(QLatin1Char('.')) ? padPath : join(parentFolder, QLatin1Char('.') + name);
        if (target == padPath || FolderUtils::moveFolder(padPath, target)) {
            // `form` comes from the path before the move and holds after it too, because the added
            // dot is not part of a lock form.
            list->append({form, code});
            // Written only after the folder has moved, so a failed move leaves no lock behind for
            // a folder that is still in plain sight.
            FolderUtils::setPassword(&*list);
            shownItemMoved(padPath, target);
        } else {
            // The folder stays as it was, unlocked, and the user hears why.
            showFailure(QStringLiteral("LockFailed"), {failureLine(name, errno)});
        }
        doRefresh();
        reloadPasswordList();
        m_fileView->reloadData();
        return true;
    }
    default:
        return false;
    }
}

// True means that a pad has been put up and the current folder waits for a code. False means that
// no lock covers it.
bool FolderView::checkLock() {
    reloadPasswordList();
    if (!m_passwordList) return false;
    const QString form = FolderUtils::lockForm(m_currentPath);
    // Looks for the innermost lock at or above the current folder: in "/d/A/B/C", with locks on
    // "/d/A" and "/d/A/B", the code of "/d/A/B" is asked for.
    QString longest;
    for (const FolderLockEntry& e : *m_passwordList)
        if (library::isAtOrUnder(form, e.path) && e.path.size() > longest.size()) longest = e.path;
    if (longest.isEmpty()) return false;
    // The pad gets the stored lock form, not the path on disk. Type 3 needs it only to find the
    // entry again.
    presentPad(3, longest);
    return true;
}
