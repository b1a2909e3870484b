/*
 * Shows the tracks of a folder as rows and fills in their cover art without blocking the window.
 * Building a row takes whatever picture the cache holds, or the placeholder, and then moves a
 * window of wanted rows around that row. A single worker thread reads the JPEGs of that window
 * into the cache and posts a call to the main thread, which puts the new pictures into the visible
 * cells. Window bounds, stop mark, running mark and list generation are atomics shared by both
 * threads; the cache has its own mutex. A worker is joined before another starts, before the list
 * changes and before the object goes away.
 */
#include "player/MusicTableView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadPriority.h"
#include "platform/ui/Graphics.h"
#include "player/PlayerHost.h"
#include "shell/ExtChecker.h"
#include "shell/FileInfo.h"

#include <QPainter>
#include <QPointer>
#include <algorithm>

namespace {

const char* const kPlaceholder = "005_musicplayer_thumbnail.png";
const char* const kReuseIdentifier = "MusicCell";

QImage placeholderImage() {
    return platform::imageNamed(QLatin1String(kPlaceholder)).toImage();
}

// Fills the square with the picture, cropping what is outside it.
QPixmap filled(const QImage& image, const QSize& size) {
    // A null image gives a null pixmap, which leaves the label empty. Otherwise the shorter side
    // is fitted and the excess of the longer one is cut evenly: 100x50 into 36x36 scales to 72x36,
    // and the crop starts at x = 18.
    if (image.isNull() || size.isEmpty()) return {};
    const QImage scaled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return QPixmap::fromImage(scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2,
                                          size.width(), size.height()));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// One row

MusicTableCell::MusicTableCell(const QString& reuseIdentifier, QWidget* parent)
    : platform::TableViewCell(reuseIdentifier, parent) {
    textLabel()->hide();
    setStyleSheet(QStringLiteral("background: transparent;"));
    // Sibling widgets stack in the order they are created, so the case picture has to come before
    // the album picture that lies over it.
    m_CDImage = new QLabel(this);
    m_CDImage->setObjectName(QStringLiteral("CDImage"));
    m_CDImage->setScaledContents(true);
    m_CDImage->setPixmap(platform::imageNamed(QStringLiteral("005_musicplayer_cdcase_mini.png")));
    m_albumImage = new QLabel(this);
    m_albumImage->setObjectName(QStringLiteral("albumImage"));
    m_playingTag = new QLabel(this);
    m_playingTag->setObjectName(QStringLiteral("playingTag"));
    m_playingTag->setScaledContents(true);
    m_playingTag->setPixmap(platform::imageNamed(QStringLiteral("005_musicplayer_list_nowplay.png")));
    m_playingTag->hide();
    m_songName = new QLabel(this);
    m_songName->setObjectName(QStringLiteral("songName"));
    QFont bold = m_songName->font();
    bold.setPixelSize(14);
    bold.setBold(true);
    m_songName->setFont(bold);
    m_songName->setStyleSheet(QStringLiteral("color: white;"));
    QFont small = m_songName->font();
    small.setBold(false);
    small.setPixelSize(12);
    m_singerName = new QLabel(this);
    m_singerName->setObjectName(QStringLiteral("singerName"));
    m_singerName->setFont(small);
    m_singerName->setStyleSheet(QStringLiteral("color: rgb(187,187,187);"));
    m_durationTime = new QLabel(this);
    m_durationTime->setObjectName(QStringLiteral("durationTime"));
    m_durationTime->setFont(small);
    m_durationTime->setStyleSheet(QStringLiteral("color: rgb(187,187,187);"));
    m_section = new QLabel(this);
    m_section->setObjectName(QStringLiteral("section"));
    m_section->setScaledContents(true);
    m_section->setPixmap(platform::imageNamed(QStringLiteral("005_musicplayer_list_portrait_sectline_ipad.png")));
    setSelectionStyle(platform::CellSelectionStyle::None);
}

void MusicTableCell::layoutSubviews() {
    const int w = width();
    m_CDImage->setGeometry(6, 5, 42, 38);
    m_albumImage->setGeometry(10, 6, 36, 36);
    m_playingTag->setGeometry(52, 5, 16, 22);
    // The text moves right to make room for the mark: it starts at 56 normally and at 70 on the
    // playing row. The 40 pixels kept free on the right hold the duration, so a 320 wide row gives
    // the name 224 or 210 pixels.
    const int nameX = 52 + (m_isPlaying ? 14 : 0) + 4;
    m_songName->setGeometry(nameX, 5, std::max(0, w - nameX - 40), 22);
    m_singerName->setGeometry(nameX, 27, std::max(0, w - nameX - 40), 15);
    m_durationTime->setGeometry(std::max(0, w - 36), 0, 36, 52);
    m_section->setGeometry(0, 51, w, 1);
}

void MusicTableCell::setSongName(const QString& name) {
    m_songName->setText(name);
}

void MusicTableCell::setSingerName(const QString& text) {
    m_singerName->setText(text);
}

// The uncropped picture is kept beside the 36x36 pixmap, so albumImage() returns exactly what was
// passed in.
void MusicTableCell::setAlbumImage(const QImage& image) {
    m_image = image;
    m_albumImage->setPixmap(filled(image, QSize(36, 36)));
}

void MusicTableCell::setDurationTime(int seconds) {
    m_durationTime->setText(ExtChecker::secToNString(seconds, false));
}

// The flag must be set before the layout runs, because the left edge of both text labels depends
// on it. Cells are reused, so this is called with false as well, to take the mark off again.
void MusicTableCell::setIsPlaying(bool playing) {
    m_isPlaying = playing;
    m_playingTag->setVisible(playing);
    layoutSubviews();
}

// ---------------------------------------------------------------------------------------------------------------
// The list

MusicTableView::MusicTableView(QWidget* parent) : platform::TableView(parent) {
    m_names = std::make_shared<const QStringList>();
    setRowHeight(52);
    setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget"
                                 " { background: rgb(24,25,29); border: none; }"));
}

// The worker uses this object's members, and destroying a std::thread that is still joinable ends
// the program, so the join has to finish before any member goes.
MusicTableView::~MusicTableView() {
    m_stop = true;
    if (m_updateThread.joinable()) m_updateThread.join();
}

// One hook is shared by all lists. The worker reads it without a lock, so set it while no worker
// is running.
std::function<void()>& MusicTableView::artLoadHook() {
    static std::function<void()> hook;
    return hook;
}

// The directory follows "/cache" directly and so brings its own leading slash: "/Rock" and "a.mp3"
// end in "/cache/Rock/a.mp3.jpg". The track's extension stays in the name, which keeps a.mp3 and
// a.flac apart.
QString MusicTableView::thumbnailFile(const QString& directory, const QString& name) {
    return QString::fromStdString(platform::internalDataPath()) + QStringLiteral("/cache") + directory +
           QLatin1Char('/') + name + QStringLiteral(".jpg");
}

void MusicTableView::setFolderList(const QVariantList& list, const QString& path) {
    setDataSource(this);
    setDelegate(this);
    m_directory = ExtChecker::insideDocuments(path);
    // The worker of the old list ends first (after at most the picture it is reading), so no art of the old list
    // reaches the new cache under a name the new list shares.
    ++m_generation;
    // The mark stays set after the join; refreshThumbnailList clears it when it starts the next
    // worker.
    m_stop = true;
    if (m_updateThread.joinable()) m_updateThread.join();
    m_running = false;
    {
        // The lock covers only the clearing. Cells built after the reload look up their art under
        // this same mutex, which is not recursive.
        std::lock_guard<std::mutex> guard(m_cacheLock);
        m_storage.clear();
    }
    QStringList names;
    // An entry without a name still adds an empty string, so row numbers stay equal to play list
    // indexes, which didSelectRow relies on.
    for (const QVariant& entry : list)
        names << entry.toMap().value(QStringLiteral("name")).toString();
    // The list is replaced as a whole and never edited in place, so a reader holding the earlier
    // pointer keeps a consistent list.
    m_names = std::make_shared<const QStringList>(std::move(names));
    reloadData();
}

void MusicTableView::setCurrentPlayingItem(const QString& name) {
    const qsizetype i = m_names->indexOf(name);
    // An unknown name gives the row count, one past the last row, so no cell matches it and no
    // mark is shown.
    m_currentPlayingItemIndex = i >= 0 ? static_cast<int>(i) : static_cast<int>(m_names->size());
    reloadData();
}

int MusicTableView::numberOfRows(platform::TableView*, int) {
    return static_cast<int>(m_names->size());
}

platform::TableViewCell* MusicTableView::cellForRow(platform::TableView* table, const platform::IndexPath& path) {
    auto* cell = qobject_cast<MusicTableCell*>(table->dequeueReusableCell(QLatin1String(kReuseIdentifier)));
    if (!cell) cell = new MusicTableCell(QLatin1String(kReuseIdentifier));
    const QString name = path.row < m_names->size() ? m_names->at(path.row) : QString();
    cell->setIsPlaying(path.row == m_currentPlayingItemIndex);
    cell->setSongName(name);
    cell->setAlbumImage(getThumbnail(name));
    // Each row built recentres the window on itself, so the art being loaded follows the
    // scrolling. A picture not cached yet arrives later through changeNewThumbnail.
    refreshThumbnailList(path.row);
    QString artist;
    int seconds = 0;
    // Only a non-null result is released, and the values are copied out first because the info is
    // not to be used after that. Without info the row shows "Unknown" and a duration of zero.
    if (FileInfo* info = CreateFileInfoWithLock(name.toUtf8().constData(), 0)) {
        artist = QString::fromStdString(FileInfoText(info->artist));
        seconds = static_cast<int>(info->duration);
        ReleaseFileInfoWithUnlock();
    }
    cell->setSingerName(artist.isEmpty() ? platform::localized(QStringLiteral("Unknown")) : artist);
    cell->setDurationTime(seconds);
    return cell;
}

void MusicTableView::didSelectRow(platform::TableView*, const platform::IndexPath& path) {
    if (PlayerHost* host = PlayerHost::mainPlayerView()) host->playFile(path.row);
}

// --- art ---

QImage MusicTableView::cachedThumbnail(const QString& name) {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    for (const CacheEntry& e : m_storage)
        if (e.name == name) return e.thumb;
    return {};
}

QImage MusicTableView::getThumbnail(const QString& name) {
    const QImage image = cachedThumbnail(name);
    return image.isNull() ? placeholderImage() : image;
}

int MusicTableView::cacheCount() {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return static_cast<int>(m_storage.size());
}

QVector<int> MusicTableView::cachedIndices() {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    QVector<int> out;
    for (const CacheEntry& e : m_storage)
        out << e.index;
    return out;
}

// Entries stay sorted by row and unique by name; when two rows share a name, the one cached first
// serves both.
void MusicTableView::addThumbnail(const QImage& image, const QString& name, int index) {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    for (const CacheEntry& e : m_storage)
        if (e.name == name) return;
    auto at = std::lower_bound(m_storage.begin(), m_storage.end(), index,
                               [](const CacheEntry& e, int i) { return e.index < i; });
    m_storage.insert(at, CacheEntry{image, name, index});
    // Over the cap: drop from the end farther from the newest picture.
    while (m_storage.size() > kCacheSize) {
        // With rows 10 to 49 cached, adding 50 drops row 10, and adding 9 drops row 49. The newest
        // picture therefore survives in either scrolling direction; on a tie the front goes.
        if (std::abs(m_storage.front().index - index) >= std::abs(m_storage.back().index - index))
            m_storage.removeFirst();
        else
            m_storage.removeLast();
    }
}

QImage MusicTableView::getThumbnailFromFileCache(const QString& name) const {
    QImage image;
    image.load(thumbnailFile(m_directory, name), "JPG");
    return image;
}

void MusicTableView::refreshThumbnailList(int row) {
    const int count = static_cast<int>(m_names->size());
    // The upper bound is exclusive: row 30 of 100 gives 10 to 49, exactly the 40 pictures the
    // cache can hold, and row 5 gives 0 to 24. The bounds are stored before the running check, so
    // a worker already busy picks them up.
    m_updateMinRange = std::max(0, row - kWindow);
    m_updateMaxRange = std::min(count, row + kWindow);
    if (m_running.load()) return;
    if (m_updateThread.joinable()) m_updateThread.join(); // it has ended: its last act cleared the mark
    m_running = true;
    // Cleared only after the join, so a worker that was told to stop cannot take this as leave to
    // go on.
    m_stop = false;
    m_updateThread = std::thread(&MusicTableView::updateThumbnail, this, m_names, m_directory, m_generation.load());
}

void MusicTableView::updateThumbnail(std::shared_ptr<const QStringList> names, QString directory, int generation) {
    // Cover art is decoded below the window's priority; the decoder's own threads inherit it.
    platform::runInBackground("ks-music-art");
    for (;;) {
        // The pass works on a snapshot of the window, and later comparisons against it show
        // whether the user has scrolled meanwhile.
        const int lo = m_updateMinRange.load(), hi = m_updateMaxRange.load();
        bool restart = false;
        for (int row = lo; row < hi && !m_stop.load(); ++row) {
            if (row >= names->size()) continue;
            const QString& name = names->at(row);
            if (!cachedThumbnail(name).isNull()) continue;
            if (auto& hook = artLoadHook()) hook();
            QImage image;
            image.load(thumbnailFile(directory, name), "JPG");
            // A missing or unreadable JPEG is not cached, so its row keeps the placeholder and is
            // tried again on a later pass.
            if (!image.isNull() && m_generation.load() == generation) addThumbnail(image, name, row);
            // Checking after each picture lets a scroll take effect after one read instead of a
            // whole window. Nothing is lost by restarting, since cached names are skipped.
            if (m_updateMinRange.load() != lo || m_updateMaxRange.load() != hi) {
                restart = true;
                break;
            }
        }
        if (m_stop.load() || m_generation.load() != generation) break;
        if (restart) continue;
        // The posted call can run after the list is destroyed; the guarded pointer is then null
        // and the call does nothing.
        QPointer<MusicTableView> self(this);
        platform::dispatchMain([self] {
            if (self) self->changeNewThumbnail();
        });
        if (m_updateMinRange.load() == lo && m_updateMaxRange.load() == hi) break;
    }
    // Must stay the last act: once it is false, the main thread may join this thread and start
    // another.
    m_running = false;
}

// Cells are matched by the name they show, not by row, and one whose art is still not cached keeps
// its present picture.
void MusicTableView::changeNewThumbnail() {
    for (platform::TableViewCell* c : visibleCells()) {
        auto* cell = qobject_cast<MusicTableCell*>(c);
        if (!cell) continue;
        const QImage image = cachedThumbnail(cell->getSongName());
        if (!image.isNull()) cell->setAlbumImage(image);
    }
}

// On return the cache is filled, but the worker's posted cell update may still be waiting in the
// main loop.
void MusicTableView::waitForArt() {
    while (m_running.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (m_updateThread.joinable()) m_updateThread.join();
}
