#pragma once
// The web browser's bookmarks: named addresses in the user's order, kept in "bookmark.plist" in the hidden data
// folder as a keyed archive (top-level key "Bookmark": an array of "BookmarkItem" objects with the string keys
// "Name" and "URL"). The file is replaced whole after every change.
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class BookmarkItem {
public:
    BookmarkItem() = default;
    BookmarkItem(const QString& name, const QString& url) : m_name(name), m_url(url) {}
    const QString& name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    const QString& url() const { return m_url; }
    void setUrl(const QString& url) { m_url = url; }

private:
    QString m_name;
    QString m_url;
};

class Bookmark {
public:
    // Loads the file; a missing, unreadable or damaged file gives an empty list.
    Bookmark();

    // The file's absolute path.
    static QString plistFileForBookmark();
    void loadBookmark();
    // Replaces the file atomically; false when it could not be written (the list in memory stays).
    bool saveBookmark();

    // Adds at the end unless a bookmark with exactly this name and URL exists; saves in either case.
    void addBookmarkWithName_AndURL(const QString& name, const QString& url);
    // Moves the bookmark at oldIndex to newIndex; saves. Indexes outside the list change nothing.
    void reorderBookmark_toIndex(int oldIndex, int newIndex);
    void removeBookmarkAtIndex(int index);
    int count() const { return static_cast<int>(m_bookmark.size()); }
    QString nameOfBookmarkAtIndex(int index) const;
    QString urlOfBookmarkAtIndex(int index) const;

    const std::vector<BookmarkItem>& bookmark() const { return m_bookmark; }

private:
    std::vector<BookmarkItem> m_bookmark;
};

// The archive bytes of a list, and back; nullopt for anything that is not such an archive.
std::string archiveBookmarks(const std::vector<BookmarkItem>& items);
std::optional<std::vector<BookmarkItem>> unarchiveBookmarks(const std::string& bytes);
