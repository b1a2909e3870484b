#pragma once
// The second set of path helpers; the same behaviour as ExtChecker's.
#include <QImage>
#include <QString>

class ExtUtil {
public:
    ExtUtil() = delete;

    static QString getDocumentPath();
    static QString currentPath();
    static QString cutDocumentPath(const QString& path);
    static QString pastePathFromDocument(const QString& path);
    static int isDirectory(const QString& path);
    static QImage getFolderImage();
};
