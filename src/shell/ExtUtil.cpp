#include "shell/ExtUtil.h"

#include "platform/foundation/Bundle.h"
#include "shell/ExtChecker.h"

QString ExtUtil::getDocumentPath() {
    return ExtChecker::getDocumentPath();
}
QString ExtUtil::currentPath() {
    return ExtChecker::currentPath();
}
QString ExtUtil::cutDocumentPath(const QString& path) {
    return ExtChecker::cutDocumentPath(path);
}
QString ExtUtil::pastePathFromDocument(const QString& path) {
    return ExtChecker::pastePathFromDocument(path);
}
int ExtUtil::isDirectory(const QString& path) {
    return ExtChecker::isDirectory(path);
}

QImage ExtUtil::getFolderImage() {
    return QImage(platform::Bundle::pathForResource(QStringLiteral("ex_icon_folder.png")));
}
