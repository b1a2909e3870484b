/*
 * Fills the shared shell::storeServices() object with lambdas that forward to ExtChecker and
 * FolderUtils. Paths cross as byte strings: fileNameText() turns them into QString on the way in,
 * fileNameBytes() back on the way out. The lambdas capture nothing, so each call asks for the
 * current path or locks afresh.
 */
#include "FolderView/LibraryServices.h"

#include "FolderView/FolderUtils.h"
#include "platform/foundation/FileNames.h"
#include "shell/ExtChecker.h"
#include "shell/StoreServices.h"

#include <QFile>
#include <QUrl>
#include <QVariantMap>

void installLibraryStoreServices() {
    shell::StoreServices& services = shell::storeServices();
    services.currentPath = [] { return platform::fileNameBytes(ExtChecker::currentPath()).toStdString(); };
    services.cutDocumentPath = [](const std::string& path) {
        return platform::fileNameBytes(ExtChecker::cutDocumentPath(platform::fileNameText(path.c_str()))).toStdString();
    };
    services.setBackupAttributeToFile = [](const std::string& path, bool enableBackup) {
        ExtChecker::SetBackupAttributeToFile(QUrl::fromLocalFile(platform::fileNameText(path.c_str())), enableBackup);
    };
    services.getPasswordList = [] {
        QVariantList list;
        // Each lock travels as a plain map, so the receiver needs no FolderLockEntry; the keys
        // "path" and "password" are the contract with it.
        for (const FolderLockEntry& e : FolderUtils::getPasswordList())
            list << QVariantMap{{QStringLiteral("path"), e.path}, {QStringLiteral("password"), e.password}};
        return list;
    };
    services.moveThumbnail = [](const std::string& src, const std::string& dst, bool isFolder) {
        FolderUtils::moveThumbnail(platform::fileNameText(src.c_str()), platform::fileNameText(dst.c_str()), isFolder);
    };
    services.deleteAllCacheFile = [] { FolderUtils::deleteAllCacheFile(); };
}
