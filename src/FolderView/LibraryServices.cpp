#include "FolderView/LibraryServices.h"

#include "FolderView/FolderUtils.h"
#include "shell/ExtChecker.h"
#include "shell/StoreServices.h"

#include <QFile>
#include <QUrl>
#include <QVariantMap>

void installLibraryStoreServices() {
    shell::StoreServices& services = shell::storeServices();
    services.currentPath = [] { return QFile::encodeName(ExtChecker::currentPath()).toStdString(); };
    services.cutDocumentPath = [](const std::string& path) {
        return QFile::encodeName(ExtChecker::cutDocumentPath(QFile::decodeName(path.c_str()))).toStdString();
    };
    services.setBackupAttributeToFile = [](const std::string& path, bool enableBackup) {
        ExtChecker::SetBackupAttributeToFile(QUrl::fromLocalFile(QFile::decodeName(path.c_str())), enableBackup);
    };
    services.getPasswordList = [] {
        QVariantList list;
        for (const FolderLockEntry& e : FolderUtils::getPasswordList())
            list << QVariantMap{{QStringLiteral("path"), e.path}, {QStringLiteral("password"), e.password}};
        return list;
    };
    services.moveThumbnail = [](const std::string& src, const std::string& dst, bool isFolder) {
        FolderUtils::moveThumbnail(QFile::decodeName(src.c_str()), QFile::decodeName(dst.c_str()), isFolder);
    };
    services.deleteAllCacheFile = [] { FolderUtils::deleteAllCacheFile(); };
}
