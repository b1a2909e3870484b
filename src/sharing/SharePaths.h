#pragma once
// What the sharing servers may reach inside the shared folder: one check for every path a client names, and the
// rule for which entries a listing shows.
#include "FolderView/FolderUtils.h"

#include <QString>
#include <optional>

class SharePaths {
public:
    // root: the shared folder (Documents); it is resolved to its canonical form.
    explicit SharePaths(const QString& root);
    const QString& root() const { return m_root; }

    // The canonical path for an absolute path the client named (already joined to the client's current folder and
    // decoded): nothing when it leaves the root, passes through the internal data folder or into a locked folder.
    std::optional<QString> resolve(const QString& path) const;
    // Like resolve(), but a link in the last component is kept as the entry itself (what a delete or rename acts on).
    // The root itself is never such an entry.
    std::optional<QString> resolveEntry(const QString& path) const;
    // Client path ("/" is the root itself) to a full path, then resolve().
    std::optional<QString> resolveClientPath(const QString& clientPath) const;
    // The path as the client sees it: "/" for the root, "/Movies" below it.
    QString visiblePath(const QString& fullPath) const;

    // True when a listing of `folder` must leave out the entry `name`: empty and dot names (the internal data folder
    // among them), "Inbox" at the root, and locked folders.
    bool isHiddenEntry(const QString& folder, const QString& name) const;
    // True when the folder (full path) or one above it inside the root is locked.
    bool isLockedPath(const QString& fullPath) const;
    // True when a locked folder lies at or below the path: moving or removing it would take the lock's folder along.
    bool holdsLockedFolder(const QString& fullPath) const;

private:
    QString m_root;
};

// The library's folder locks, read again only when their file changed (main loop only).
FolderLockList currentFolderLocks();

// Renames without replacing an entry at `to`; false with errno set (EEXIST when `to` is there).
bool renameNoReplace(const QByteArray& from, const QByteArray& to);
// Creates a new hidden file in `folder` to receive the bytes of `name` until they are complete; listings never show
// it. The open descriptor (-1 with errno set when none could be made) and its path.
int createHiddenTemporary(const QString& folder, const QString& name, QString* path);

// The name of the folder the servers never show or enter.
inline const QString kInternalDataFolder = QStringLiteral(".__InternalData__");
