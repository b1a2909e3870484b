/*
 * Turns raw listing records into shared item objects and gives lists of them their names, filters
 * and sort order. Records enter through fileItem or fileItemToArray, and both end in the moving
 * initWithItem, which fills the fields and derives the hash text. The attribute bits steer the
 * rest: they pick the marker extension that setName appends and that nameForEdit and displayName
 * strip, and they rank items first in sortItem. Filters and sort return new lists that share the
 * same item objects.
 */
#include "netfile/KSFileItem.h"

#include "netfile/ksn_backends.h"

#include <QString>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kLink = "__SYMLINK";
const char* const kPlaylist = "__PLAYLIST";

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string withoutExtension(const std::string& name) {
    const std::string ext = ksn_path_extension(name);
    return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

// FNV-1a: any stable 64-bit hash of the text serves.
uint64_t stableHash(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Case-insensitive, with runs of digits compared by their value ("file2" before "file10"); the rest of each pair of
// runs compares in the current locale.
int naturalCompare(const std::string& a, const std::string& b) {
    const QString x = QString::fromStdString(a), y = QString::fromStdString(b);
    qsizetype i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (x[i].isDigit() && y[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < x.size() && x[ei].isDigit())
                ++ei;
            while (ej < y.size() && y[ej].isDigit())
                ++ej;
            QString dx = x.mid(i, ei - i), dy = y.mid(j, ej - j);
            // Leading zeros go but the last digit stays, so "000" becomes "0" and "007" equals
            // "7". After that a longer run is the larger number, so no conversion that could
            // overflow is needed: "2" comes before "10" because it has fewer digits.
            while (dx.size() > 1 && dx[0] == u'0')
                dx.remove(0, 1);
            while (dy.size() > 1 && dy[0] == u'0')
                dy.remove(0, 1);
            if (dx.size() != dy.size()) return dx.size() < dy.size() ? -1 : 1;
            if (const int c = dx.compare(dy)) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        // When just one side stands at a digit, its run here is empty and the length rule puts it
        // first: "1a" sorts before "a1". At least one run is not empty, so the loop moves on.
        qsizetype ei = i, ej = j;
        while (ei < x.size() && !x[ei].isDigit())
            ++ei;
        while (ej < y.size() && !y[ej].isDigit())
            ++ej;
        const QString tx = x.mid(i, ei - i).toCaseFolded(), ty = y.mid(j, ej - j).toCaseFolded();
        if (tx != ty) {
            // Only the shorter run's length is compared here, so "ab" vs "abc1" falls to the length rule below.
            const qsizetype n = std::min(tx.size(), ty.size());
            if (const int c = QString::localeAwareCompare(tx.left(n), ty.left(n))) return c < 0 ? -1 : 1;
            if (ei - i != ej - j) return (ei - i) < (ej - j) ? -1 : 1;
        }
        i = ei;
        j = ej;
    }
    if (i < x.size()) return 1;
    if (j < y.size()) return -1;
    return 0;
}

int sign(int64_t v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

} // namespace

std::string ksn_path_extension(const std::string& name) {
    std::string last = name;
    while (last.size() > 1 && last.back() == '/')
        last.pop_back();
    const size_t slash = last.rfind('/');
    if (slash != std::string::npos) last = last.substr(slash + 1);
    const size_t dot = last.rfind('.');
    // A leading dot starts a name and a trailing dot leaves nothing, so ".profile" and "name."
    // both give an empty text, while "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

std::string getHashFromName(const std::string& name, int64_t time, int64_t size) {
    // Times that differ just in the cleared bits share a hash: 86400 (0x15180) goes in as 86144
    // (0x15080).
    const std::string text = name + std::to_string(time & ~static_cast<int64_t>(0x2A300)) + std::to_string(size);
    return std::to_string(stableHash(text));
}

std::shared_ptr<KSFileItem> KSFileItem::fileItem(const ksn_file_item& record) {
    auto item = std::make_shared<KSFileItem>();
    item->initWithItem(record);
    return item;
}

std::shared_ptr<KSFileItem> KSFileItem::fileItem(ksn_file_item&& record) {
    auto item = std::make_shared<KSFileItem>();
    item->initWithItem(std::move(record));
    return item;
}

KSFileItemList KSFileItem::fileItemToArray(const ksn_file_item* records, int32_t count, const std::string& folderURL) {
    KSFileItemList out;
    if (!records || count <= 0) return out;
    for (int32_t i = 0; i < count; ++i) {
        auto item = fileItem(records[i]);
        item->folderURL = folderURL;
        item->index = i;
        out.push_back(item);
    }
    return out;
}

std::shared_ptr<KSFileItem> KSFileItem::backItem() {
    auto item = std::make_shared<KSFileItem>();
    item->m_name = "back";
    item->attributes = KSItemBack;
    return item;
}

void KSFileItem::initWithItem(const ksn_file_item& r) {
    initWithItem(ksn_file_item(r));
}

void KSFileItem::initWithItem(ksn_file_item&& r) {
    url = std::move(r.url);
    if (r.name.empty())
        m_name = "??";
    else
        m_name = std::move(r.name);
    createtime = r.ctime;
    modtime = r.mtime;
    accesstime = r.atime;
    size = r.size;
    attributes = r.type;
    // Uses m_name because r.name has been moved from. The time is cut to the start of its day,
    // 100000 to 86400, so a change within one day that keeps the size keeps the hash.
    hashURL = getHashFromName(m_name, modtime - modtime % 86400, size);
}

void KSFileItem::setName(const std::string& name) {
    // Reads attributes, so these must be set first. A playlist named "Songs" becomes
    // "Songs.__PLAYLIST"; a name whose extension already holds the marker is kept as given.
    const char* marker = isPlaylist() ? kPlaylist : isSymlink() ? kLink : nullptr;
    if (marker && ksn_path_extension(name).find(marker) == std::string::npos)
        m_name = name + "." + marker;
    else
        m_name = name;
}

std::string KSFileItem::nameForEdit() const {
    return isSymlink() || isPlaylist() ? withoutExtension(m_name) : m_name;
}

std::string KSFileItem::displayName() const {
    if (isSymlink()) return "[" + withoutExtension(m_name) + "]";
    if (isPlaylist()) return "{" + withoutExtension(m_name) + "}";
    return m_name;
}

std::string KSFileItem::extension() const {
    const int type = find_protocol_type(url.c_str());
    if (type == KSN_ASSETPHOTO) return "PNG";
    if (type == KSN_IPOD) return upper(ksn_path_extension(url2Component(url.c_str()).decodedPath()));
    return upper(ksn_path_extension(m_name));
}

KSFileItemList KSFileItem::filterHidden(const KSFileItemList& items, const std::vector<std::string>& names) {
    KSFileItemList out;
    for (const auto& i : items)
        if (std::find(names.begin(), names.end(), i->name()) == names.end()) out.push_back(i);
    return out;
}

KSFileItemList KSFileItem::filterByContainExt(const KSFileItemList& items, const std::vector<std::string>& exts) {
    KSFileItemList out;
    for (const auto& i : items) {
        // The given extensions must be in lower case, as only the item's own is folded.
        const std::string e = lower(ksn_path_extension(i->name()));
        if (std::find(exts.begin(), exts.end(), e) != exts.end()) out.push_back(i);
    }
    return out;
}

KSFileItemList KSFileItem::filterSubtitle(const KSFileItemList& items) {
    KSFileItemList out;
    // isFolder is true for all but a plain file or a link to one, so playlists and the back entry
    // stay in the list too.
    for (const auto& i : items)
        if (i->isFolder() || isSubtitleFormat(i->name())) out.push_back(i);
    return out;
}

KSFileItemList KSFileItem::filterByContain(const KSFileItemList& items, const std::string& text) {
    KSFileItemList out;
    for (const auto& i : items)
        if (i->name().find(text) != std::string::npos) out.push_back(i);
    return out;
}

KSFileItemList KSFileItem::sortItem(const KSFileItemList& items, int32_t mode) {
    KSFileItemList out = items;
    const int factor = (mode & 0x400) ? -1 : 1;
    const int key = mode & ~0x400;
    // Signs are compared, never differences, so large sizes and times cannot wrap around.
    auto compare = [key, factor](const std::shared_ptr<KSFileItem>& r, const std::shared_ptr<KSFileItem>& s) {
        int result;
        int f = factor;
        if (r->attributes != s->attributes) {
            // Higher attributes come first: the back entry (0x200), then folders (2) before files
            // (1). Bit 0x400 of the mode flips this along with the other keys.
            result = sign(static_cast<int64_t>(s->attributes) - r->attributes);
        } else {
            result = 0;
            // A negative result puts r first, so larger sizes and newer times lead: r of 500
            // against s of 200 gives -1.
            if (key == 2) result = sign(s->size - r->size);
            if (key == 1) result = sign(s->modtime - r->modtime);
        }
        // Keeps the back entry on top in both directions.
        if (r->isBack() || s->isBack()) f = 1;
        if (result == 0) {
            // Modes 1 to 3 settle ties by extension, then by name. Mode 3 has no key of its own
            // above, so it sorts by extension; other modes compare names alone.
            if (key >= 1 && key <= 3)
                result = naturalCompare(ksn_path_extension(r->name()), ksn_path_extension(s->name()));
            if (result == 0) result = naturalCompare(r->name(), s->name());
        }
        return result * f < 0;
    };
    std::stable_sort(out.begin(), out.end(), compare);
    return out;
}
