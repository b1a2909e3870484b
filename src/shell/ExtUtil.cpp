/*
 * Answers path, folder and icon questions, handing most of them to ExtChecker, and does its own
 * number formatting and folder splitting. An extension becomes an icon name, then a bundle
 * resource path, then a loaded image. Both last-folder getters cut the text at the offsets
 * folderParts finds, so name and parent path agree.
 */
#include "shell/ExtUtil.h"

#include "platform/foundation/Bundle.h"
#include "shell/ExtChecker.h"

#include <cmath>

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

QString ExtUtil::imageNameFromExt(const QString& ext) {
    if (ext.compare(QLatin1String("ogm"), Qt::CaseInsensitive) == 0) return QStringLiteral("icon_video.png");
    return ExtChecker::imageNameFromExt(ext);
}

QImage ExtUtil::getImageFromExt(const QString& ext) {
    // Matched exactly, case included, and before the name lookup, which would treat the marker as
    // an extension.
    if (ext == QLatin1String("__DIRECTORY__")) return getFolderImage();
    return QImage(platform::Bundle::pathForResource(imageNameFromExt(ext)));
}

QString ExtUtil::stringForNumber(double number, const QString& units) {
    // floor keeps the fraction in [0, 1) for negatives too: -2.05 gives 0.95 and prints as "-2".
    const double fraction = number - std::floor(number);
    if (fraction < 0.1 || fraction > 0.9)
        return QString::asprintf("%.0f %s", std::round(number), qUtf8Printable(units));
    return QString::asprintf("%.1f %s", number, qUtf8Printable(units));
}

namespace {

// The trimmed text, where its part after "://" begins, and the folder name's start and end (end before a final "/").
struct FolderParts {
    QString text;
    // Stays -1 when there is no folder; both getters test for that.
    qsizetype nameStart = -1;
    qsizetype nameEnd = -1;
};

FolderParts folderParts(const QString& path) {
    FolderParts p;
    p.text = path.trimmed();
    const qsizetype scheme = p.text.indexOf(QLatin1String("://"));
    const qsizetype rest = scheme < 0 ? 0 : scheme + 3;
    if (p.text.mid(rest).count(u'/') <= 1) return p; // the host or the top: no folder
    p.nameEnd = p.text.endsWith(u'/') ? p.text.size() - 1 : p.text.size();
    p.nameStart = p.text.lastIndexOf(u'/', p.nameEnd - 1) + 1;
    return p;
}

} // namespace

QString ExtUtil::getLastFolderName(const QString& path) {
    const FolderParts p = folderParts(path);
    if (p.nameStart < 0) return QStringLiteral("Root");
    return p.text.mid(p.nameStart, p.nameEnd - p.nameStart);
}

QString ExtUtil::getLastFolderPath(const QString& path) {
    const FolderParts p = folderParts(path);
    if (p.nameStart < 0) return p.text;
    return p.text.left(p.nameStart);
}
