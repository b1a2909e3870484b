#pragma once
// The arithmetic of the file view's thumbnails, apart from any widget: the entries the grid shows, the window of grid
// indexes the worker walks, the in-memory cache of images kept sorted by index and capped, and the pixel sizes of
// the JPEGs it writes.
#include "FolderView/FolderUtils.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>

// The process-wide thumbnail window size the settings keep (0 means 12). Owned by the settings screen.
extern int32_t g_nThumbnailCount;

namespace thumbs {

// The grid list: the entries of a folder list the grid shows (the back row, folders and media files), in order.
// A large folder takes a while to walk: listing and sorting workers build it beside the list.
bool isGridEntry(const FolderListEntry& entry);
FolderList gridList(const FolderList& list);

// n: g_nThumbnailCount, or 12 while it is 0.
int thumbnailCount();

// Grid indexes [min, max) around the row that starts at `firstIndex`: n before it, n + 3 from it on, clipped to
// the grid list.
struct Window {
    int min = 0;
    int max = 0;
    bool operator==(const Window&) const = default;
};
Window thumbnailWindow(int firstIndex, int n, int gridCount);

// One in-memory thumbnail (a ThumbnailCacheEntry): the picture of the file of that name at that grid index, made
// from the file of that identity (sourceIdentity(); empty when unknown).
struct CacheEntry {
    QImage thumb;
    QString name;
    int index = 0;
    QString source;
};

// Inserts by index into a cache kept sorted by index; an index already present is not stored. Then trims to
// `cap` entries, dropping the end farther from the new index (the first on a tie). False when nothing was stored.
bool addThumbnail(QList<CacheEntry>& cache, const CacheEntry& entry, int cap);
// The first entry of that exact name that holds an image; nullptr when none.
const CacheEntry* searchThumbnail(const QList<CacheEntry>& cache, const QString& name);
// The entries that still hold for a new listing of the same folder, whose grid list is `grid`: those whose name is
// still in it and whose file is still the one the picture was made from (`identityOf(name)` gives its identity now),
// each moved to its index in `grid`. A file replaced, renamed or deleted since loses its entry.
QList<CacheEntry> keepThumbnails(const QList<CacheEntry>& cache, const FolderList& grid,
                                 const std::function<QString(const QString& name)>& identityOf);

// Size written for a video frame: the longest side brought to 230 (460 on a high-density screen) with the factor
// held in single precision; a frame that already fits, or a factor that would give an empty side, stays as it is.
QSize videoThumbnailSize(int width, int height, bool retina);
// Size written for music cover art: a square of 170 (phone) or 288 (tablet); on a high-density screen 340 or 576,
// but only when both sides exceed it, else the frame's own size.
QSize musicThumbnailSize(int width, int height, bool tablet, bool retina);

// What a cached picture is trusted for: the identity of the file it was made from (device, inode, size and
// modification time), kept as a text of the JPEG. Empty when the file cannot be read.
QString sourceIdentity(const QString& fullPath);
// Writes the file's picture into the thumbnail cache with the file's identity.
void writeThumbnail(const QImage& image, const QString& fullPath);
// The file's cached picture when it was made from this very file; a null image otherwise (none, another file of
// the same name that was there before, or a file changed since). `source` receives the identity it was made from.
QImage readThumbnail(const QString& fullPath, QString* source = nullptr);

} // namespace thumbs
