#pragma once
// The local library's rules: listing a folder into a folder list, the sort order, play-list filters, the subtitle
// that goes with a movie, the thumbnail cache paths and the folder locks kept in "password.plist".
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Kinds of a folder-list entry ("type"), as the file attributes name them.
inline const QString kFileTypeDirectory = QStringLiteral("NSFileTypeDirectory");
inline const QString kFileTypeRegular = QStringLiteral("NSFileTypeRegular");
inline const QString kFileTypeSymbolicLink = QStringLiteral("NSFileTypeSymbolicLink");
inline const QString kFileTypeSocket = QStringLiteral("NSFileTypeSocket");
inline const QString kFileTypeCharacterSpecial = QStringLiteral("NSFileTypeCharacterSpecial");
inline const QString kFileTypeBlockSpecial = QStringLiteral("NSFileTypeBlockSpecial");
inline const QString kFileTypeUnknown = QStringLiteral("NSFileTypeUnknown");
// The phone's back row.
inline const QString kBackButtonType = QStringLiteral("BackButtonType");

// One item of a folder list. Lists hold shared references: the browser, the file view and the player screen see the
// same entry objects.
struct FolderListEntry {
    QString name;               // "name": one path component, as the listing returned it
    qint64 size = 0;            // "size": the item's own size (for a folder or link, its directory entry)
    QString type;               // "type": one of the kinds above; a symbolic link is listed as a folder
    QDateTime creationDate;     // NSFileCreationDate; invalid when the file system keeps none
    std::optional<bool> select; // "select": the edit-mode mark, once the file view has set it
};
using FolderListEntryRef = std::shared_ptr<FolderListEntry>;
using FolderList = QList<FolderListEntryRef>;

// An entry from its dictionary form ("name", "size", "type", NSFileCreationDate).
FolderListEntryRef folderListEntryFromMap(const QVariantMap& map);

enum FolderSortMode : uint8_t {
    FolderSortName = 0,
    FolderSortSize = 1,
    FolderSortType = 2,   // by extension
    FolderSortDate = 3,   // newest first
    FolderSortRandom = 4, // a shuffle within folders and within files
};

// One folder lock: the folder's path in lock form and its four-digit code.
struct FolderLockEntry {
    QString path;     // "path"
    QString password; // "password"
    bool operator==(const FolderLockEntry&) const = default;
};
using FolderLockList = QList<FolderLockEntry>;

class FolderUtils {
public:
    FolderUtils() = delete;

    // --- Library root and listing ---
    // The library root (Documents) without a trailing separator.
    static QString documentPath();
    // The path relative to the root's parent: "<root>/A" -> "/Documents/A"; the parent itself -> "". Paths elsewhere
    // come back unchanged.
    static QString relativePath(const QString& path);
    // Empties data and fills it with the folder's entries, sorted. Also makes the folder the library's current folder
    // (ExtChecker::currentPath()). An unreadable folder gives an empty list.
    static void makeListFromPath(const QString& path, FolderList& data);
    // The folder's entries in the file system's order, unsorted, without touching any process-wide state (listing
    // workers use it). `cancelled`, when given, is asked now and then; once it answers true the list comes back
    // empty.
    static FolderList listFolder(const QString& path, const std::function<bool()>& cancelled = {});
    // Sorts in place: by kind (folders first), then by the sort mode.
    static void sortPathArray(FolderList& data);
    // The same in a given mode and direction; the date order reads dates that entries lack from `folder`. Safe on any
    // thread.
    static void sortPathArray(FolderList& data, uint8_t mode, bool descending, const QString& folder);
    static uint8_t sortMode();
    static void setSortMode(uint8_t mode);
    static uint32_t descending();
    static void setDescending(uint32_t descending);
    // Names compared case-insensitively with digit runs by value, in the user's locale ("a2" before "A10").
    static int compareNames(const QString& a, const QString& b);

    // --- Play lists ---
    // Files that are subtitles or at least 102400 bytes, in list order.
    static FolderList allocMediaListFromFolderList(const FolderList& list);
    // Music names of more than 102400 bytes, in list order.
    static FolderList allocMusicListFromFolderList(const FolderList& list);
    // The first entry named exactly `name`; -1 when none.
    static int getFileIndexFromFolderList(const QString& name, const FolderList& list);
    // "name" of an entry; empty when the index is outside the list.
    static QString getName(const FolderList& list, int index);
    // "size" of an entry; 0 when the index is outside the list.
    static qint64 getLength(const FolderList& list, int index);
    // The subtitle entry for a movie path or name: the same base name ignoring case, else the nearest name by edit
    // distance when it is below a quarter of the base name's length. -1 when none fits.
    static int findSubIndex(const QString& movie, const FolderList& list);
    // "name" of the entry findSubIndex() picks; empty when none fits.
    static QString findSub(const QString& movie, const FolderList& list);
    // Appends an entry for `folder` and then, depth first in listing order, for every real folder below it (links are
    // not followed). An entry's name is the last component of `root`, "/" and the folder's path below `root` (the
    // library root, as a rule); the root's own entry has the root's last component alone. The hidden data folder and
    // what is in it are left out.
    static void makeDirListFromPath(const QString& root, const QString& folder, FolderList& data);

    // --- Thumbnail cache ---
    // <root>/.__InternalData__/cache
    static QString thumbnailCacheRoot();
    // The cached thumbnail of a file: the cache root + the file's path inside the library + ".jpg".
    static QString thumbnailPath(const QString& fullPath);
    // The cache folder of a library folder.
    static QString thumbnailFolderPath(const QString& folderPath);
    // The file's cached thumbnail; a null image when there is none.
    static QImage getThumbnailFromFileCache(const QString& fullPath);
    static void deleteThumbnail(const QString& fullPath);
    static void deleteAllCacheFile();
    // Moves a file's thumbnail (isFolder false) or a folder's cache folder to the place of dst.
    static void moveThumbnail(const QString& src, const QString& dst, bool isFolder);
    // Writes a file's thumbnail (JPEG, quality 50, atomically), creating its folders.
    static void writeThumbnailFromImage(const QImage& image, const QString& fullPath);
    // Wraps packed RGB24 pixels without copying; the image frees `rgb` with free() when it lets go of it.
    // bytesPerLine defaults to width * 3 (no padding).
    static QImage makeImageFromRGB(uint8_t* rgb, int width, int height, int bytesPerLine = 0);
    // The image drawn at exactly width × height.
    static QImage resizeImage(const QImage& image, int width, int height);

    // --- Folder locks ---
    // <root>/.__InternalData__/password.plist
    static QString passwordListPath();
    // Every "/." replaced by "/" from the left in the part below the library root: the path a lock entry stores.
    static QString lockForm(const QString& path);
    // The index of the lock whose path is the lock form of `path`; -1 when the folder is not locked.
    static int findLock(const FolderLockList& list, const QString& path);
    // The locks in "password.plist"; empty when it is missing or unreadable. A list written under an earlier
    // location of the library is converted and saved first.
    static FolderLockList getPasswordList();
    // Writes the whole list atomically; nullptr writes nothing.
    static void setPassword(const FolderLockList* list);
    static void deletePassword(const QString& path);
    // Moves the lock of a folder and the locks of the folders inside it from src to dst.
    static void movePassword(const QString& src, const QString& dst);
    // Moves a folder with its thumbnails and locks. The folder moves first (never over an existing item); the cache
    // and the locks follow only when it has moved. False when the folder could not be moved.
    static bool moveFolder(const QString& src, const QString& dst);
    // True when an entry names a library root other than the current one.
    static bool isOldTypePasswordList(const FolderLockList& list);
    // Moves such entries under the current root, keeps the later of two entries for one path, and saves the list.
    static FolderLockList saveNewTypePassword(const FolderLockList& list);
    // <root>/.__InternalData__/password_ftp.plist, a list in the form of "password.plist".
    static QString ftpPasswordListPath();
    // Its entries, each with its password from the keyring (the file keeps the password fields empty). Empty when
    // the file is missing or unreadable.
    static FolderLockList getFtpPasswordList();
    // Writes the whole list atomically, the passwords to the keyring and their fields empty; nullptr writes nothing.
    static void setFtpPassword(const FolderLockList* list);
};

// Edit distance (insert, delete, substitute each 1) between two byte strings.
unsigned levenshtein(const char* a, const char* b);
// Name order for the sharing servers' folder pages: with a context folder, a name that is a folder there goes
// before one that is not; otherwise compareNames().
int intSort(const QString& a, const QString& b, const QString& contextFolder = QString());
