/*
 * Creates, moves and removes items on disk, handing the system calls the byte form of each path
 * from local(). moveEntry() and removeEntry() change the disk first and touch thumbnails and locks
 * only once that has worked. Failure comes back as a plain false.
 */
#include "FolderView/LibraryFiles.h"

#include "platform/foundation/FileMove.h"
#include "platform/foundation/FileNames.h"

#include <QFile>
#include <filesystem>
#include <sys/stat.h>

namespace library {

namespace {
std::string local(const QString& path) {
    return platform::fileNameBytes(path).toStdString();
}
// lstat() looks at a link itself, so a link to a folder is no folder here, nor is a missing path.
bool isFolder(const QString& path) {
    struct stat st {};
    return ::lstat(local(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

bool isValidItemName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString childPath(const QString& folder, const QString& name) {
    if (!isValidItemName(name)) return QString();
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool isAtOrUnder(const QString& path, const QString& folder) {
    if (folder.isEmpty()) return false;
    // With folder "/a/b" (4 characters), "/a/b/c" has '/' at index 4 and passes; "/a/bc" has 'c'
    // there and fails.
    return path == folder || (path.startsWith(folder) && path.size() > folder.size() && path.at(folder.size()) == u'/');
}

bool subtreeHasLock(const QString& path, const FolderLockList& locks) {
    const QString form = FolderUtils::lockForm(path);
    for (const FolderLockEntry& e : locks)
        if (isAtOrUnder(e.path, form)) return true;
    return false;
}

bool createFolder(const QString& path) {
    return ::mkdir(local(path).c_str(), 0755) == 0;
}

bool moveEntry(const QString& src, const QString& dst) {
    // Asked before the move: afterwards nothing is left at src to look at.
    const bool folder = isFolder(src);
    // LocalFolderExplorer reads errno after a false, so put no other call between the failed move
    // and the return.
    if (!platform::moveItem(local(src), local(dst))) return false;
    FolderUtils::moveThumbnail(src, dst, folder);
    FolderUtils::movePassword(src, dst);
    return true;
}

bool removeEntry(const QString& path, bool withLocks) {
    std::error_code ec;
    const bool folder = isFolder(path);
    // A path that does not exist sets no error and counts as removed.
    std::filesystem::remove_all(std::filesystem::path(local(path)), ec);
    if (ec) return false;
    if (folder) {
        std::filesystem::remove_all(std::filesystem::path(local(FolderUtils::thumbnailFolderPath(path))), ec);
    } else {
        FolderUtils::deleteThumbnail(path);
    }
    if (withLocks) {
        FolderLockList locks = FolderUtils::getPasswordList();
        const QString form = FolderUtils::lockForm(path);
        const qsizetype before = locks.size();
        locks.removeIf([&](const FolderLockEntry& e) { return isAtOrUnder(e.path, form); });
        if (locks.size() != before) FolderUtils::setPassword(&locks);
    }
    return true;
}

} // namespace library
