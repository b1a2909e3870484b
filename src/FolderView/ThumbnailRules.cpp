/*
 * Picks the entries a thumbnail grid shows and keeps their pictures matched to their files, in
 * memory and on disk. Cache entries carry positions in the list gridList() builds, so a new
 * listing has to go through keepThumbnails() before the old cache fits it. The cache functions
 * hold no state and take no lock: the caller owns the list. writeThumbnail() stores the file's
 * identity inside the picture, and readThumbnail() compares it with the current one.
 */
#include "FolderView/ThumbnailRules.h"

#include "FolderView/FolderUtils.h"
#include "platform/foundation/FileNames.h"
#include "shell/ExtChecker.h"

#include <QFile>
#include <QHash>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

namespace thumbs {

bool isGridEntry(const FolderListEntry& e) {
    return e.type == kBackButtonType || e.type == kFileTypeDirectory || ExtChecker::isMedia(e.name);
}

FolderList gridList(const FolderList& list) {
    FolderList grid;
    for (const FolderListEntryRef& e : list)
        if (isGridEntry(*e)) grid << e;
    return grid;
}

int thumbnailCount() {
    // Written by the settings screen on the main thread, read here by the thumbnail worker too.
    const int32_t n = std::atomic_ref<int32_t>(g_nThumbnailCount).load(std::memory_order_relaxed);
    return n == 0 ? 12 : n;
}

Window thumbnailWindow(int firstIndex, int n, int gridCount) {
    Window w;
    // With n = 12, row start 30 and 40 entries this gives [18, 40). If the list has shrunk to 5
    // entries, min (18) exceeds max (5), so the window is empty.
    w.min = std::max(0, firstIndex - n);
    w.max = std::min(gridCount, firstIndex + n + 3);
    return w;
}

bool addThumbnail(QList<CacheEntry>& cache, const CacheEntry& e, int cap) {
    const int a = e.index;
    if (cache.isEmpty()) {
        cache.append(e);
    } else if (a < cache.first().index) {
        cache.prepend(e);
        if (cache.size() > cap) cache.removeLast();
    } else if (a > cache.last().index) {
        cache.append(e);
    } else {
        int previous = 0;
        int at = -1;
        for (int i = 0; i < cache.size(); ++i) {
            // Needs a strict gap on both sides: with indexes 3, 5, 8, a new 6 goes before 8, while
            // 5 finds no place and is refused.
            if (cache[i].index > a && previous < a) {
                at = i;
                break;
            }
            previous = cache[i].index;
        }
        if (at < 0) return false;
        cache.insert(at, e);
    }
    while (cache.size() > cap && !cache.isEmpty()) {
        // Indexes 2, 5, 6, 9 with 6 just added and a cap of 3: 6 is 4 from the first and 3 from
        // the last, so 2 goes.
        if (a - cache.first().index < cache.last().index - a)
            cache.removeLast();
        else
            cache.removeFirst();
    }
    return true;
}

const CacheEntry* searchThumbnail(const QList<CacheEntry>& cache, const QString& name) {
    // The pointer leads into the caller's list and holds only until that list changes.
    for (const CacheEntry& e : cache)
        if (e.name == name && !e.thumb.isNull()) return &e;
    return nullptr;
}

QList<CacheEntry> keepThumbnails(const QList<CacheEntry>& cache, const FolderList& grid,
                                 const std::function<QString(const QString& name)>& identityOf) {
    QList<CacheEntry> kept;
    QHash<QString, qsizetype> moved;
    for (const CacheEntry& e : cache) {
        if (e.thumb.isNull() || e.source.isEmpty() || identityOf(e.name) != e.source) continue;
        kept << e;
        // -1 marks a name not yet found in the grid; entries still at -1 after the walk are
        // dropped.
        if (e.index < 0 || e.index >= grid.size() || grid.at(e.index)->name != e.name) moved.insert(e.name, -1);
    }
    // Entries off their place (files added or removed before them): one walk over the grid list finds them all.
    if (!moved.isEmpty())
        for (qsizetype i = 0; i < grid.size(); ++i)
            if (auto it = moved.find(grid.at(i)->name); it != moved.end()) *it = i;
    QList<CacheEntry> out;
    for (CacheEntry& e : kept) {
        if (auto it = moved.constFind(e.name); it != moved.constEnd()) {
            if (*it < 0) continue;
            e.index = static_cast<int>(*it);
        }
        out << std::move(e);
    }
    // New positions can reverse the order of entries, and addThumbnail() relies on it.
    std::sort(out.begin(), out.end(), [](const CacheEntry& a, const CacheEntry& b) { return a.index < b.index; });
    return out;
}

QSize videoThumbnailSize(int width, int height, bool retina) {
    const int limit = retina ? 460 : 230;
    if (width <= limit && height <= limit) return QSize(width, height);
    const float s = static_cast<float>(limit) / static_cast<float>(width > height ? width : height);
    // The product is cut, not rounded: 1920x1080 at limit 230 gives 229x129, as the
    // single-precision factor falls just below 230/1920.
    const int w = static_cast<int>(static_cast<double>(width) * static_cast<double>(s));
    const int h = static_cast<int>(static_cast<double>(height) * static_cast<double>(s));
    if (w <= 0 || h <= 0) return QSize(width, height);
    return QSize(w, h);
}

QSize musicThumbnailSize(int width, int height, bool tablet, bool retina) {
    if (!retina) return tablet ? QSize(288, 288) : QSize(170, 170);
    const int side = tablet ? 576 : 340;
    if (width > side && height > side) return QSize(side, side);
    return QSize(width, height);
}

namespace {
const QString kSourceKey = QStringLiteral("KestrelSource");
}

QString sourceIdentity(const QString& fullPath) {
    struct stat st {};
    if (::stat(platform::fileNameBytes(fullPath).constData(), &st) != 0) return QString();
    return QStringLiteral("%1:%2:%3:%4.%5")
        .arg(st.st_dev)
        .arg(st.st_ino)
        .arg(st.st_size)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec);
}

void writeThumbnail(const QImage& image, const QString& fullPath) {
    QImage tagged = image;
    // Tags a copy, so the caller's image stays without the text.
    tagged.setText(kSourceKey, sourceIdentity(fullPath));
    FolderUtils::writeThumbnailFromImage(tagged, fullPath);
}

QImage readThumbnail(const QString& fullPath, QString* source) {
    QImage image = FolderUtils::getThumbnailFromFileCache(fullPath);
    if (image.isNull()) return image;
    const QString made = image.text(kSourceKey);
    // Without the empty check, an untagged picture would match a file that cannot be read, since
    // both identities are empty.
    if (made.isEmpty() || made != sourceIdentity(fullPath)) return QImage();
    if (source) *source = made;
    return image;
}

} // namespace thumbs
