/*
 * Shows the folder tree below the documents folder as an indented table and hands the folder the
 * user taps to the delegate. Loading the view starts a worker that walks the disk and builds a
 * flat list of paths relative to the root, parents before their children; the main thread then
 * takes that list over and reloads the table. Each row's title, indentation and target folder are
 * derived from its path string alone. The items to move must be set before a tap has any effect,
 * and both choosing and cancelling end in the same dismissal.
 */
#include "FolderView/FolderSelect.h"

#include "FolderView/CellParts.h"
#include "FolderView/FolderUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Graphics.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSet>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

namespace {
// Deep enough for any real library; a loop of links cannot run away below it.
constexpr int kMaxDepth = 64;
// Compared with the last path component, so a folder of this name is left out at every depth
// together with all it contains.
const QString kInternalData = QStringLiteral(".__InternalData__");
} // namespace

// --- cell -------------------------------------------------------------------------------------------------------

FolderSelectCell::FolderSelectCell(const QString& reuseIdentifier, QWidget* parent)
    : TableViewCell(reuseIdentifier, parent) {
    textLabel()->hide();
    m_background = new QWidget(this);
    m_background->setAttribute(Qt::WA_StyledBackground);
    m_background->setStyleSheet(QStringLiteral("background: rgb(43,43,43);"));
    m_background->resize(10, 10);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setPixmap(platform::imageNamed(QStringLiteral("002_explorer_icon_folder.png")));
    m_icon->resize(10, 10);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setFont(
        platform::fontNamed(QStringLiteral("Helvetica-Light"), platform::Device::current().isPad() ? 19 : 16));
    m_title->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    // Clicks pass through the children to the cell, so a press on the icon or title counts as a
    // press on the row.
    for (QWidget* w :
         {static_cast<QWidget*>(m_background), static_cast<QWidget*>(m_icon), static_cast<QWidget*>(m_title)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Laying out again at once matters for reused cells, which would otherwise keep the indentation of
// the row they showed before.
void FolderSelectCell::setTitle(const QString& title, int depth) {
    m_title->setText(title);
    m_depth = depth;
    layoutSubviews();
}

void FolderSelectCell::layoutSubviews() {
    const int w = width();
    m_background->setGeometry(0, 1, w, 66);
    m_icon->setGeometry(m_depth * 22, 1, 44, 66);
    // QRect::right() is the last pixel inside the rectangle, hence the +1. At depth 2 the icon
    // starts at 44 and is 44 wide, right() gives 87 and the title starts at 88.
    const int x = m_icon->geometry().right() + 1;
    m_title->setGeometry(x, 1, std::max(0, w - x), 66);
}

// --- picker -----------------------------------------------------------------------------------------------------

FolderSelect::FolderSelect(const QString& nibName) : ViewController(nibName) {}

// The table was given this object as its data source and delegate, so both are cleared before the
// picker goes. Without a loaded view there is no table to detach.
FolderSelect::~FolderSelect() {
    if (m_table) {
        m_table->setDataSource(nullptr);
        m_table->setDelegate(nullptr);
    }
}

// Has to be called before a row is chosen: chooseRow() does nothing while either value is unset.
void FolderSelect::setMoveList(const QVariant& list, const QString& current) {
    m_moveList = list;
    m_current = current;
}

void FolderSelect::loadView() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("FolderSelect"));
    view->setAttribute(Qt::WA_StyledBackground);
    // The id selector limits the background to this view; a bare rule would also apply to the
    // child widgets.
    view->setStyleSheet(QStringLiteral("QWidget#FolderSelect { background: rgb(25,25,25); }"));
    m_topView = new QWidget(view);
    m_topView->setObjectName(QStringLiteral("topView"));
    m_topView->setAttribute(Qt::WA_StyledBackground);
    m_topView->setStyleSheet(QStringLiteral("background: rgb(44,44,46);"));
    m_titleLabel = new QLabel(m_topView);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 18));
    m_titleLabel->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_titleLabel->setText(platform::localized(QStringLiteral("Move")));
    m_backButton = new QPushButton(platform::localized(QStringLiteral("Cancel")), m_topView);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_backButton->setFocusPolicy(Qt::NoFocus);
    m_backButton->setStyleSheet(
        QStringLiteral("QPushButton { color: rgb(224,67,58); background: transparent; border: none; "
                       "font-size: 16px; }"));
    connect(m_backButton, &QPushButton::clicked, this, [this] { this->back(); });
    m_explain = new QLabel(view);
    m_explain->setObjectName(QStringLiteral("explainLabel"));
    m_explain->setWordWrap(true);
    m_explain->setAlignment(Qt::AlignCenter);
    m_explain->setFont(platform::fontNamed(QStringLiteral("Helvetica-Light"), 14));
    m_explain->setStyleSheet(QStringLiteral("color: rgb(200,200,205); background: transparent;"));
    m_table = new platform::TableView(view);
    m_table->setObjectName(QStringLiteral("folderTable"));
    m_table->setDataSource(this);
    m_table->setDelegate(this);
    // Shown while the tree is read, once the wait has lasted a moment (a small library does not flash it).
    m_activityIndicator = cellparts::makeActivityIndicator(view, QStringLiteral("pickerActivity"));
    m_activityDelay = new QTimer(this);
    m_activityDelay->setSingleShot(true);
    m_activityDelay->setInterval(150);
    // The walk may have ended by the time this fires, so the flag decides. The sign is raised
    // because it lies over the table, which covers the same area.
    connect(m_activityDelay, &QTimer::timeout, this, [this] {
        if (!m_listing) return;
        m_activityIndicator->show();
        m_activityIndicator->raise();
    });
    setView(view);
}

void FolderSelect::viewDidLoad() {
    m_explain->setText(platform::localized(QStringLiteral("SelectFolderToMove")));
    m_folderList.clear();
    // Every item of every folder is looked at: on a slow or network disk that takes seconds, so the tree is read on a
    // thread of its own while the picker shows with its busy sign and can be cancelled.
    m_listing = true;
    // The flag is set before the timer starts, since the timeout shows nothing unless a walk is
    // under way.
    m_activityDelay->start();
    // The worker only carries this guarded pointer along; it is tested and used in the block on
    // the main thread, where the picker lives. If the picker was closed meanwhile, the rows are
    // dropped.
    QPointer<FolderSelect> self(this);
    std::thread([self, root = FolderUtils::documentPath()] {
        // The user waits for this walk with nothing else to do: it keeps the window's level, unlike the listings
        // and thumbnails that run behind what is on screen.
        pthread_setname_np(pthread_self(), "ks-picker");
        QStringList rows = folderTree(root, root);
        platform::dispatchMain([self, rows = std::move(rows)] {
            if (!self) return;
            // Rows replace the list in one step on the main thread, so the table never reads a
            // list that is still growing.
            self->m_folderList = rows;
            self->m_listing = false;
            self->m_activityDelay->stop();
            self->m_activityIndicator->hide();
            self->m_table->reloadData();
        });
    }).detach();
    // Until the walk ends the list is empty, so the table starts with no rows.
    m_table->reloadData();
}

void FolderSelect::viewDidLayoutSubviews() {
    QWidget* v = view();
    if (!isBeingDismissed() && v->parentWidget()) UIDeviceHardware::statusbarLayout(v);
    // Where the view itself does not start below the status bar (the tablet's full-screen page), its own bar does:
    // "Cancel" and the title are never under the bar.
    int top = 0;
    // Only the part of the status bar that still overlaps the view is added. With a bar of 20, a
    // view at y 0 in its window gets top 20, and one at y 20 or lower gets 0.
    if (!isBeingDismissed() && v->window() != v) {
        const int at = v->mapTo(v->window(), QPoint(0, 0)).y();
        top = std::max(0, static_cast<int>(UIDeviceHardware::statusBarHeight()) - at);
    }
    const int w = v->width(), h = v->height();
    m_topView->setGeometry(0, top, w, 44);
    m_titleLabel->setGeometry(0, 0, w, 44);
    m_backButton->setGeometry(6, 0, 90, 44);
    m_explain->setGeometry(10, top + 44, w - 20, 40);
    // The 84 is the 44 of the top bar plus the 40 of the explanation. The height is clamped so
    // that a very low view does not yield a negative one.
    m_table->setGeometry(0, top + 84, w, std::max(0, h - top - 84));
    const QRect area = m_table->geometry();
    // Centres the 64 by 48 sign across the table, and vertically at half its height but at most
    // 120 below its top: a table 400 high puts the centre at 120, one 100 high at 50.
    m_activityIndicator->setGeometry(area.center().x() - 32, area.y() + std::min(area.height() / 2, 120) - 24, 64, 48);
    // Cells take their width from the viewport when they are made, so a new size needs a reload.
    m_table->reloadData();
}

int FolderSelect::supportedInterfaceOrientations() const {
    return GetSettingValue()->useLandscape ? platform::MaskLandscape : platform::MaskAll;
}

// Walks on the calling thread and appends to the rows already there. Each call starts with a fresh
// set of visited folders, so walking the same path twice lists it twice.
void FolderSelect::makeFolderList(const QString& path) {
    m_folderList += folderTree(path, FolderUtils::documentPath());
}

// Uses no member of the picker, which lets the worker run it even after the picker has been
// destroyed.
QStringList FolderSelect::folderTree(const QString& path, const QString& root) {
    QSet<QPair<quint64, quint64>> seen;
    QStringList out;
    makeFolderList(path, root, 0, seen, out);
    return out;
}

// Adds the folder's own row first and then recurses, so a parent comes directly before its
// subtree. Siblings keep the order in which the directory returns them.
void FolderSelect::makeFolderList(const QString& path, const QString& root, int depth,
                                  QSet<QPair<quint64, quint64>>& seen, QStringList& out) {
    if (path.section(QLatin1Char('/'), -1) == kInternalData) return;
    // With root "/docs", the root itself becomes "" and "/docs/A" becomes "/A", keeping its
    // leading separator. Testing for the root plus a separator stops "/docs2" from matching; a
    // path outside the root stays whole.
    QString relative = path;
    if (relative == root)
        relative.clear();
    else if (relative.startsWith(root + QLatin1Char('/')))
        relative = relative.mid(root.size());
    out << relative;
    // A folder reached twice (through a link to itself or to an ancestor) is listed but not walked again.
    struct stat st {};
    // stat() follows links, so the device and inode pair identifies the target and a link shares
    // the identity of the folder it points to.
    if (::stat(platform::fileNameBytes(path).constData(), &st) != 0) return;
    const QPair<quint64, quint64> id(st.st_dev, st.st_ino);
    // This comes after the row was added, so a folder at depth 64 is still listed but its contents
    // are not read.
    if (seen.contains(id) || depth >= kMaxDepth) return;
    seen.insert(id);
    // Names are collected and the directory closed before any recursion, so a deep tree holds one
    // directory open at a time, not one per level.
    QStringList names;
    if (DIR* dir = ::opendir(platform::fileNameBytes(path).constData())) {
        while (dirent* e = ::readdir(dir)) {
            const QByteArray n(e->d_name);
            if (n == "." || n == "..") continue;
            names << platform::fileNameText(n);
        }
        ::closedir(dir);
    }
    for (const QString& name : names) {
        const QString child = path + QLatin1Char('/') + name;
        struct stat ls {};
        // lstat() describes the entry itself, so links can be told apart and followed as well. An
        // entry that can't be examined, for instance because it has just been removed, is skipped.
        if (::lstat(platform::fileNameBytes(child).constData(), &ls) != 0) continue;
        if (S_ISDIR(ls.st_mode) || S_ISLNK(ls.st_mode)) makeFolderList(child, root, depth + 1, seen, out);
    }
}

int FolderSelect::numberOfRows(platform::TableView*, int) {
    return static_cast<int>(m_folderList.size());
}

// Reuses a cell where the table has one. The root's empty path is shown as "Documents", and one
// leading dot is taken off a name, so "/A/.B" appears as "B" at depth 2.
platform::TableViewCell* FolderSelect::cellForRow(platform::TableView* table, const platform::IndexPath& ip) {
    auto* cell = static_cast<FolderSelectCell*>(table->dequeueReusableCell(QStringLiteral("FolderSelect")));
    if (!cell) {
        cell = new FolderSelectCell(QStringLiteral("FolderSelect"));
        cell->setSelectionStyle(platform::CellSelectionStyle::None);
    }
    const QString text = m_folderList.value(ip.row);
    QString title = text.isEmpty() ? QStringLiteral("Documents") : text.section(QLatin1Char('/'), -1);
    if (title.startsWith(QLatin1Char('.'))) title = title.mid(1);
    // The leading separator counts as a component: "/A" is at depth 1, the root "" at 0.
    const int depth = text.isEmpty() ? 0 : static_cast<int>(text.split(QLatin1Char('/')).size()) - 1;
    // The size is set before the title, because setTitle() lays out the parts from the current
    // width. 67 is the 66 of the background plus the one pixel left free above it.
    cell->resize(table->viewport()->width(), 67);
    cell->setTitle(title, depth);
    return cell;
}

void FolderSelect::didSelectRow(platform::TableView*, const platform::IndexPath& ip) {
    chooseRow(ip.row);
}

// Tells the delegate before, during and after the action, in that order, and then closes the
// picker. An index outside the list is ignored, which covers a tap while the rows are not there
// yet.
void FolderSelect::chooseRow(int row) {
    if (!m_moveList || !m_current || row < 0 || row >= m_folderList.size()) return;
    if (m_delegate) m_delegate->folderSelectBeforeDoSomething();
    const QString text = m_folderList[row];
    // Rows carry their own leading separator, so plain joining is right: "/docs" and "/A" give
    // "/docs/A", and the root's empty row gives the documents folder itself.
    const QString folder = FolderUtils::documentPath() + text;
    if (m_delegate) m_delegate->folderSelectDoSomethingWithList(*m_moveList, folder);
    if (m_delegate) m_delegate->folderSelectAfterDoSomething();
    back();
}

// Reached from the cancel button and after a choice alike, so the notification says that the
// picker is closing, not whether anything was chosen.
void FolderSelect::back() {
    dismissViewController(true);
    platform::NotificationCenter::defaultCenter().post("NotiFtpDownloadDismissModal");
}
