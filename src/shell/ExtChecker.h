#pragma once
// File kinds by name extension, Documents paths, size and time texts, and the backup attribute.
// Class methods only; the one piece of state is the library's current folder.
#include <QImage>
#include <QString>
#include <QUrl>
#include <cstdint>

// The extended attribute that stands for a file's extension-hidden flag.
inline constexpr const char* kExtensionHiddenAttribute = "user.kestrel.extension-hidden";

class ExtChecker {
public:
    ExtChecker() = delete;

    // --- Paths ---
    // The Documents folder, without a trailing separator.
    static QString getDocumentPath();
    // The same path; the stores build their file names from it.
    static QString getSystemDocument();
    // The folder the media library shows, symbolic links resolved. It is set by each listing; the process working
    // directory is never changed for it (other threads resolve relative paths against that). Until a folder has
    // been listed this is the Documents folder.
    static QString currentPath();
    static void setCurrentPath(const QString& path);
    // A path inside Documents loses its leading Documents part ("<Documents>/Movies/a.mkv" -> "/Movies/a.mkv",
    // the Documents path itself -> ""). Anything else, a sibling such as "<Documents>2/x" included, is unchanged.
    static QString cutDocumentPath(const QString& path);
    // The full path for a full or Documents-relative path. ".." components are resolved textually and cannot
    // climb above Documents.
    static QString pastePathFromDocument(const QString& path);
    // The Documents-relative form of a full or relative path, rooted at "/" with "." and ".." resolved so that it
    // cannot climb out ("" for Documents itself).
    static QString insideDocuments(const QString& path);
    // 1 when the item itself (a symbolic link is not followed) is a folder, else 0.
    static int isDirectory(const QString& path);
    // The item's own size; 0 when it cannot be read.
    static uint64_t getFileSize(const QString& path);
    // 1 when the current folder, or a folder above it inside the library (the root itself is not asked), carries the
    // extension-hidden mark (kExtensionHiddenAttribute set to "1" or "true"); 0 when none does, or an item's
    // attributes cannot be read.
    static int isCurrentPathLocked();

    // --- Types ---
    // The 1-based position of ext in list (a null-terminated array), ignoring case; 0 when absent.
    static int compareArrayWithExt(const QString& ext, const char* const* list);
    // The same for the extension of a file name or path.
    static int compareArray(const QString& path, const char* const* list);
    // The text after the last "." of the last path component; empty when there is none.
    static QString extensionOf(const QString& path);

    static int isVideo(const QString& path);
    static int isMusic(const QString& path);
    static int isSubtitle(const QString& path);
    static int isQuickTimeVideo(const QString& path);
    static int isUnsupported(const QString& path);
    static int isWebView(const QString& path);
    static int isContainerConvert(const QString& path);
    static int isHybrid(const QString& path);
    static int isMpegVideo(const QString& path);
    static int isQuickTimeAudio(const QString& path);
    static bool isMedia(const QString& path);

    // --- Images ---
    // The image of a file extension for list cells; "smil" shares the image of "smi".
    static QImage getExtensionImage(const QString& ext);
    // The resource name getExtensionImage() loads.
    static QString extensionImageName(const QString& ext);
    static QImage getFolderImage();
    // The small kind icon of an extension: the folder picture for "__DIRECTORY__", else "icon_<kind>.png" of the
    // extension's kind (compared ignoring case), else "icon_ETC.png".
    static QImage getImageFromExt(const QString& ext);
    // The resource name getImageFromExt() loads (empty for the folder picture).
    static QString imageNameFromExt(const QString& ext);
    // The folder picture for a folder, else the kind icon of the file's extension.
    static QImage getImageFromFile(const QString& path);
    // "__DIRECTORY__" for a folder, else the extension, or "Unknown" when there is none.
    static QString getExt(const QString& path);

    // --- Texts ---
    static QString getFileSizeToString(uint64_t size);
    static QString secToNString(int seconds, bool minus);
    static QString getFileAndFolderCountToString(int folders, int files);
    // The entries directly in a folder: folders into *folderCount, everything else into the result. An entry that
    // cannot be read makes both 0.
    static int getFileCountInFolder(const QString& path, int* folderCount);
    // getFileAndFolderCountToString() of a folder's counts.
    static QString getSubFolderToString(const QString& path);

    // --- Backup ---
    // Marks one file as included in or excluded from backups (the "user.xdg.robots.backup" attribute). A relative
    // path is taken in the library's current folder.
    static bool SetBackupAttributeToFile(const QUrl& url, bool enableBackup);
    // Applies the backup flag to everything below Documents except the hidden data folder itself (what lies inside
    // it is included). Does nothing in a simulator.
    static void enableBackup(bool enable);
    // enableBackup() with the backup setting.
    static void iCloudBackupCheck();
    // Moves what the caches folder's "Documents" holds into Documents, replacing entries of the same relative path
    // (the hidden data folder itself stays, its entries move one by one).
    static void moveCacheToDoc();
};

// True when running in a device simulator. Never on a desktop, whatever its model ("x86_64" included).
bool isSimulator();

// Converts `length` bytes from charset `from` to charset `to` (iconv names). Returns a zero-terminated buffer
// allocated with malloc, which the caller frees, or nullptr when a charset is unknown, the input ends in a truncated
// character, or the input is invalid and `discard` is 0. With `discard` non-zero, invalid input is skipped.
char* ftpToUTF8(const char* from, const char* to, const char* input, int32_t length, int discard);
