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
    // ExtChecker::getImageFromExt(), with the plain video icon for "ogm".
    static QImage getImageFromExt(const QString& ext);
    static QString imageNameFromExt(const QString& ext);

    // "12 KB" when the number is within a tenth of a whole number, else "12.3 KB".
    static QString stringForNumber(double number, const QString& units);
    // For a folder URL or path ending in "/": the last folder's name, or "Root" when there is no folder below the
    // host (or the top).
    static QString getLastFolderName(const QString& path);
    // The text up to and including the "/" in front of the last folder's name; the text itself at the root.
    static QString getLastFolderPath(const QString& path);
};
