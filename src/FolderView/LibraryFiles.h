#pragma once
// The library's changes on disk, made safe: names typed by the user are one path component, nothing is ever
// replaced, a folder never moves into itself, and what the library keeps about an item (its thumbnails and the
// locks at or under it) follows the item only when the item itself has moved or gone.
#include "FolderView/FolderUtils.h"

#include <QString>

namespace library {

// One path component: not empty, not "." or "..", without "/" or NUL.
bool isValidItemName(const QString& name);
// Joins a folder and a typed name; empty when the name is not a valid component.
QString childPath(const QString& folder, const QString& name);

// Lock-form path test on whole components: `path` is `folder` or lies under it.
bool isAtOrUnder(const QString& path, const QString& folder);
// True when the folder or anything below it is locked.
bool subtreeHasLock(const QString& path, const FolderLockList& locks);

// Creates one folder (no intermediate folders); false when it exists or cannot be made.
bool createFolder(const QString& path);
// Moves a file or folder without replacing anything; its thumbnails and locks follow on success.
bool moveEntry(const QString& src, const QString& dst);
// Removes a file or folder (links themselves, never what they point to) with its thumbnails and, when
// `withLocks`, the locks at or under it.
bool removeEntry(const QString& path, bool withLocks);

} // namespace library
