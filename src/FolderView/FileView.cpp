/*
 * Shows one folder's entries in a table, as a list (mode 0) or a thumbnail grid (mode 1), and acts
 * as its own data source and delegate. The list belongs to the caller; the grid uses a filtered
 * copy. Building a grid row shows a cached, stored or placeholder picture and moves a window of
 * entries, which one worker thread fills with pictures before it posts changeNewThumbnail to the
 * view's thread. Separate locks guard the grid list, the cache, and the worker's window and
 * running flag. Touches go on to m_fileDelegate, which may be null.
 */
#include "FolderView/FileView.h"

#include "FolderView/FolderListJobs.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/ThreadPriority.h"
#include "platform/ui/Graphics.h"
#include "shell/ExtChecker.h"
#include "shell/FileInfo.h"
#include "shell/MainViewController.h"
#include "shell/UIDeviceHardware.h"

#include <QSet>
#include <QThread>
#include <cmath>

namespace {

// The two identifiers keep the reusable cells apart. cellForRow casts a dequeued cell by its
// identifier alone, without a check, so each must be used for one class only.
const QString kNormal = QStringLiteral("Normal");
const QString kThumbnail = QStringLiteral("Thumbnail");

bool isDirectoryEntry(const FolderListEntry& e) {
    return e.type == kFileTypeDirectory;
}

bool isPad() {
    return platform::Device::current().isPad();
}

// A bundle picture as one image for every item that shows it, so that the items can share its pixmap and its scaled
// form (main thread).
QImage placeholder(const QString& name) {
    static QHash<QString, QImage> images;
    auto it = images.find(name);
    if (it == images.end()) it = images.insert(name, platform::imageNamed(name).toImage());
    return *it;
}

} // namespace

// Hands out a reference, so the answer can be replaced from outside; refreshThumbnailList takes an
// empty function as "no player screen".
std::function<bool()>& FileView::playerScreenExists() {
    static std::function<bool()> answer = [] {
        shell::MainViewController* root = shell::MainViewController::mainController();
        return root && root->playerView();
    };
    return answer;
}

FileView::FileView(const QRect& frame, QObject* parentController, QWidget* parent)
    : TableView(parent), m_parentController(parentController) {
    setGeometry(frame);
    setDataSource(this);
    setDelegate(this);
    setObjectName(QStringLiteral("fileView"));
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    // A screenful of new rows (a folder opened, the grid shown) costs more than one turn should: they come in over a
    // few turns, and the window answers in between.
    setRowBudget(10);
}

FileView::~FileView() {
    // The worker must not outlive the view.
    thumbnailForceFinish();
    setDataSource(nullptr);
    setDelegate(nullptr);
}

// Keeps the pointer, not a copy, so the caller's list has to live as long as the view uses it. The
// grid list is only marked stale here; ensureGridList builds it when the grid is needed.
void FileView::setFilelist(FolderList* list) {
    m_data = list;
    m_gridStale = true;
}

void FileView::setFilelist(FolderList* list, const FolderList& grid) {
    m_data = list;
    replaceGridList(grid);
    m_gridStale = false;
}

void FileView::replaceGridList(const FolderList& grid) {
    FolderList old;
    {
        std::lock_guard lock(m_gridMutex);
        old = std::exchange(m_thumbnailListInfo, grid);
    }
    // The last references to a folder's entries may be here: they are freed away from the window.
    library::releaseInBackground(std::move(old));
}

void FileView::ensureGridList() {
    if (!m_gridStale) return;
    replaceGridList(m_data ? thumbs::gridList(*m_data) : FolderList());
    m_gridStale = false;
}

// Updates the grid list without testing each entry again. Entries in changed, matched by address,
// are tested with isGridEntry; the others stay in or out as before, and the order is m_data's. Say
// m_data is A, B, C, the grid held A and B, and changed holds B and C: if B no longer passes and C
// does, the result is A, C. An entry new to m_data must be in changed, or it stays out.
void FileView::updateGridList(const FolderList& changed) {
    if (m_gridStale || !m_data) return;
    QSet<const FolderListEntry*> was, retest;
    {
        std::lock_guard lock(m_gridMutex);
        was.reserve(m_thumbnailListInfo.size());
        for (const FolderListEntryRef& e : std::as_const(m_thumbnailListInfo))
            was.insert(e.get());
    }
    for (const FolderListEntryRef& e : changed)
        retest.insert(e.get());
    FolderList grid;
    grid.reserve(was.size() + changed.size());
    for (const FolderListEntryRef& e : std::as_const(*m_data))
        if (retest.contains(e.get()) ? thumbs::isGridEntry(*e) : was.contains(e.get())) grid << e;
    replaceGridList(grid);
}

FolderList FileView::gridList() const {
    std::lock_guard lock(m_gridMutex);
    return m_thumbnailListInfo;
}

void FileView::setThumbnailDirectory(const QString& relativeFolder) {
    // The worker reads the folder: it stops before the folder changes.
    thumbnailForceFinish();
    const bool sameFolder = relativeFolder == m_directory;
    m_directory = relativeFolder;
    // The marks live in the entries: the list is only read (a write access would copy a list still shared with the
    // listing that made it).
    if (m_data)
        for (const FolderListEntryRef& e : std::as_const(*m_data))
            e->select = false;
    if (m_mode == 1) ensureGridList();
    // A new listing of the same folder (a refresh, a change made here) keeps the pictures of the files that are
    // still the same: the grid shows them again without reading and scaling each one anew on the window's thread.
    const FolderList grid = gridList();
    // gridList() has released its lock by now, so the two locks are not held together. Pictures
    // are kept only for the same folder and a current grid list; a stale one still describes the
    // earlier listing, so the cache is emptied instead.
    std::lock_guard lock(m_cacheMutex);
    if (sameFolder && !m_gridStale)
        m_stroge = thumbs::keepThumbnails(m_stroge, grid,
                                          [this](const QString& name) { return thumbs::sourceIdentity(fullPathOf(name)); });
    else
        m_stroge.clear();
}

void FileView::setMode(int mode) {
    if (mode == m_mode) return;
    m_mode = mode;
    // The grid list is kept with the list (built by the worker that listed or sorted it): nothing to walk here.
    if (mode == 1) ensureGridList();
    reloadData();
}

void FileView::setIsEditMode(bool on) {
    m_isEditMode = on;
    if (m_data)
        for (const FolderListEntryRef& e : std::as_const(*m_data))
            e->select = false;
}

// Marks the back entry too; getSelectedList leaves it out again.
void FileView::selectAll() {
    if (m_data)
        for (const FolderListEntryRef& e : std::as_const(*m_data))
            e->select = true;
    reloadData();
}

// Adds marks to regular files only; a folder marked earlier stays marked.
void FileView::selectAllFile() {
    if (m_data)
        for (const FolderListEntryRef& e : std::as_const(*m_data))
            if (e->type == kFileTypeRegular) e->select = true;
    reloadData();
}

void FileView::unselectAll() {
    if (m_data)
        for (const FolderListEntryRef& e : std::as_const(*m_data))
            e->select = false;
    reloadData();
}

// select is optional, and an unset mark counts as not selected. The result holds references to the
// same entries, in list order, not copies of them.
FolderList FileView::getSelectedList() const {
    FolderList out;
    if (m_data)
        for (const FolderListEntryRef& e : std::as_const(*m_data))
            if (e->type != kBackButtonType && e->select.value_or(false)) out << e;
    return out;
}

// --- thumbnail worker -------------------------------------------------------------------------------------------

thumbs::Window FileView::thumbnailWindow() const {
    std::lock_guard lock(m_stateMutex);
    return {m_updateMinRange, m_updateMaxRange};
}

bool FileView::isWorkerRunning() const {
    std::lock_guard lock(m_stateMutex);
    return m_running;
}

QStringList FileView::cachedNames() const {
    std::lock_guard lock(m_cacheMutex);
    QStringList out;
    for (const thumbs::CacheEntry& e : m_stroge)
        out << e.name;
    return out;
}

// Moves the worker's window to suit firstIndex and starts a worker if none runs. A running one
// compares the window after each picture it tries and goes over by itself. While
// thumbnailForceFinish is stopping the worker, nothing is started.
void FileView::refreshThumbnailList(int firstIndex) {
    if (m_isForceFinish) return;
    m_noPlayerScreen = !(playerScreenExists() && playerScreenExists()());
    const int n = thumbs::thumbnailCount();
    int count;
    {
        std::lock_guard lock(m_gridMutex);
        count = static_cast<int>(m_thumbnailListInfo.size());
    }
    const thumbs::Window w = thumbs::thumbnailWindow(firstIndex, n, count);
    std::lock_guard lock(m_stateMutex);
    m_updateMinRange = w.min;
    m_updateMaxRange = w.max;
    if (m_running) return;
    // A worker that has finished its last pass may still need joining.
    if (m_updateThread.joinable()) m_updateThread.join();
    // Set under the lock before the thread exists, so that the next call cannot start a second
    // worker. The join above does not block on this lock either: the old worker cleared m_running
    // under it as its last step.
    m_running = true;
    m_updateThread = std::thread([this] { updateThumbnailThread(); });
}

QString FileView::fullPathOf(const QString& name) const {
    return FolderUtils::documentPath() + m_directory + QLatin1Char('/') + name;
}

// Walks the window from wmin up to, but not including, wmax. A media file not yet cached gets its
// stored thumbnail if that still fits, or else a new frame. If the window moves meanwhile, the
// walk starts over there: when 0 to 12 becomes 20 to 32 during entry 3, picture 3 is still cached
// and entry 20 comes next.
void FileView::updateThumbnailThread() {
    // Decoding pictures must never keep the window waiting for a core; the decoder's own threads inherit this.
    platform::runInBackground("ks-thumbs");
    int wmin, wmax;
    {
        std::lock_guard lock(m_stateMutex);
        wmin = m_updateMinRange;
        wmax = m_updateMaxRange;
    }
    // What a pass over the window needs from the state the window's thread shares: the window's entries of the grid
    // list and the names in the memory cache, each taken under its lock once. Over the entries the worker then takes
    // none of those locks: it runs below the window's thread, and a lock it held while it waited for a core would
    // keep the window waiting as long.
    FolderList entries;
    QSet<QString> cached;
    const auto takePass = [&] {
        entries.clear();
        {
            std::lock_guard lock(m_gridMutex);
            // at(): a read that never detaches the list, which would copy the whole folder while the main thread
            // holds a copy of it.
            for (int k = std::max(0, wmin); k < wmax && k < m_thumbnailListInfo.size(); ++k)
                entries << m_thumbnailListInfo.at(k);
        }
        cached.clear();
        std::lock_guard lock(m_cacheMutex);
        // Cache entries without a picture are not counted, so the worker tries those files again.
        for (const thumbs::CacheEntry& e : std::as_const(m_stroge))
            if (!e.thumb.isNull()) cached.insert(e.name);
    };
    for (;;) {
        takePass();
        int i = wmin;
        while (i < wmax) {
            if (m_isForceFinish) break;
            // With wmin = 12, entry 15 is at place 3. Past the end of the grid list the result is
            // null, which ends the walk below.
            const FolderListEntryRef entry = i - wmin < entries.size() ? entries.at(i - wmin) : nullptr;
            if (!entry || entry->name.isEmpty() || entry->type.isEmpty()) break;
            const QString name = entry->name;
            if (isDirectoryEntry(*entry) || !ExtChecker::isMedia(name) || cached.contains(name)) {
                ++i;
                continue;
            }
            if (m_isForceFinish) break;
            const QString full = fullPathOf(name);
            const bool music = ExtChecker::isMusic(name) > 0;
            bool trusted = music;
            if (!music) {
                const QByteArray key = platform::fileNameBytes(name);
                if (FileInfo* info = CreateFileInfoWithLock(key.constData(), 0)) {
                    // A stored video thumbnail is used only if its time is less than 10 away from
                    // the play position: 100 and 105 keep it, 100 and 125 call for a new frame.
                    // Without a FileInfo it is not used either. Music does not depend on a
                    // position.
                    trusted = std::fabs(info->thumbnailTime - info->playPosition) < 10.0f;
                    ReleaseFileInfoWithUnlock();
                }
            }
            QImage image;
            QString source;
            if (trusted) image = thumbs::readThumbnail(full, &source);
            // While a player screen exists no frame is taken. The file then stays out of the
            // cache, so a later pass tries it again.
            if (image.isNull() && m_noPlayerScreen) {
                // The file as it was before its frame was taken: a change meanwhile makes the picture stale.
                source = thumbs::sourceIdentity(full);
                image = requestThumbnailFromCodec(name, full);
                if (!image.isNull()) writeThumbnail(image, full);
            }
            // In the pixmap's own format already, so showing it costs the main thread no conversion.
            if (!image.isNull()) {
                addThumbnail(image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                           : QImage::Format_RGB32),
                             name, i, source);
                cached.insert(name);
            }
            bool moved = false;
            {
                std::lock_guard lock(m_stateMutex);
                if (m_updateMinRange != wmin || m_updateMaxRange != wmax) {
                    wmin = m_updateMinRange;
                    wmax = m_updateMaxRange;
                    moved = true;
                }
            }
            if (moved) {
                takePass();
                i = wmin;
                continue;
            }
            ++i;
        }
        // The last look at the window and the clearing of m_running happen under one lock, the one
        // refreshThumbnailList uses. If it were released between them, a window set in that gap
        // would find m_running still true, start no worker and wait unfilled until the next call.
        std::lock_guard lock(m_stateMutex);
        if (m_isForceFinish) {
            m_running = false;
            return;
        }
        if (m_updateMinRange == wmin && m_updateMaxRange == wmax) {
            // Queued, so that the rows are changed on the view's thread. New pictures therefore
            // appear together when the window is done, not one by one; a forced finish posts
            // nothing.
            QMetaObject::invokeMethod(
                this, [this] { changeNewThumbnail(); }, Qt::QueuedConnection);
            m_running = false;
            return;
        }
        wmin = m_updateMinRange;
        wmax = m_updateMaxRange;
    }
}

// Runs on the worker and returns a null image without a delegate, for a negative thumbnail time,
// or when the delegate has no frame. Without a FileInfo both times stay 0, so the frame is asked
// for at 0.
QImage FileView::requestThumbnailFromCodec(const QString& name, const QString& full) {
    FileViewDelegate* delegate = m_fileDelegate;
    if (!delegate) return QImage();
    float position = 0, thumbTime = 0;
    {
        const QByteArray key = platform::fileNameBytes(name);
        if (FileInfo* info = CreateFileInfoWithLock(key.constData(), 0)) {
            position = info->playPosition;
            thumbTime = info->thumbnailTime;
            ReleaseFileInfoWithUnlock();
        }
    }
    if (thumbTime < 0) return QImage();
    const bool retina = UIDeviceHardware::hasRetinaDisplay();
    if (ExtChecker::isMusic(name)) {
        if (m_isForceFinish) return QImage();
        QImage frame;
        {
            // thumbnailForceFinish takes the same mutex to wait until this call is over. The flag
            // is tested again because it may have been set while this thread waited for the lock.
            std::lock_guard lock(m_mutex_id);
            if (m_isForceFinish) return QImage();
            frame = delegate->getThumbnailFromCodec(name, 0);
        }
        if (frame.isNull()) return QImage();
        const QSize s = thumbs::musicThumbnailSize(frame.width(), frame.height(), isPad(), retina);
        return s == frame.size() ? frame : FolderUtils::resizeImage(frame, s.width(), s.height());
    }
    QImage frame = delegate->getThumbnailFromCodec(name, static_cast<int>(position));
    if (frame.isNull()) return QImage();
    const QSize s = thumbs::videoThumbnailSize(frame.width(), frame.height(), retina);
    return s == frame.size() ? frame : FolderUtils::resizeImage(frame, s.width(), s.height());
}

void FileView::writeThumbnail(const QImage& image, const QString& fullPath) {
    thumbs::writeThumbnail(image, fullPath);
}

void FileView::addThumbnail(const QImage& image, const QString& name, int index, const QString& source) {
    std::lock_guard lock(m_cacheMutex);
    thumbs::addThumbnail(m_stroge, {image, name, index, source}, 2 * thumbs::thumbnailCount());
}

// The picture is copied out under the lock, because the entry found belongs to the cache, which
// the other thread may change afterwards. True says that an entry exists, not that its picture is
// non-null.
bool FileView::searchThumbnail(const QString& name, QImage* out) const {
    std::lock_guard lock(m_cacheMutex);
    const thumbs::CacheEntry* e = thumbs::searchThumbnail(m_stroge, name);
    if (e && out) *out = e->thumb;
    return e != nullptr;
}

// Stops the worker and returns when it has ended; called from the worker itself it would wait
// forever. The flag comes first, so that the walk ends at its next test. Then the delegate is told
// twice: with 1 at once, while a frame may still be in the making, and with 0 once m_mutex_id is
// free.
void FileView::thumbnailForceFinish() {
    m_isForceFinish = true;
    if (m_fileDelegate) m_fileDelegate->forceFinishGetThumb(1);
    {
        std::lock_guard lock(m_mutex_id);
        if (m_fileDelegate) m_fileDelegate->forceFinishGetThumb(0);
    }
    for (;;) {
        {
            // The lock is released before each sleep, since the worker needs it to clear
            // m_running.
            std::lock_guard lock(m_stateMutex);
            if (!m_running) break;
        }
        QThread::msleep(10);
    }
    if (m_updateThread.joinable()) m_updateThread.join();
    m_isForceFinish = false;
}

QImage FileView::getThumbnail(const QString& name, int index) {
    if (!ExtChecker::isMedia(name))
        return placeholder(QStringLiteral("002_explorer_list_thumb_bigicon_folder_ipad.png"));
    QImage image;
    if (searchThumbnail(name, &image)) return image;
    QString source;
    image = thumbs::readThumbnail(fullPathOf(name), &source);
    const bool music = ExtChecker::isMusic(name) > 0;
    if (!image.isNull()) {
        // A stored video picture is shown but not cached: the worker skips cached names, and it
        // has yet to check whether this picture still fits the play position.
        if (music) addThumbnail(image, name, index, source);
        return image;
    }
    const QString kind = music ? QStringLiteral("music") : QStringLiteral("video");
    return placeholder(QStringLiteral("002_explorer_list_thumb_bigicon_") + kind +
                       (isPad() ? QStringLiteral("_ipad.png") : QStringLiteral("_iphone.png")));
}

// Rows out of view need no update here: getThumbnail finds the cached picture when they are built.
// A name that is not in the cache keeps the picture it shows.
void FileView::changeNewThumbnail() {
    for (platform::TableViewCell* cell : visibleCells()) {
        auto* row = qobject_cast<ThumbnailRow*>(cell);
        if (!row || row->innerCount() < 1) continue;
        for (int k = 0; k < row->innerCount() && k < 3; ++k) {
            QImage image;
            if (searchThumbnail(row->getNameAtIndex(k), &image)) row->setThumbnail(image, k);
        }
    }
}

// --- table ------------------------------------------------------------------------------------------------------

int FileView::numberOfRows(platform::TableView*, int) {
    if (m_mode == 0) return m_data ? static_cast<int>(m_data->size()) : 0;
    ensureGridList();
    if (isPad()) {
        // m_cellForRow is decided here and used by cellForRow, so the row count has to be asked
        // for first. A width of 768 gives 768 / 306, about 2.5, so 2 to a row; 1024 gives 3.
        m_cellForRow = std::clamp(static_cast<int>(UIDeviceHardware::currentScreenWidth() / 306.0f), 1, 3);
    } else {
        m_cellForRow = UIDeviceHardware::currentScreenWidth() > UIDeviceHardware::currentScreenHeight() ? 3 : 2;
    }
    const int count = static_cast<int>(gridList().size());
    // Rounds up: 20 entries at 3 to a row make 6 full rows and one of 2.
    return count / m_cellForRow + (count % m_cellForRow ? 1 : 0);
}

double FileView::heightForRow(platform::TableView*, const platform::IndexPath&) {
    // cellForRow resizes its list cells to the same 67; change the two together.
    if (m_mode == 0) return 67;
    if (isPad()) return 218;
    return ThumbnailCell::iPhoneCellHeight() + ThumbnailCell::iPhoneCellHeightMargine(static_cast<float>(width()));
}

platform::TableViewCell* FileView::cellForRow(platform::TableView*, const platform::IndexPath& ip) {
    if (m_mode == 0) {
        auto* cell = static_cast<NormalCell*>(dequeueReusableCell(kNormal));
        if (!cell) {
            cell = new NormalCell(kNormal);
            cell->setSelectionStyle(platform::CellSelectionStyle::None);
            cell->setDelegate(this);
            cell->setDeleteHandler([this](NormalCell* c) { swipeDelete(c); });
        }
        if (!m_data || ip.row >= m_data->size()) return cell;
        // at(): a read, which never copies a list still shared with the listing that made it.
        const FolderListEntry& e = *m_data->at(ip.row);
        cell->resize(viewport()->width(), 67);
        cell->setName(e.name);
        cell->setType(e.type);
        cell->setIndex(ip.row);
        cell->setHiddenRename(!m_enableFileRename);
        cell->setHiddenLock(!m_enableFolderLock);
        cell->setEnableRename(true);
        const bool folder = isDirectoryEntry(e);
        const bool back = e.type == kBackButtonType;
        if (!folder && !back) {
            if (ExtChecker::isMedia(e.name)) {
                int d = 0, p = 0, w = 0, h = 0;
                bool saw = m_fileDelegate && m_fileDelegate->getMediaInfoFromName(e.name, &d, &p, &w, &h);
                cell->setResolution(w, h);
                const bool wide = isPad() || !(m_orientatoin == 1 || m_orientatoin == 2);
                cell->setDuration(d, p, saw, wide);
            }
            cell->setFileSize(e.size);
        }
        if (folder) {
            if (m_displayFolderDate) {
                int dirs = 0, files = 0;
                QDateTime date;
                if (m_fileDelegate) date = m_fileDelegate->getFolderInfoFromName(e.name, &dirs, &files);
                cell->setCountSubDirectory(dirs, files, date);
            }
            if (m_fileDelegate)
                if (std::optional<bool> lock = m_fileDelegate->isLocking(e.name)) cell->setIsLock(*lock);
        }
        if (m_isEditMode) {
            cell->setHiddenCheck(folder && !m_enableFolderSelect);
            cell->setCheckEnable(true);
            cell->setIsCheck(e.select.value_or(false));
        } else {
            cell->setCheckEnable(false);
        }
        // Must come after setEnableRename(true) above, which it overrides for this one folder.
        if (m_directory == QLatin1String("/Inbox")) cell->setEnableRename(false);
        // Without a delegate, or without an answer from it, swiping to delete is allowed.
        std::optional<bool> swipe = m_fileDelegate ? m_fileDelegate->isEnableListSwipe() : std::nullopt;
        cell->setSwipeDeleteEnabled(swipe.value_or(true));
        return cell;
    }

    auto* row = static_cast<ThumbnailRow*>(dequeueReusableCell(kThumbnail));
    if (!row) {
        row = new ThumbnailRow(kThumbnail);
        row->setDelegate(this);
        row->setSelectionStyle(platform::CellSelectionStyle::None);
    }
    row->resize(viewport()->width(), static_cast<int>(heightForRow(this, ip)));
    row->setCheckEnable(m_isEditMode);
    row->setEnableCell(m_cellForRow);
    const FolderList grid = gridList();
    int filled = 0;
    for (int k = 0; k < m_cellForRow; ++k) {
        // With three to a row, the second cell of row 2 shows entry 2 * 3 + 1 = 7. Places past the
        // end of the list are neither filled nor counted.
        const int g = ip.row * m_cellForRow + k;
        if (g < grid.size()) {
            const FolderListEntry& e = *grid[g];
            const bool back = e.type == kBackButtonType;
            row->setBackButton(back, e.name, k);
            if (isDirectoryEntry(e)) {
                row->setIsFolder(true, e.name,
                                 placeholder(isPad()
                                                 ? QStringLiteral("002_explorer_edit_thumb_icon_folder_ipad.png")
                                                 : QStringLiteral("002_explorer_edit_thumb_icon_folder_iphone.png")),
                                 k);
                int dirs = 0, files = 0;
                QDateTime date;
                if (m_fileDelegate) date = m_fileDelegate->getFolderInfoFromName(e.name, &dirs, &files);
                row->setCountSubDirectory(dirs, files, date, k);
                if (m_fileDelegate)
                    if (std::optional<bool> lock = m_fileDelegate->isLocking(e.name)) row->setIsLock(*lock, k);
            } else {
                row->setIsFolder(false, e.name, getThumbnail(e.name, g), k);
                row->setFileSize(e.size, k);
                if (ExtChecker::isMedia(e.name)) {
                    int d = 0, p = 0, w = 0, h = 0;
                    bool saw = m_fileDelegate && m_fileDelegate->getMediaInfoFromName(e.name, &d, &p, &w, &h);
                    row->setResolution(w, h, k);
                    row->setDuration(d, p, saw, k);
                }
            }
            if (m_isEditMode) row->setIsCheck(e.select.value_or(false), k);
            ++filled;
        }
        row->setInnerCount(filled);
        refreshThumbnailList(ip.row * m_cellForRow);
    }
    return row;
}

void FileView::didSelectRow(platform::TableView*, const platform::IndexPath& ip) {
    deselectRow(ip);
    if (m_mode != 0 || !m_data || ip.row >= m_data->size()) return;
    // A reference of its own keeps the entry alive through the delegate's calls, even if the list
    // is changed during them.
    FolderListEntryRef e = m_data->at(ip.row);
    if (ip.row == 0 && e->type == kBackButtonType) {
        if (m_fileDelegate) m_fileDelegate->requestBack();
        return;
    }
    if (m_isEditMode && (m_enableFolderSelect || !isDirectoryEntry(*e))) {
        // With a cell at hand, its check and the entry's mark change together; without one only
        // the mark does, and the check follows when the row is next built.
        if (auto* cell = qobject_cast<NormalCell*>(cellForRow(ip))) {
            cell->setIsCheck(!cell->isCheck());
            e->select = cell->isCheck();
        } else {
            e->select = !e->select.value_or(false);
        }
    }
    // Called in edit mode too, after the mark has changed, so that getSelectedList already gives
    // the new state.
    if (m_fileDelegate) m_fileDelegate->fileViewDidSelectWithName(this, e->name, static_cast<quint64>(e->size));
}

// Gives the first match by name, or null. Grid and list share their entries, so a mark set on the
// result counts for getSelectedList as well.
FolderListEntryRef FileView::entryNamed(const QString& name) const {
    for (const FolderListEntryRef& e : gridList())
        if (e->name == name) return e;
    return nullptr;
}

void FileView::thumbnailRowDidSelectWidthCell(ThumbnailRow*, ThumbnailCell* cell) {
    if (m_mode != 1) return;
    if (cell->getIsBackButton()) {
        if (m_fileDelegate) m_fileDelegate->requestBack();
        return;
    }
    if (m_isEditMode) {
        if (FolderListEntryRef e = entryNamed(cell->getName())) {
            cell->setIsCheck(!cell->isCheck());
            e->select = cell->isCheck();
        }
    }
    // Touches in the grid report a size of 0, unlike those in the list, which pass the entry's
    // own.
    if (m_fileDelegate) m_fileDelegate->fileViewDidSelectWithName(this, cell->getName(), 0);
}

void FileView::swipeDelete(NormalCell* cell) {
    if (m_fileDelegate) m_fileDelegate->fileViewDidDeleteWithName(this, cell->getName());
}

void FileView::doRename(NormalCell* cell) {
    if (m_fileDelegate) m_fileDelegate->fileRename(cell->getName());
}
void FileView::doLock(NormalCell* cell) {
    if (m_fileDelegate) m_fileDelegate->folderLock(cell->getName());
}
void FileView::doUnlock(NormalCell* cell) {
    if (m_fileDelegate) m_fileDelegate->folderUnlock(cell->getName());
}
void FileView::doRenameThumbnail(ThumbnailCell* cell) {
    if (m_fileDelegate) m_fileDelegate->fileRename(cell->getName());
}
void FileView::doUnlockThumbnail(ThumbnailCell* cell) {
    if (m_fileDelegate) m_fileDelegate->folderUnlock(cell->getName());
}
void FileView::doLockThumbnail(ThumbnailCell* cell) {
    if (m_fileDelegate) m_fileDelegate->folderLock(cell->getName());
}
