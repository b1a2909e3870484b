/*
 * Routes the stores' calls to replaceable hooks held in one process-wide StoreServices object.
 * Each helper tests its hook at the moment of the call, so a hook set later takes effect at once;
 * an unset one leads to a built-in default or to nothing.
 */
#include "shell/StoreServices.h"

#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"

namespace shell {

StoreServices& storeServices() {
    static StoreServices services;
    return services;
}

void resetStoreServices() {
    // Assigns over the same object, so references obtained earlier remain valid and see the
    // cleared hooks.
    storeServices() = StoreServices();
}

std::string storeCurrentPath() {
    if (storeServices().currentPath) return storeServices().currentPath();
    return platform::documentsPath();
}

std::string storeCutDocumentPath(const std::string& path) {
    if (storeServices().cutDocumentPath) return storeServices().cutDocumentPath(path);
    // Only a whole leading folder counts: "Documents2/x" is not inside "Documents".
    const std::string root = platform::documentsPath();
    // The root itself becomes an empty text; anything below it keeps its leading slash, so
    // "<root>/a.txt" gives "/a.txt".
    if (path == root) return std::string();
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return path;
}

void storeSetBackupAttribute(const std::string& path, bool enableBackup) {
    if (storeServices().setBackupAttributeToFile) storeServices().setBackupAttributeToFile(path, enableBackup);
}

QVariantList storePasswordList() {
    if (storeServices().getPasswordList) return storeServices().getPasswordList();
    QVariant list = platform::readPlist(platform::internalDataPath() + "/password.plist");
    // Content that is not an array counts as an empty list.
    return list.typeId() == QMetaType::QVariantList ? list.toList() : QVariantList();
}

void storeMoveThumbnail(const std::string& src, const std::string& dst, bool isFolder) {
    if (storeServices().moveThumbnail) storeServices().moveThumbnail(src, dst, isFolder);
}

void storeDeleteAllCacheFile() {
    if (storeServices().deleteAllCacheFile) storeServices().deleteAllCacheFile();
}

} // namespace shell
