#include "FolderView/FolderUtils.h"

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileMove.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/SecretStore.h"
#include "shell/ExtChecker.h"
#include "shell/ExtUtil.h"
#include "shell/ShellStores.h"

#include <QBuffer>
#include <QCollator>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <vector>

namespace {

// Bits 0-7: the sort mode; bits 8 and up: the descending flag.
std::atomic<uint32_t> g_sortState{0};

const QString kInternalData = QStringLiteral(".__InternalData__");

QByteArray encoded(const QString& path) {
    return platform::fileNameBytes(path);
}

QString joinPath(const QString& folder, const QString& name) {
    if (folder.endsWith(u'/')) return folder + name;
    return folder + u'/' + name;
}

QString parentFolder(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString lastComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(u'/');
    return slash < 0 ? p : p.mid(slash + 1);
}

QString withoutExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? name : name.left(dot);
}

QString kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return kFileTypeDirectory;
    if (S_ISREG(mode)) return kFileTypeRegular;
    if (S_ISLNK(mode)) return kFileTypeSymbolicLink;
    if (S_ISSOCK(mode)) return kFileTypeSocket;
    if (S_ISCHR(mode)) return kFileTypeCharacterSpecial;
    if (S_ISBLK(mode)) return kFileTypeBlockSpecial;
    return kFileTypeUnknown;
}

struct ItemAttributes {
    QString type;
    qint64 size = 0;
    QDateTime created;
};

// The item's own attributes (a final symbolic link is not followed); the creation date when the file system has one.
// `name` is relative to the open folder `dirFd`, or a path of its own with AT_FDCWD.
bool readAttributes(int dirFd, const char* name, ItemAttributes& out) {
    struct statx sx {};
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_BTIME, &sx) != 0) return false;
    out.type = kindOf(sx.stx_mode);
    out.size = static_cast<qint64>(sx.stx_size);
    // In UTC: the dates are only compared, and a local-time date would look the time zone up again for every item.
    out.created = (sx.stx_mask & STATX_BTIME)
                      ? QDateTime::fromMSecsSinceEpoch(
                            qint64(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000, Qt::UTC)
                      : QDateTime();
    return true;
}

bool readAttributes(const QString& path, ItemAttributes& out) {
    return readAttributes(AT_FDCWD, encoded(path).constData(), out);
}

QDateTime creationDateOnDisk(const QString& path) {
    ItemAttributes attributes;
    return readAttributes(path, attributes) ? attributes.created : QDateTime();
}

// One entry as the library sort sees it: its date (date order) and its name's collation key, made once per sort
// rather than once per comparison.
struct SortItem {
    FolderListEntryRef entry;
    QDateTime date;
    QCollatorSortKey name;
};

// The comparator's result for two entries in a mode other than random, before the descending flag.
int compareInMode(const SortItem& a, const SortItem& b, uint8_t mode) {
    const FolderListEntry& p = *a.entry;
    const FolderListEntry& q = *b.entry;
    const QDateTime& pDate = a.date;
    const QDateTime& qDate = b.date;
    auto byName = [&] {
        const int c = a.name.compare(b.name);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    };
    if (p.type == kFileTypeDirectory || mode == FolderSortName) return byName();
    switch (mode) {
    case FolderSortSize:
        return p.size < q.size ? -1 : p.size > q.size ? 1 : 0;
    case FolderSortType: {
        const int c = ExtChecker::extensionOf(p.name).compare(ExtChecker::extensionOf(q.name), Qt::CaseInsensitive);
        if (c != 0) return c < 0 ? -1 : 1;
        return byName();
    }
    case FolderSortDate:
        // Newest first. An item without a date sorts after the dated ones, so the order stays consistent.
        if (pDate.isValid() && qDate.isValid()) return qDate < pDate ? -1 : pDate < qDate ? 1 : 0;
        if (pDate.isValid() != qDate.isValid()) return pDate.isValid() ? -1 : 1;
        return 0;
    default:
        return 0;
    }
}

// One per thread: sorts run on the main thread and on listing workers.
std::mt19937& randomGenerator() {
    thread_local std::mt19937 generator;
    return generator;
}

// Case-insensitive and numeric in the user's locale. The C locale has no collation rules (Qt then compares code
// units and ignores numeric mode), so it collates as plain English.
QCollator nameCollator() {
    QLocale locale;
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

QString internalDataFolder() {
    return joinPath(FolderUtils::documentPath(), kInternalData);
}

} // namespace

// --- Library root and listing ---

FolderListEntryRef folderListEntryFromMap(const QVariantMap& map) {
    auto e = std::make_shared<FolderListEntry>();
    e->name = map.value(QStringLiteral("name")).toString();
    e->size = map.value(QStringLiteral("size")).toLongLong();
    e->type = map.value(QStringLiteral("type")).toString();
    e->creationDate = map.value(QStringLiteral("NSFileCreationDate")).toDateTime();
    return e;
}

QString FolderUtils::documentPath() {
    return QString::fromStdString(platform::documentsPath());
}

QString FolderUtils::relativePath(const QString& path) {
    const QString parent = parentFolder(documentPath());
    if (path == parent) return QString();
    if (parent == QLatin1String("/")) return path;
    if (path.startsWith(parent) && path.size() > parent.size() && path.at(parent.size()) == u'/')
        return path.mid(parent.size());
    return path;
}

void FolderUtils::makeListFromPath(const QString& path, FolderList& data) {
    data = listFolder(path);
    ExtChecker::setCurrentPath(path);
    sortPathArray(data);
}

FolderList FolderUtils::listFolder(const QString& path, const std::function<bool()>& cancelled) {
    FolderList data;
    // Only the hidden data folder is left out: the system's Inbox folder does not exist on a desktop, and a folder a
    // user names "Inbox" is theirs to see.
    const bool atRoot = path == documentPath();

    // Each item's attributes are read relative to the open folder, by the name as listed.
    DIR* dir = ::opendir(encoded(path).constData());
    std::vector<QByteArray> names;
    if (dir) {
        while (dirent* e = ::readdir(dir)) {
            const char* n = e->d_name;
            if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0)) continue;
            names.emplace_back(n);
        }
    }

    size_t done = 0;
    for (const QByteArray& raw : names) {
        // A listing nobody waits for any more stops early (checked now and then: the check is not free).
        if (cancelled && (++done % 256) == 0 && cancelled()) {
            data.clear();
            break;
        }
        // A name that is not UTF-8 keeps its bytes as escapes in the text, so the entry still reaches its file; the
        // cells show it in a readable form.
        const QString name = platform::fileNameText(raw);
        if (atRoot && name == kInternalData) continue;
        ItemAttributes attributes;
        bool ok = readAttributes(::dirfd(dir), raw.constData(), attributes);
        if (!ok) {
            // A name that cannot be reached as listed may be in another Unicode form: bring it to the decomposed
            // form and read it there. The repair never replaces an item that already has that name.
            const QString decomposed = name.normalized(QString::NormalizationForm_D);
            if (!decomposed.isEmpty() && decomposed != name)
                platform::moveItem(encoded(joinPath(path, name)).toStdString(),
                                   encoded(joinPath(path, decomposed)).toStdString());
            if (!decomposed.isEmpty()) ok = readAttributes(joinPath(path, decomposed), attributes);
        }
        if (!ok) continue;
        auto entry = std::make_shared<FolderListEntry>();
        entry->name = name;
        entry->size = attributes.size;
        entry->type = attributes.type == kFileTypeSymbolicLink ? kFileTypeDirectory : attributes.type;
        entry->creationDate = attributes.created;
        data.append(entry);
    }
    if (dir) ::closedir(dir);
    return data;
}

uint8_t FolderUtils::sortMode() {
    return static_cast<uint8_t>(g_sortState.load() & 0xFF);
}

void FolderUtils::setSortMode(uint8_t mode) {
    uint32_t state = g_sortState.load();
    g_sortState.store((state & 0xFF00u) | mode);
}

uint32_t FolderUtils::descending() {
    return g_sortState.load() >> 8;
}

void FolderUtils::setDescending(uint32_t descending) {
    uint32_t state = g_sortState.load();
    g_sortState.store((descending << 8) | (state & 0xFFu));
}

int FolderUtils::compareNames(const QString& a, const QString& b) {
    const QCollator collator = nameCollator();
    const int c = collator.compare(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void FolderUtils::sortPathArray(FolderList& data) {
    sortPathArray(data, sortMode(), descending() != 0, ExtChecker::currentPath());
}

void FolderUtils::sortPathArray(FolderList& data, uint8_t mode, bool negate, const QString& folder) {
    auto typeOrder = [](const FolderListEntry& p, const FolderListEntry& q) {
        const int c = p.type.compare(q.type, Qt::CaseSensitive);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    };

    if (mode == FolderSortRandom) {
        std::stable_sort(data.begin(), data.end(), [&](const FolderListEntryRef& p, const FolderListEntryRef& q) {
            const int c = typeOrder(*p, *q);
            return (negate ? -c : c) < 0;
        });
        // A fresh seed for every sort, then a shuffle of each kind's run.
        std::random_device seed;
        randomGenerator().seed(seed());
        for (qsizetype begin = 0; begin < data.size();) {
            qsizetype end = begin + 1;
            while (end < data.size() && data[end]->type == data[begin]->type)
                ++end;
            std::shuffle(data.begin() + begin, data.begin() + end, randomGenerator());
            begin = end;
        }
        return;
    }

    // The date order reads missing dates from the folder once per entry.
    std::vector<SortItem> keyed;
    keyed.reserve(data.size());
    const QString& current = folder;
    const QCollator collator = nameCollator();
    for (const FolderListEntryRef& e : data) {
        QDateTime date;
        if (mode == FolderSortDate)
            date = e->creationDate.isValid() ? e->creationDate : creationDateOnDisk(joinPath(current, e->name));
        keyed.push_back({e, date, collator.sortKey(e->name)});
    }

    std::stable_sort(keyed.begin(), keyed.end(), [&](const SortItem& a, const SortItem& b) {
        int c = typeOrder(*a.entry, *b.entry);
        if (c == 0) c = compareInMode(a, b, mode);
        return (negate ? -c : c) < 0;
    });
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = keyed[static_cast<size_t>(i)].entry;
}

// --- Play lists ---

FolderList FolderUtils::allocMediaListFromFolderList(const FolderList& list) {
    FolderList out;
    for (const FolderListEntryRef& e : list)
        if (e->type != kFileTypeDirectory && (ExtChecker::isSubtitle(e->name) > 0 || e->size >= 102400)) out.append(e);
    return out;
}

FolderList FolderUtils::allocMusicListFromFolderList(const FolderList& list) {
    FolderList out;
    for (const FolderListEntryRef& e : list)
        if (ExtChecker::isMusic(e->name) > 0 && e->size > 102400) out.append(e);
    return out;
}

int FolderUtils::getFileIndexFromFolderList(const QString& name, const FolderList& list) {
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i]->name == name) return static_cast<int>(i);
    return -1;
}

QString FolderUtils::getName(const FolderList& list, int index) {
    if (index < 0 || index >= list.size()) return QString();
    return list[index]->name;
}

qint64 FolderUtils::getLength(const FolderList& list, int index) {
    if (index < 0 || index >= list.size()) return 0;
    return list[index]->size;
}

int FolderUtils::findSubIndex(const QString& movie, const FolderList& list) {
    const QString base = withoutExtension(lastComponent(movie));
    if (list.isEmpty()) return -1;
    const QByteArray baseBytes = base.toUtf8();
    unsigned best = 10000;
    int bestIndex = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString& name = list[i]->name;
        if (ExtChecker::isSubtitle(name) <= 0) continue;
        const QString stem = withoutExtension(name);
        if (stem.compare(base, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
        const unsigned d = levenshtein(baseBytes.constData(), stem.toUtf8().constData());
        if (d < best) {
            best = d;
            bestIndex = static_cast<int>(i);
        }
    }
    return best < static_cast<unsigned>(base.size() / 4) ? bestIndex : -1;
}

QString FolderUtils::findSub(const QString& movie, const FolderList& list) {
    return getName(list, findSubIndex(movie, list));
}

void FolderUtils::makeDirListFromPath(const QString& root, const QString& folder, FolderList& data) {
    if (lastComponent(folder) == kInternalData || lastComponent(root) == kInternalData) return;
    ItemAttributes attributes;
    if (!readAttributes(folder, attributes)) return;
    QString inside;
    if (folder != root)
        inside = folder.startsWith(root) && folder.size() > root.size() && folder.at(root.size()) == u'/'
                     ? folder.mid(root.size() + 1)
                     : folder;
    auto entry = std::make_shared<FolderListEntry>();
    entry->name = inside.isEmpty() ? lastComponent(root) : joinPath(lastComponent(root), inside);
    entry->size = attributes.size;
    entry->type = attributes.type;
    data.append(entry);
    if (attributes.type != kFileTypeDirectory) return;

    std::vector<QByteArray> children;
    if (DIR* dir = ::opendir(encoded(folder).constData())) {
        while (dirent* e = ::readdir(dir)) {
            const char* n = e->d_name;
            if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0)) continue;
            children.emplace_back(n);
        }
        ::closedir(dir);
    }
    for (const QByteArray& raw : children) {
        const QString child = joinPath(folder, platform::fileNameText(raw));
        ItemAttributes a;
        if (readAttributes(child, a) && a.type == kFileTypeDirectory) makeDirListFromPath(root, child, data);
    }
}

unsigned levenshtein(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    const size_t la = std::strlen(a);
    std::vector<unsigned> row(la + 1);
    for (size_t i = 0; i <= la; ++i)
        row[i] = static_cast<unsigned>(i);
    for (size_t j = 0; b[j]; ++j) {
        unsigned diagonal = row[0];
        row[0] = static_cast<unsigned>(j + 1);
        for (size_t i = 1; i <= la; ++i) {
            const unsigned above = row[i];
            const unsigned substitute = diagonal + (a[i - 1] == b[j] ? 0 : 1);
            row[i] = std::min({above + 1, row[i - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[la];
}

int intSort(const QString& a, const QString& b, const QString& contextFolder) {
    if (!contextFolder.isEmpty()) {
        auto folderThere = [&](const QString& name) {
            QString inside = ExtChecker::cutDocumentPath(name);
            while (inside.startsWith(u'/'))
                inside.remove(0, 1);
            return ExtUtil::isDirectory(joinPath(contextFolder, inside)) != 0;
        };
        const bool aFolder = folderThere(a);
        const bool bFolder = folderThere(b);
        if (aFolder != bFolder) return aFolder ? -1 : 1;
    }
    return FolderUtils::compareNames(a, b);
}

// --- Thumbnail cache ---

QString FolderUtils::thumbnailCacheRoot() {
    return joinPath(internalDataFolder(), QStringLiteral("cache"));
}

namespace {
// The path inside the library, rooted at "/"; ".." cannot climb out of the cache.
QString insideLibrary(const QString& path) {
    return ExtChecker::insideDocuments(path);
}
} // namespace

QString FolderUtils::thumbnailPath(const QString& fullPath) {
    return thumbnailCacheRoot() + insideLibrary(fullPath) + QStringLiteral(".jpg");
}

QString FolderUtils::thumbnailFolderPath(const QString& folderPath) {
    return thumbnailCacheRoot() + insideLibrary(folderPath);
}

QImage FolderUtils::getThumbnailFromFileCache(const QString& fullPath) {
    QImage image;
    image.load(thumbnailPath(fullPath), "JPG");
    return image;
}

void FolderUtils::deleteThumbnail(const QString& fullPath) {
    QFile::remove(thumbnailPath(fullPath));
}

void FolderUtils::deleteAllCacheFile() {
    std::error_code ec;
    std::filesystem::remove_all(encoded(thumbnailCacheRoot()).toStdString(), ec);
    if (ec) qWarning("deleteAllCacheFile fail error: %s", ec.message().c_str());
}

void FolderUtils::moveThumbnail(const QString& src, const QString& dst, bool isFolder) {
    const QString from = isFolder ? thumbnailFolderPath(src) : thumbnailPath(src);
    const QString to = isFolder ? thumbnailFolderPath(dst) : thumbnailPath(dst);
    if (from == to) return;
    platform::makeDirectories(encoded(parentFolder(to)).toStdString());
    platform::moveItem(encoded(from).toStdString(), encoded(to).toStdString());
}

void FolderUtils::writeThumbnailFromImage(const QImage& image, const QString& fullPath) {
    const QString path = thumbnailPath(fullPath);
    platform::makeDirectories(encoded(parentFolder(path)).toStdString());
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPG");
    writer.setQuality(50);
    // Huffman tables fitted to the picture: the same pixels in about a sixth fewer bytes, which adds up over a
    // library of thousands of thumbnails.
    writer.setOptimizedWrite(true);
    if (!writer.write(image)) return;
    platform::writeFileAtomically(encoded(path).toStdString(), bytes.constData(), static_cast<size_t>(bytes.size()));
}

QImage FolderUtils::makeImageFromRGB(uint8_t* rgb, int width, int height, int bytesPerLine) {
    if (!rgb || width <= 0 || height <= 0) {
        std::free(rgb);
        return QImage();
    }
    const qsizetype stride = bytesPerLine > 0 ? bytesPerLine : qsizetype(width) * 3;
    return QImage(
        rgb, width, height, stride, QImage::Format_RGB888, [](void* p) { std::free(p); }, rgb);
}

namespace {

// The source pixels that make one pixel along an axis, with their weights (summing to 1).
struct AxisTaps {
    std::vector<int> first, count;
    std::vector<float> weights; // count[i] of them per pixel i, in order
};

// Shrinking, each pixel averages the source area it covers; enlarging, it lies between the two nearest source
// pixels (by their centres).
AxisTaps axisTaps(int from, int to) {
    AxisTaps t;
    t.first.resize(to);
    t.count.resize(to);
    const double scale = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const size_t before = t.weights.size();
        if (scale > 1) {
            const double begin = i * scale, end = std::min<double>(from, begin + scale);
            t.first[i] = static_cast<int>(begin);
            for (int j = t.first[i]; j < end; ++j)
                t.weights.push_back(
                    static_cast<float>((std::min<double>(j + 1, end) - std::max<double>(j, begin)) / scale));
        } else {
            const double x = std::clamp((i + 0.5) * scale - 0.5, 0.0, from - 1.0);
            const int j = std::min(static_cast<int>(x), from - 1);
            const float f = static_cast<float>(x - j);
            t.first[i] = j;
            t.weights.push_back(1 - f);
            if (j + 1 < from) t.weights.push_back(f);
        }
        t.count[i] = static_cast<int>(t.weights.size() - before);
    }
    return t;
}

// One row of pixels from one format into another. A one-line image is converted on the calling thread: Qt hands
// only larger images to its global thread pool, where the window's own painting waits in line behind them.
void convertRow(const uchar* from, int width, int fromBytes, QImage::Format fromFormat, const QList<QRgb>& colors,
                QImage::Format toFormat, uchar* to, int toBytes) {
    if (fromFormat == toFormat) {
        std::memcpy(to, from, static_cast<size_t>(toBytes));
        return;
    }
    QImage line(from, width, 1, fromBytes, fromFormat);
    if (!colors.isEmpty()) line.setColorTable(colors);
    const QImage converted = line.convertToFormat(toFormat);
    std::memcpy(to, converted.constScanLine(0), static_cast<size_t>(toBytes));
}

} // namespace

// Thumbnail workers call this: the picture is scaled on the calling thread alone (QImage::scaled spreads a smooth
// scale of a large picture over Qt's global thread pool, whose queue and lock the window's painting shares, and the
// pool's threads would run at the worker's lower priority).
QImage FolderUtils::resizeImage(const QImage& image, int width, int height) {
    if (image.isNull() || width <= 0 || height <= 0) return QImage();
    // Scaled in 32-bit pixels (alpha premultiplied) and given back in the picture's own format, as Qt's smooth scale
    // does; a picture with a colour table comes back in 32 bits.
    const QImage::Format work = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    const QImage::Format fmt = image.colorCount() > 0 || image.depth() < 8 ? work : image.format();
    const int sw = image.width(), sh = image.height();
    const AxisTaps across = axisTaps(sw, width), down = axisTaps(sh, height);
    const QList<QRgb> colors = image.colorTable();

    // Across first: every source row to `width` pixels of four channels (blue, green, red, alpha).
    std::vector<float> rows(static_cast<size_t>(sh) * width * 4);
    std::vector<quint32> line(sw);
    for (int y = 0; y < sh; ++y) {
        convertRow(image.constScanLine(y), sw, static_cast<int>(image.bytesPerLine()), image.format(), colors, work,
                   reinterpret_cast<uchar*>(line.data()), sw * 4);
        float* out = rows.data() + static_cast<size_t>(y) * width * 4;
        const float* w = across.weights.data();
        for (int x = 0; x < width; ++x, out += 4) {
            float b = 0, g = 0, r = 0, a = 0;
            for (int k = 0; k < across.count[x]; ++k, ++w) {
                const quint32 p = line[across.first[x] + k];
                b += *w * (p & 0xff);
                g += *w * ((p >> 8) & 0xff);
                r += *w * ((p >> 16) & 0xff);
                a += *w * (p >> 24);
            }
            out[0] = b, out[1] = g, out[2] = r, out[3] = a;
        }
    }

    // Then down, each finished row given the picture's format.
    QImage result(width, height, fmt);
    if (result.isNull()) return QImage();
    std::vector<float> sum(static_cast<size_t>(width) * 4);
    std::vector<quint32> done(width);
    const float* w = down.weights.data();
    const auto byte = [](float v) { return static_cast<quint32>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < height; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (int k = 0; k < down.count[y]; ++k, ++w) {
            const float* in = rows.data() + static_cast<size_t>(down.first[y] + k) * width * 4;
            for (size_t c = 0; c < sum.size(); ++c)
                sum[c] += *w * in[c];
        }
        for (int x = 0; x < width; ++x)
            done[x] =
                byte(sum[x * 4]) | byte(sum[x * 4 + 1]) << 8 | byte(sum[x * 4 + 2]) << 16 | byte(sum[x * 4 + 3]) << 24;
        convertRow(reinterpret_cast<const uchar*>(done.data()), width, width * 4, work, {}, fmt, result.scanLine(y),
                   (width * result.depth() + 7) / 8);
    }
    result.setDotsPerMeterX(image.dotsPerMeterX());
    result.setDotsPerMeterY(image.dotsPerMeterY());
    result.setDevicePixelRatio(image.devicePixelRatio());
    for (const QString& key : image.textKeys())
        result.setText(key, image.text(key));
    return result;
}

// --- Folder locks ---

QString FolderUtils::passwordListPath() {
    return joinPath(internalDataFolder(), QStringLiteral("password.plist"));
}

QString FolderUtils::lockForm(const QString& path) {
    return shell::stores::lockForm(path);
}

int FolderUtils::findLock(const FolderLockList& list, const QString& path) {
    const QString form = lockForm(path);
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].path == form) return static_cast<int>(i);
    return -1;
}

namespace {

// Codes kept in the clear (typed just now, or read from a list of an earlier version) become salted hashes.
void hashPlainCodes(FolderLockList& list) {
    for (FolderLockEntry& e : list)
        if (!shell::stores::isHashedLockCode(e.password)) e.password = shell::stores::hashLockCode(e.password);
}

// A list in the form of "password.plist": an array of dictionaries with "path" and "password". Entries without a
// path text are skipped; a missing or unreadable file is an empty list.
FolderLockList readLockList(const QString& file) {
    FolderLockList list;
    const QVariant root = platform::readPlist(encoded(file).toStdString());
    if (root.typeId() != QMetaType::QVariantList) return list;
    for (const QVariant& item : root.toList()) {
        if (item.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap map = item.toMap();
        const QVariant path = map.value(QStringLiteral("path"));
        if (path.typeId() != QMetaType::QString) continue;
        list.append({path.toString(), map.value(QStringLiteral("password")).toString()});
    }
    return list;
}

// Writes the whole list in that form, atomically, for its owner's eyes alone.
void writeLockList(const QString& file, const FolderLockList& list) {
    QVariantList array;
    for (const FolderLockEntry& e : list) {
        QVariantMap map;
        map.insert(QStringLiteral("path"), e.path);
        map.insert(QStringLiteral("password"), e.password);
        array.append(map);
    }
    platform::makeDirectories(encoded(internalDataFolder()).toStdString());
    platform::writePlist(encoded(file).toStdString(), array, 0600);
}

// The FTP passwords of "password_ftp.plist" live in the keyring, one per path; the file keeps their fields empty.
platform::SecretStore::Attributes ftpPasswordKey(const QString& path) {
    return {{QStringLiteral("kind"), QStringLiteral("password_ftp")}, {QStringLiteral("name"), path}};
}

void storeFtpPassword(const FolderLockEntry& e) {
    platform::SecretStore::store(ftpPasswordKey(e.path), QStringLiteral("Kestrel FTP password for %1").arg(e.path),
                                 e.password);
}

} // namespace

FolderLockList FolderUtils::getPasswordList() {
    FolderLockList list = readLockList(passwordListPath());
    if (isOldTypePasswordList(list)) {
        list = saveNewTypePassword(list);
    } else {
        // Codes that an earlier version kept as they were typed (or a file readable by others) are written again
        // in the kept form.
        bool plain = false;
        for (const FolderLockEntry& e : list)
            plain = plain || !shell::stores::isHashedLockCode(e.password);
        struct stat st {};
        const bool open = ::stat(encoded(passwordListPath()).constData(), &st) == 0 && (st.st_mode & 077) != 0;
        if (plain || open) {
            hashPlainCodes(list); // the list given back holds what the file holds
            setPassword(&list);
        }
    }
    return list;
}

void FolderUtils::setPassword(const FolderLockList* list) {
    if (!list) return;
    // The codes are kept only as salted hashes, and the file is for its owner's eyes alone.
    FolderLockList kept = *list;
    hashPlainCodes(kept);
    writeLockList(passwordListPath(), kept);
}

QString FolderUtils::ftpPasswordListPath() {
    return joinPath(internalDataFolder(), QStringLiteral("password_ftp.plist"));
}

FolderLockList FolderUtils::getFtpPasswordList() {
    FolderLockList list = readLockList(ftpPasswordListPath());
    // A password written into the file itself (by an earlier version, or by hand) moves to the keyring, and the file
    // is written again without it.
    bool clearText = false;
    for (FolderLockEntry& e : list) {
        if (e.password.isEmpty()) continue;
        storeFtpPassword(e);
        e.password.clear();
        clearText = true;
    }
    if (clearText) writeLockList(ftpPasswordListPath(), list);
    for (FolderLockEntry& e : list)
        e.password = platform::SecretStore::lookup(ftpPasswordKey(e.path)).value_or(QString());
    return list;
}

void FolderUtils::setFtpPassword(const FolderLockList* list) {
    if (!list) return;
    FolderLockList kept = *list;
    for (FolderLockEntry& e : kept) {
        storeFtpPassword(e); // an empty password removes the stored one
        e.password.clear();
    }
    // Paths the new list no longer names take their passwords with them.
    for (const FolderLockEntry& old : readLockList(ftpPasswordListPath())) {
        const bool named =
            std::any_of(kept.begin(), kept.end(), [&](const FolderLockEntry& e) { return e.path == old.path; });
        if (!named) platform::SecretStore::remove(ftpPasswordKey(old.path));
    }
    writeLockList(ftpPasswordListPath(), kept);
}

void FolderUtils::deletePassword(const QString& path) {
    FolderLockList list = getPasswordList();
    const int index = findLock(list, path);
    if (index < 0) return;
    list.removeAt(index);
    setPassword(&list);
}

void FolderUtils::movePassword(const QString& src, const QString& dst) {
    const QString from = lockForm(src);
    const QString to = lockForm(dst);
    if (from == to) return;
    FolderLockList list = getPasswordList();
    bool changed = false;
    for (FolderLockEntry& e : list) {
        if (e.path == from ||
            (e.path.startsWith(from) && e.path.size() > from.size() && e.path.at(from.size()) == u'/')) {
            e.path = to + e.path.mid(from.size());
            changed = true;
        }
    }
    if (changed) setPassword(&list);
}

bool FolderUtils::moveFolder(const QString& src, const QString& dst) {
    platform::makeDirectories(encoded(parentFolder(dst)).toStdString());
    if (!platform::moveItem(encoded(src).toStdString(), encoded(dst).toStdString())) return false;
    moveThumbnail(src, dst, true);
    movePassword(src, dst);
    return true;
}

namespace {

bool underRoot(const QString& path, const QString& root) {
    return path == root || (path.startsWith(root) && path.size() > root.size() && path.at(root.size()) == u'/');
}

} // namespace

bool FolderUtils::isOldTypePasswordList(const FolderLockList& list) {
    const QString root = documentPath();
    const QString marker = QStringLiteral("Documents");
    for (const FolderLockEntry& e : list) {
        // An entry under the current root is current, whatever the folders inside it are called.
        if (underRoot(e.path, root)) continue;
        const qsizetype at = e.path.indexOf(marker);
        if (at < 0) continue;
        if (e.path.left(at + marker.size()).compare(root, Qt::CaseInsensitive) != 0) {
            qInfo("This is using previous version of password");
            return true;
        }
    }
    return false;
}

FolderLockList FolderUtils::saveNewTypePassword(const FolderLockList& list) {
    const QString root = documentPath();
    const QString marker = QStringLiteral("Documents");
    FolderLockList converted = list;
    for (FolderLockEntry& e : converted) {
        if (underRoot(e.path, root)) continue;
        const qsizetype at = e.path.indexOf(marker);
        if (at < 0) continue;
        QString rest = e.path.mid(at + marker.size());
        while (rest.startsWith(u'/'))
            rest.remove(0, 1);
        e.path = rest.isEmpty() ? root : root + u'/' + rest;
    }
    // Of two entries for one path the later one stays.
    FolderLockList unique;
    for (qsizetype i = 0; i < converted.size(); ++i) {
        bool later = false;
        for (qsizetype j = i + 1; j < converted.size() && !later; ++j)
            later = converted[j].path == converted[i].path;
        if (!later) unique.append(converted[i]);
    }
    hashPlainCodes(unique);
    setPassword(&unique);
    return unique;
}
