#pragma once
// What the stores need from the path utilities and the media library's folder locks. Those live in other parts of
// the program (the media library builds on the stores, not the other way round), so they are reached through these
// hooks, which start-up fills in. The defaults are enough for the stores to work on their own.
#include <QVariantList>
#include <functional>
#include <string>

namespace shell {

struct StoreServices {
    // The library's current folder (ExtChecker::currentPath). Default: the Documents root.
    std::function<std::string()> currentPath;
    // The path with the Documents root taken off its front (ExtChecker::cutDocumentPath).
    std::function<std::string(const std::string& path)> cutDocumentPath;
    // Marks a file as backed up or not (ExtChecker::SetBackupAttributeToFile). Default: nothing.
    std::function<void(const std::string& path, bool enableBackup)> setBackupAttributeToFile;
    // The folder-lock list (FolderUtils::getPasswordList): dictionaries with "path" and "password".
    // Default: the array in ".__InternalData__/password.plist".
    std::function<QVariantList()> getPasswordList;
    // Moves a file's or folder's thumbnail cache (FolderUtils::moveThumbnail). Default: nothing.
    std::function<void(const std::string& src, const std::string& dst, bool isFolder)> moveThumbnail;
    // Removes every cached thumbnail (FolderUtils::deleteAllCacheFile). Default: nothing.
    std::function<void()> deleteAllCacheFile;
};

// The hooks in use. Set them before ReadInformation; unset members fall back to the defaults.
StoreServices& storeServices();
// The defaults, for tests that replaced some hooks.
void resetStoreServices();

// Call helpers that fall back to the defaults.
std::string storeCurrentPath();
std::string storeCutDocumentPath(const std::string& path);
void storeSetBackupAttribute(const std::string& path, bool enableBackup);
QVariantList storePasswordList();
void storeMoveThumbnail(const std::string& src, const std::string& dst, bool isFolder);
void storeDeleteAllCacheFile();

} // namespace shell
