// The keyed archives of directory items: link files, playlist files and "netaccount" listings of playlists. Kept
// apart from the items themselves, which every network listing makes: the archives need the plist library.
#include "netfile/KSFileItem.h"

#include "netfile/ksn_backends.h"
#include "platform/foundation/KeyedArchive.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// 16 MiB (16777216 bytes), the limit for playlists loaded by URL and for the read loop of
// ksn_playlist_dir.
constexpr int64_t kMaxPlaylistBytes = 16 << 20;
const char* const kLink = "__SYMLINK";

// Replaces the content of the URL with the given bytes. A write that takes fewer bytes than
// offered shows in the count and gives false.
bool writeWhole(const std::string& url, const std::string& bytes) {
    ksn_file* f = ksn_fopen_(url.c_str(), KSN_WRITE, nullptr);
    int64_t n = 0;
    if (!bytes.empty()) n = ksn_fwrite(f, bytes.data(), static_cast<int64_t>(bytes.size()));
    ksn_fclose(f);
    return n == static_cast<int64_t>(bytes.size());
}

} // namespace

bool KSFileItem::saveSymlink() const {
    if (symlinkURL.empty()) return false;
    return writeWhole(symlinkURL, ksn_archive_item(*this));
}

bool KSFileItem::createSymlink(const std::string& folderURL) const {
    // "Report.txt" becomes "Report.txt.__SYMLINK". A slash inside the name turns into a space,
    // since it would otherwise be read as a folder boundary in the target URL.
    std::string fileName = m_name + "." + kLink;
    std::replace(fileName.begin(), fileName.end(), '/', ' ');
    std::string target = folderURL;
    if (target.empty() || target.back() != '/') target += "/";
    return writeWhole(target + ksn_percent_encode(fileName, false), ksn_archive_item(*this));
}

bool KSFileItem::saveFileItemArrayToPlayListURL(const std::string& url, const std::string* name,
                                                const KSFileItemList& items) {
    // With a null name the URL is the playlist itself; otherwise it is the folder, and the name is
    // joined to it as given, without encoding. An empty list is written as zero bytes and not as
    // an archive.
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
    // After a short read the tail of the buffer would still be the zero bytes it was filled with,
    // so nothing is decoded.
    if (n != size) return std::nullopt;
    return ksn_unarchive_items(bytes);
}

bool KSFileItem::addFileItemToPlayListURL(const std::string& url, const std::shared_ptr<KSFileItem>& item) {
    // A URL that holds no playlist yet counts as an empty list, so the first add makes a playlist
    // of one item.
    KSFileItemList list = loadFileItemFromPlayListURL(url).value_or(KSFileItemList{});
    list.push_back(item);
    return saveFileItemArrayToPlayListURL(url, nullptr, list);
}

// ---- keyed archives ----
namespace {

// Adds one item to the archive and returns its object index, for use as the root or as an array
// member. Texts become objects of their own, referred to by index, while the numbers sit in the
// item's dictionary. Times and folder are not stored.
uint64_t archiveItem(platform::KeyedArchiveWriter& a, const KSFileItem& i) {
    plist_t d = nullptr;
    const uint64_t self = a.object("KSFileItem", {"KSFileItem", "NSObject"}, &d);
    plist_dict_set_item(d, "url", plist_new_uid(a.string(i.url)));
    plist_dict_set_item(d, "name", plist_new_uid(a.string(i.name())));
    plist_dict_set_item(d, "size", plist_new_uint(static_cast<uint64_t>(i.size)));
    // The step through uint32_t stops sign extension: attributes with the top bit set would
    // otherwise be written as a number above 0xFFFFFFFF, which unarchiveItem rejects.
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
    // The attributes are still 0 here, so setName appends no marker and the name stays as it was
    // stored.
    i->setName(name);
    plist_t size = plist_dict_get_item(obj, "size");
    plist_t attrs = plist_dict_get_item(obj, "attributes");
    // An absent text is read as empty, but without an integer size and integer attributes the item
    // is refused.
    if (!size || plist_get_node_type(size) != PLIST_UINT || !attrs || plist_get_node_type(attrs) != PLIST_UINT)
        return nullptr;
    uint64_t v = 0;
    plist_get_uint_val(size, &v);
    // A larger value would turn negative in the signed size field.
    if (v > static_cast<uint64_t>(INT64_MAX)) return nullptr;
    i->size = static_cast<int64_t>(v);
    plist_get_uint_val(attrs, &v);
    if (v > 0xFFFFFFFFull) return nullptr;
    i->attributes = static_cast<int32_t>(v);
    // The archive carries no time, so the hash is made with 0 in its place.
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
    // The members go in first because the array is built from their indices.
    for (const auto& i : items)
        refs.push_back(archiveItem(a, *i));
    return a.finish({{"root", a.array(refs)}});
}

std::optional<KSFileItemList> ksn_unarchive_items(const std::string& bytes) {
    platform::KeyedArchiveReader u(bytes);
    if (!u.valid()) return std::nullopt;
    plist_t root = u.at(u.topReference("root"), PLIST_DICT);
    if (!root) return std::nullopt;
    // A link file has a single item as its root and is returned as a list of one; a playlist has
    // an array.
    if (u.className(root) == "KSFileItem") {
        if (auto i = unarchiveItem(u, root)) return KSFileItemList{i};
        return std::nullopt;
    }
    auto members = u.arrayMembers(root);
    if (!members) return std::nullopt;
    KSFileItemList list;
    for (size_t k = 0; k < members->size(); ++k) {
        auto i = unarchiveItem(u, u.at((*members)[k], PLIST_DICT));
        // One bad member rejects the whole list, so callers never get a partial playlist. A
        // reference that is not a dictionary arrives in unarchiveItem as null and ends here too.
        if (!i) return std::nullopt;
        i->index = static_cast<int32_t>(k);
        list.push_back(i);
    }
    return list;
}

// ---- "netaccount" listings ----
ksn_file_item* ksn_playlist_dir(void*, const char* folderUrl, int32_t* count) {
    *count = 0;
    // The folder URL's decoded path names the playlist file on this device. Each failure returns
    // null with the count still 0, and so does an empty playlist; otherwise the result is an array
    // made with new[].
    const std::string path = ksn_local_resolve(url2Component(folderUrl).decodedPath());
    if (path.empty()) return nullptr;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return nullptr;
    std::string bytes;
    char buf[65536];
    size_t n;
    // Growth stops once the limit is passed, so the text takes at most one 64 KiB buffer more than
    // 16 MiB, however long the file is.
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

namespace {
// The initialiser runs for its side effect: it registers ksn_playlist_dir during static
// initialisation, and the bool only gives it something to initialise.
[[maybe_unused]] const bool kPlaylistsInstalled = [] {
    ksn_set_playlist_dir(ksn_playlist_dir);
    return true;
}();
} // namespace

// The archive library's link option names this symbol, so every program linking the library keeps this file and
// with it the "netaccount" listing.
extern "C" {
// A const at namespace scope has internal linkage by default; this declaration comes first so that
// the linker can see the symbol.
extern const int ksn_playlist_dir_linked;
const int ksn_playlist_dir_linked = 1;
}
