/*
 * Keeps the bookmark list in memory and turns it into a keyed archive and back. Loading reads the
 * file, decodes it and takes over the result only if the whole archive was accepted. The methods
 * that change the list edit the vector first and then write the complete list through
 * saveBookmark.
 */
#include "WIFIView/Bookmark.h"

#include "FolderView/FolderUtils.h"
#include "platform/foundation/AddressText.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/KeyedArchive.h"

#include <QDir>
#include <QFileInfo>

namespace {
// 16u << 20 is 16,777,216 bytes; it limits both the file read and the archive reader.
constexpr size_t kMaxBookmarkFile = 16u << 20;
}

std::string archiveBookmarks(const std::vector<BookmarkItem>& items) {
    platform::KeyedArchiveWriter a;
    std::vector<uint64_t> refs;
    for (const BookmarkItem& item : items) {
        plist_t d = nullptr;
        const uint64_t self = a.object("BookmarkItem", {"BookmarkItem", "NSObject"}, &d);
        // Texts are archive objects of their own, and the item's dictionary holds just their UIDs.
        // The order of refs becomes the array order, which is the user's order.
        plist_dict_set_item(d, "Name", plist_new_uid(a.string(item.name().toStdString())));
        plist_dict_set_item(d, "URL", plist_new_uid(a.string(item.url().toStdString())));
        refs.push_back(self);
    }
    return a.finish({{"Bookmark", a.array(refs)}});
}

std::optional<std::vector<BookmarkItem>> unarchiveBookmarks(const std::string& bytes) {
    platform::KeyedArchiveReader u(bytes, kMaxBookmarkFile);
    if (!u.valid()) return std::nullopt;
    auto members = u.arrayMembers(u.at(u.topReference("Bookmark"), PLIST_DICT));
    if (!members) return std::nullopt;
    // A missing key and the archive's nil ("$null", object 0) read as an empty text; anything else must be a clean
    // string, or the file is refused whole.
    auto textOf = [&u](plist_t ref) -> std::optional<std::string> {
        if (!ref || platform::plistUidOf(ref) == 0u) return std::string();
        auto t = u.text(ref);
        if (!t || !platform::plistCleanText(*t)) return std::nullopt;
        return t;
    };
    std::vector<BookmarkItem> out;
    for (plist_t ref : *members) {
        plist_t obj = u.at(ref, PLIST_DICT);
        // One entry of another class refuses the whole list, so a partly understood file never
        // loads as a shortened one.
        if (!obj || u.className(obj) != "BookmarkItem") return std::nullopt;
        auto name = textOf(plist_dict_get_item(obj, "Name"));
        auto url = textOf(plist_dict_get_item(obj, "URL"));
        if (!name || !url) return std::nullopt;
        out.emplace_back(QString::fromStdString(*name), QString::fromStdString(*url));
    }
    return out;
}

Bookmark::Bookmark() {
    loadBookmark();
}

QString Bookmark::plistFileForBookmark() {
    return FolderUtils::documentPath() + QStringLiteral("/.__InternalData__/bookmark.plist");
}

void Bookmark::loadBookmark() {
    // Emptied first, so a failed read or decode leaves an empty list and not the previous one.
    m_bookmark.clear();
    std::string bytes;
    if (!platform::readWholeFile(plistFileForBookmark().toStdString(), bytes, kMaxBookmarkFile + 1)) return;
    if (auto list = unarchiveBookmarks(bytes)) m_bookmark = std::move(*list);
}

bool Bookmark::saveBookmark() {
    const QString path = plistFileForBookmark();
    // The folder may not exist yet at the first save.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return platform::writeFileAtomically(path.toStdString(), archiveBookmarks(m_bookmark));
}

void Bookmark::addBookmarkWithName_AndURL(const QString& name, const QString& address) {
    // A login typed into the address is not kept in the file.
    const QString url = platform::withoutUserInfo(address);
    // The comparison uses the address without its login, so two entries differing only there count
    // as the same. The same URL under another name is still added.
    bool present = false;
    for (const BookmarkItem& item : m_bookmark)
        if (item.name() == name && item.url() == url) present = true;
    if (!present) m_bookmark.emplace_back(name, url);
    saveBookmark();
}

void Bookmark::reorderBookmark_toIndex(int oldIndex, int newIndex) {
    if (oldIndex < 0 || oldIndex >= count() || newIndex < 0 || newIndex >= count()) return;
    // Copied before the erase destroys it. newIndex is the position after the removal: moving 0 to
    // 2 in A, B, C, D leaves B, C, D, and the insert gives B, C, A, D. The last valid index
    // therefore puts the item at the end.
    BookmarkItem item = m_bookmark[static_cast<size_t>(oldIndex)];
    m_bookmark.erase(m_bookmark.begin() + oldIndex);
    m_bookmark.insert(m_bookmark.begin() + newIndex, item);
    saveBookmark();
}

void Bookmark::removeBookmarkAtIndex(int index) {
    if (index < 0 || index >= count()) return;
    m_bookmark.erase(m_bookmark.begin() + index);
    saveBookmark();
}

QString Bookmark::nameOfBookmarkAtIndex(int index) const {
    // An index outside the list gives a null text.
    return index >= 0 && index < count() ? m_bookmark[static_cast<size_t>(index)].name() : QString();
}

QString Bookmark::urlOfBookmarkAtIndex(int index) const {
    return index >= 0 && index < count() ? m_bookmark[static_cast<size_t>(index)].url() : QString();
}
