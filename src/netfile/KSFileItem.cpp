#include "netfile/KSFileItem.h"

#include "netfile/ksn_backends.h"
#include "platform/foundation/KeyedArchive.h"

#include <QString>
#include <plist/plist.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kMaxPlaylistBytes = 16 << 20;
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

bool writeWhole(const std::string& url, const std::string& bytes) {
    ksn_file* f = ksn_fopen_(url.c_str(), KSN_WRITE, nullptr);
    int64_t n = 0;
    if (!bytes.empty()) n = ksn_fwrite(f, bytes.data(), static_cast<int64_t>(bytes.size()));
    ksn_fclose(f);
    return n == static_cast<int64_t>(bytes.size());
}

} // namespace

std::string ksn_path_extension(const std::string& name) {
    std::string last = name;
    while (last.size() > 1 && last.back() == '/')
        last.pop_back();
    const size_t slash = last.rfind('/');
    if (slash != std::string::npos) last = last.substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

std::string getHashFromName(const std::string& name, int64_t time, int64_t size) {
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
    hashURL = getHashFromName(m_name, modtime - modtime % 86400, size);
}

void KSFileItem::setName(const std::string& name) {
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

bool KSFileItem::saveSymlink() const {
    if (symlinkURL.empty()) return false;
    return writeWhole(symlinkURL, ksn_archive_item(*this));
}

bool KSFileItem::createSymlink(const std::string& folderURL) const {
    std::string fileName = m_name + "." + kLink;
    std::replace(fileName.begin(), fileName.end(), '/', ' ');
    std::string target = folderURL;
    if (target.empty() || target.back() != '/') target += "/";
    return writeWhole(target + ksn_percent_encode(fileName, false), ksn_archive_item(*this));
}

std::string KSFileItem::extension() const {
    const int type = find_protocol_type(url.c_str());
    if (type == KSN_ASSETPHOTO) return "PNG";
    if (type == KSN_IPOD) return upper(ksn_path_extension(url2Component(url.c_str()).decodedPath()));
    return upper(ksn_path_extension(m_name));
}

bool KSFileItem::saveFileItemArrayToPlayListURL(const std::string& url, const std::string* name,
                                                const KSFileItemList& items) {
    const std::string target = name ? url + "/" + *name : url;
    return writeWhole(target, items.empty() ? std::string() : ksn_archive_items(items));
}

std::optional<KSFileItemList> KSFileItem::loadFileItemFromPlayListURL(const std::string& url) {
    ksn_file* f = ksn_fopen_(url.c_str(), KSN_READ, nullptr);
    const int64_t size = ksn_fsize(f);
    // A playlist may come from any server: its size is checked before anything is allocated for it.
    if (size < 0 || size > kMaxPlaylistBytes) {
        ksn_fclose(f);
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    const int64_t n = size ? ksn_fread(f, bytes.data(), size) : 0;
    ksn_fclose(f);
    if (n != size) return std::nullopt;
    return ksn_unarchive_items(bytes);
}

bool KSFileItem::addFileItemToPlayListURL(const std::string& url, const std::shared_ptr<KSFileItem>& item) {
    KSFileItemList list = loadFileItemFromPlayListURL(url).value_or(KSFileItemList{});
    list.push_back(item);
    return saveFileItemArrayToPlayListURL(url, nullptr, list);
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
        const std::string e = lower(ksn_path_extension(i->name()));
        if (std::find(exts.begin(), exts.end(), e) != exts.end()) out.push_back(i);
    }
    return out;
}

KSFileItemList KSFileItem::filterSubtitle(const KSFileItemList& items) {
    KSFileItemList out;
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
            result = sign(static_cast<int64_t>(s->attributes) - r->attributes);
        } else {
            result = 0;
            if (key == 2) result = sign(s->size - r->size);
            if (key == 1) result = sign(s->modtime - r->modtime);
        }
        if (r->isBack() || s->isBack()) f = 1;
        if (result == 0) {
            if (key >= 1 && key <= 3)
                result = naturalCompare(ksn_path_extension(r->name()), ksn_path_extension(s->name()));
            if (result == 0) result = naturalCompare(r->name(), s->name());
        }
        return result * f < 0;
    };
    std::stable_sort(out.begin(), out.end(), compare);
    return out;
}

// ---- keyed archives ----
namespace {

uint64_t archiveItem(platform::KeyedArchiveWriter& a, const KSFileItem& i) {
    plist_t d = nullptr;
    const uint64_t self = a.object("KSFileItem", {"KSFileItem", "NSObject"}, &d);
    plist_dict_set_item(d, "url", plist_new_uid(a.string(i.url)));
    plist_dict_set_item(d, "name", plist_new_uid(a.string(i.name())));
    plist_dict_set_item(d, "size", plist_new_uint(static_cast<uint64_t>(i.size)));
    plist_dict_set_item(d, "attributes", plist_new_uint(static_cast<uint64_t>(static_cast<uint32_t>(i.attributes))));
    return self;
}

std::shared_ptr<KSFileItem> unarchiveItem(const platform::KeyedArchiveReader& u, plist_t obj) {
    if (!obj || u.className(obj) != "KSFileItem") return nullptr;
    auto i = std::make_shared<KSFileItem>();
    const std::string url = u.text(plist_dict_get_item(obj, "url")).value_or("");
    const std::string name = u.text(plist_dict_get_item(obj, "name")).value_or("");
    // Texts of an item must survive being written back as they were read.
    if (!platform::plistCleanText(url) || !platform::plistCleanText(name)) return nullptr;
    i->url = url;
    i->setName(name);
    plist_t size = plist_dict_get_item(obj, "size");
    plist_t attrs = plist_dict_get_item(obj, "attributes");
    if (!size || plist_get_node_type(size) != PLIST_UINT || !attrs || plist_get_node_type(attrs) != PLIST_UINT)
        return nullptr;
    uint64_t v = 0;
    plist_get_uint_val(size, &v);
    if (v > static_cast<uint64_t>(INT64_MAX)) return nullptr;
    i->size = static_cast<int64_t>(v);
    plist_get_uint_val(attrs, &v);
    if (v > 0xFFFFFFFFull) return nullptr;
    i->attributes = static_cast<int32_t>(v);
    i->hashURL = getHashFromName(i->name(), 0, i->size);
    return i;
}

} // namespace

std::string ksn_archive_item(const KSFileItem& item) {
    platform::KeyedArchiveWriter a;
    const uint64_t root = archiveItem(a, item);
    return a.finish({{"root", root}});
}

std::string ksn_archive_items(const KSFileItemList& items) {
    platform::KeyedArchiveWriter a;
    std::vector<uint64_t> refs;
    for (const auto& i : items)
        refs.push_back(archiveItem(a, *i));
    return a.finish({{"root", a.array(refs)}});
}

std::optional<KSFileItemList> ksn_unarchive_items(const std::string& bytes) {
    platform::KeyedArchiveReader u(bytes);
    if (!u.valid()) return std::nullopt;
    plist_t root = u.at(u.topReference("root"), PLIST_DICT);
    if (!root) return std::nullopt;
    if (u.className(root) == "KSFileItem") {
        if (auto i = unarchiveItem(u, root)) return KSFileItemList{i};
        return std::nullopt;
    }
    auto members = u.arrayMembers(root);
    if (!members) return std::nullopt;
    KSFileItemList list;
    for (size_t k = 0; k < members->size(); ++k) {
        auto i = unarchiveItem(u, u.at((*members)[k], PLIST_DICT));
        if (!i) return std::nullopt;
        i->index = static_cast<int32_t>(k);
        list.push_back(i);
    }
    return list;
}

// ---- "netaccount" listings ----
ksn_file_item* ksn_playlist_dir(void*, const char* folderUrl, int32_t* count) {
    *count = 0;
    const std::string path = ksn_local_resolve(url2Component(folderUrl).decodedPath());
    if (path.empty()) return nullptr;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return nullptr;
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0 && bytes.size() <= static_cast<size_t>(kMaxPlaylistBytes))
        bytes.append(buf, n);
    std::fclose(fp);
    auto list = ksn_unarchive_items(bytes);
    if (!list || list->empty()) return nullptr;
    auto* items = new ksn_file_item[list->size()];
    for (size_t i = 0; i < list->size(); ++i) {
        items[i].type = (*list)[i]->attributes;
        items[i].name = (*list)[i]->name();
        items[i].url = (*list)[i]->url;
        items[i].size = (*list)[i]->size;
    }
    *count = static_cast<int32_t>(list->size());
    return items;
}
