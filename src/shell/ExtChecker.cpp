/*
 * Sorts files into kinds by name extension, picks their icons, translates between full and
 * Documents-relative paths, formats sizes, times and counts, and marks or moves files on disk. The
 * kind tests come down to compareArrayWithExt(), whose 1-based position in a null-terminated list
 * also selects the icon name. Path translation is textual, while the calls that read or mark items
 * first turn the name into file system bytes with encoded(). The current folder is the one piece
 * of changing state; it sits behind a mutex and is used by the lock test and for relative backup
 * names.
 */
#include "shell/ExtChecker.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileMove.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/Paths.h"
#include "shell/SettingValue.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// The closing nullptr ends the scan in compareArrayWithExt(). Callers receive an entry's position,
// so inserting one in the middle changes the numbers returned for those after it.
const char* const kSoftwareVideo[] = {"avi", "mkv",  "wmv", "mpg", "rm",   "vob", "dat",
                                      "ogm", "rmvb", "flv", "mts", "m2ts", "asf", nullptr};
// "mp3" and "m4a" stand here as well as in kMusic, so isVideo() accepts them: "a.mp3" gives 4.
const char* const kQuickTimeVideo[] = {"mov", "3gp", "mp4", "mp3", "m4a", "m4v", nullptr};
const char* const kMusic[] = {"mp3", "m4a", "wav", "wma", "flac", "ape", nullptr};
const char* const kSubtitle[] = {"srt", "smi", "txt", "ass", "smil", nullptr};
const char* const kQuickTimeAudio[] = {"mp3", "m4a", nullptr};
const char* const kContainerConvert[] = {"mkv", "avi", "m2ts", nullptr};
const char* const kHybrid[] = {"mkv", "avi", "mov", "mp4", "m4v", nullptr};
const char* const kUnsupported[] = {"ppt", "jpg", "png", "bmp", "ico", "pdf", "doc", "xls", "m3u8", nullptr};
const char* const kWebView[] = {"ppt", "jpg", "png", "bmp",  "ico", "pdf",  "doc",
                                "xls", "txt", "smi", "smil", "ass", nullptr};

// Kind icons by extension: position n of kIconExtensions names "icon_" + kIconKinds[n] + ".png".
const char* const kIconExtensions[] = {"avi", "mkv", "wmv", "mpg", "mov", "mp4", "mp3", "m4a", "wma",  "vob", "rmvb",
                                       "ogm", "dat", "m4v", "srt", "smi", "smil", "txt", "ass", "asf", "k3g", "rm",
                                       nullptr};
// This table has no terminator and must keep one entry for each extension above; an extension
// added without its kind would index past the end.
const char* const kIconKinds[] = {"video_AVI", "video_MKV", "video_WMV", "video_MPG", "video_MOV", "video_MP4",
                                  "audio_MP3", "audio",     "audio",     "video_VOB", "video_RM",  "video_OGM",
                                  "video",     "video_M4V", "Sub_SRT",   "Sub_SMI",   "Sub_SMI",   "Sub_TXT",
                                  "Sub_ASS",   "video_ASF", "video_K3G", "video"};
const char* const kDirectoryExt = "__DIRECTORY__";

// The library's current folder; guarded because the thumbnail and open threads read it.
std::mutex g_currentPathLock;
// Empty until the first setCurrentPath(); currentPath() then falls back to Documents.
QString g_currentPath;

const char* kBackupAttribute = "user.xdg.robots.backup";

QByteArray encoded(const QString& path) {
    return platform::fileNameBytes(path);
}

// "/"-rooted form of a path with "." and ".." resolved textually; ".." at the top stays at the top.
QString rootedClean(const QString& path) {
    // Empty parts are dropped, so doubled and trailing slashes vanish and an empty path gives "/".
    // For "/a/../../x" the first ".." removes "a", the second finds nothing to remove, and the
    // result is "/x".
    QStringList parts;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (!parts.isEmpty()) parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return QStringLiteral("/") + parts.join(u'/');
}

} // namespace

// --- Paths ---

QString ExtChecker::getDocumentPath() {
    return QString::fromStdString(platform::documentsPath());
}

QString ExtChecker::getSystemDocument() {
    return getDocumentPath();
}

QString ExtChecker::currentPath() {
    {
        std::lock_guard<std::mutex> lock(g_currentPathLock);
        if (!g_currentPath.isEmpty()) return g_currentPath;
    }
    return getDocumentPath();
}

void ExtChecker::setCurrentPath(const QString& path) {
    QString resolved = path;
    // realpath() fails for a path that does not exist, and the text is then stored as given. Its
    // result comes from malloc, hence the free(). The lock is taken only afterwards, so readers do
    // not wait for the disk.
    if (char* real = ::realpath(encoded(path).constData(), nullptr)) {
        resolved = platform::fileNameText(real);
        std::free(real);
    }
    std::lock_guard<std::mutex> lock(g_currentPathLock);
    g_currentPath = resolved;
}

QString ExtChecker::cutDocumentPath(const QString& path) {
    const QString root = getDocumentPath();
    if (path == root) return QString();
    if (path.startsWith(root) && path.size() > root.size() && path.at(root.size()) == u'/')
        return path.mid(root.size());
    return path;
}

// A full path outside Documents is not rejected but taken as relative: "/etc/a" becomes
// "<Documents>/etc/a".
QString ExtChecker::pastePathFromDocument(const QString& path) {
    const QString root = getDocumentPath();
    // Resolved against "/" first, so "/../x" stays "/x" and the result cannot leave the root.
    const QString relative = rootedClean(cutDocumentPath(path));
    if (relative == QLatin1String("/")) return root;
    return root + relative;
}

// Zero also covers an item that lstat() cannot read, so it does not prove that a file is there.
int ExtChecker::isDirectory(const QString& path) {
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

uint64_t ExtChecker::getFileSize(const QString& path) {
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int ExtChecker::isCurrentPathLocked() {
    QString folder = currentPath();
    // One step for each component below Documents: for "<Documents>/A/B" the loop asks B, then A,
    // and stops before Documents itself.
    const int steps = static_cast<int>(cutDocumentPath(folder).split(u'/', Qt::SkipEmptyParts).size());
    for (int i = 0; i < steps; ++i) {
        const QByteArray path = encoded(folder);
        char value[8] = {};
        // The buffer starts zeroed and its last byte is held back, so the value is terminated for
        // strcmp(). A value longer than 7 bytes fails with ERANGE and ends the search with 0
        // below.
        const ssize_t n = ::lgetxattr(path.constData(), kExtensionHiddenAttribute, value, sizeof value - 1);
        if (n < 0) {
            // No mark is an answer; any other failure means the item's attributes cannot be read.
            if (errno != ENODATA) return 0;
        } else if (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0) {
            return 1;
        }
        // Cuts the last component; the minimum of 1 keeps the leading "/" when the parent is the
        // root, so "/A" becomes "/" and not an empty path.
        folder = folder.left(std::max<qsizetype>(folder.lastIndexOf(u'/'), 1));
    }
    return 0;
}

// --- Types ---

QString ExtChecker::extensionOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    // A dot before the last slash belongs to a folder name: "/a.b/c" has no extension. A leading
    // dot does count, so ".mkv" gives "mkv".
    if (dot < 0 || dot < slash) return QString();
    return path.mid(dot + 1);
}

// The position is shifted by one so that 0 can mean absent: "MKV" in kContainerConvert gives 1. A
// null list matches nothing.
int ExtChecker::compareArrayWithExt(const QString& ext, const char* const* list) {
    if (!list) return 0;
    for (int i = 0; list[i]; ++i)
        if (ext.compare(QLatin1String(list[i]), Qt::CaseInsensitive) == 0) return i + 1;
    return 0;
}

int ExtChecker::compareArray(const QString& path, const char* const* list) {
    return compareArrayWithExt(extensionOf(path), list);
}

// The position does not tell which list matched: "a.mkv" gives 2 from the first and "a.3gp" gives
// 2 from the second. Use the result as a yes or no.
int ExtChecker::isVideo(const QString& path) {
    int n = compareArray(path, kSoftwareVideo);
    return n > 0 ? n : compareArray(path, kQuickTimeVideo);
}
int ExtChecker::isMusic(const QString& path) {
    return compareArray(path, kMusic);
}
int ExtChecker::isSubtitle(const QString& path) {
    return compareArray(path, kSubtitle);
}
int ExtChecker::isQuickTimeVideo(const QString& path) {
    return compareArray(path, kQuickTimeVideo);
}
int ExtChecker::isUnsupported(const QString& path) {
    return compareArray(path, kUnsupported);
}
int ExtChecker::isWebView(const QString& path) {
    return compareArray(path, kWebView);
}
int ExtChecker::isContainerConvert(const QString& path) {
    return compareArray(path, kContainerConvert);
}
int ExtChecker::isHybrid(const QString& path) {
    return compareArray(path, kHybrid);
}
// Tests the whole software list, not just "mpg": "a.wmv" gives 3.
int ExtChecker::isMpegVideo(const QString& path) {
    return compareArray(path, kSoftwareVideo);
}
int ExtChecker::isQuickTimeAudio(const QString& path) {
    return compareArray(path, kQuickTimeAudio);
}
// isVideo() already accepts "mp3" and "m4a"; isMusic() adds "wav", "wma", "flac" and "ape".
bool ExtChecker::isMedia(const QString& path) {
    return isVideo(path) > 0 || isMusic(path) > 0;
}

// --- Images ---

QString ExtChecker::extensionImageName(const QString& ext) {
    const QString e = ext == QLatin1String("smil") ? QStringLiteral("smi") : ext;
    const QString name = QStringLiteral("002_explorer_iconmedia_") + e.toLower() + QStringLiteral(".png");
    // "MKV" asks for "002_explorer_iconmedia_mkv.png"; an extension without a picture in the
    // bundle gets the unknown one.
    if (platform::Bundle::hasResource(name)) return name;
    return QStringLiteral("002_explorer_iconmedia_unknown.png");
}

QImage ExtChecker::getExtensionImage(const QString& ext) {
    return QImage(platform::Bundle::pathForResource(extensionImageName(ext)));
}

QString ExtChecker::insideDocuments(const QString& path) {
    // The same steps as in pastePathFromDocument() without the root in front, so the Documents
    // path plus this result gives that method's result.
    const QString relative = rootedClean(cutDocumentPath(path));
    return relative == QLatin1String("/") ? QString() : relative;
}

QImage ExtChecker::getFolderImage() {
    return QImage(platform::Bundle::pathForResource(QStringLiteral("icon_folder.png")));
}

QString ExtChecker::imageNameFromExt(const QString& ext) {
    if (ext == QLatin1String(kDirectoryExt)) return QString();
    // "RMVB" is at position 11, so kIconKinds[10] gives "icon_video_RM.png". An extension outside
    // the table, such as "mts", or a picture missing from the bundle ends as "icon_ETC.png".
    const int n = compareArrayWithExt(ext, kIconExtensions);
    if (n <= 0) return QStringLiteral("icon_ETC.png");
    const QString name = QStringLiteral("icon_") + QLatin1String(kIconKinds[n - 1]) + QStringLiteral(".png");
    return platform::Bundle::hasResource(name) ? name : QStringLiteral("icon_ETC.png");
}

QImage ExtChecker::getImageFromExt(const QString& ext) {
    // Must come first, because imageNameFromExt() returns an empty name for the folder marker.
    if (ext == QLatin1String(kDirectoryExt)) return getFolderImage();
    return QImage(platform::Bundle::pathForResource(imageNameFromExt(ext)));
}

QImage ExtChecker::getImageFromFile(const QString& path) {
    if (isDirectory(path)) return getFolderImage();
    return getImageFromExt(extensionOf(path));
}

QString ExtChecker::getExt(const QString& path) {
    // Asked before the name is looked at, so a folder called "Trip.mkv" is still reported as a
    // folder.
    if (isDirectory(path)) return QLatin1String(kDirectoryExt);
    const QString ext = extensionOf(path);
    return ext.isEmpty() ? QStringLiteral("Unknown") : ext;
}

// --- Texts ---

QString ExtChecker::getFileSizeToString(uint64_t size) {
    const double kb = 1024.0;
    // The limits are exclusive: exactly 1048576 bytes stays in the KB branch and reads "1024KB".
    // Values up to 10 keep two decimals and larger ones are cut, not rounded: 1536 gives "1.50KB",
    // and 10.9 KB gives "10KB".
    if (size > 1073741824ULL) {
        double v = static_cast<double>(size) / (kb * kb * kb);
        return v > 10 ? QString::asprintf("%dGB", static_cast<int>(v)) : QString::asprintf("%1.2fGB", v);
    }
    if (size > 1048576ULL) {
        double v = static_cast<double>(size) / (kb * kb);
        return v > 10 ? QString::asprintf("%dMB", static_cast<int>(v)) : QString::asprintf("%1.2fMB", v);
    }
    if (size <= 1024) return QString::asprintf("%dBytes", static_cast<int>(size));
    double v = static_cast<double>(size) / kb;
    return v > 10 ? QString::asprintf("%dKB", static_cast<int>(v)) : QString::asprintf("%1.2fKB", v);
}

QString ExtChecker::secToNString(int seconds, bool minus) {
    // Negative times show as zero; the sign comes only from minus. 3725 seconds give "1:02:05",
    // and 65 give "01:05", or "-01:05" with minus.
    const int s = seconds < 0 ? 0 : seconds;
    if (s >= 3600) return QString::asprintf(minus ? "-%d:%02d:%02d" : "%d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
    return QString::asprintf(minus ? "-%02d:%02d" : "%02d:%02d", s / 60, s % 60);
}

QString ExtChecker::getFileAndFolderCountToString(int folders, int files) {
    if (folders == 0 && files == 0) return platform::localized(QStringLiteral("Empty"));
    QString text;
    // The folder part ends in two spaces that separate it from the file part, and they remain when
    // there are no files. Before translation, 2 and 1 give "2 Folders  1 File".
    if (folders > 0)
        text += QString::asprintf(
            "%d %s  ", folders,
            qUtf8Printable(platform::localized(folders == 1 ? QStringLiteral("Folder") : QStringLiteral("Folders"))));
    if (files > 0)
        text += QString::asprintf(
            "%d %s", files,
            qUtf8Printable(platform::localized(files == 1 ? QStringLiteral("File") : QStringLiteral("Files"))));
    return text;
}

int ExtChecker::getFileCountInFolder(const QString& path, int* folderCount) {
    int files = 0, folders = 0;
    const QDir dir(path);
    // Hidden entries count too, and QDir::System brings in broken links. As lstat() does not
    // follow links, a link to a folder counts as a file. A folder that cannot be listed gives no
    // entries, so its text is "Empty".
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat st {};
        if (::lstat(encoded(dir.filePath(name)).constData(), &st) != 0) {
            // Partial counts are dropped, so the caller sees none rather than a number that is too
            // low.
            files = folders = 0;
            break;
        }
        if (S_ISDIR(st.st_mode))
            ++folders;
        else
            ++files;
    }
    if (folderCount) *folderCount = folders;
    return files;
}

QString ExtChecker::getSubFolderToString(const QString& path) {
    int folders = 0;
    const int files = getFileCountInFolder(path, &folders);
    return getFileAndFolderCountToString(folders, files);
}

// --- Backup ---

bool ExtChecker::SetBackupAttributeToFile(const QUrl& url, bool enableBackup) {
    if (!url.isLocalFile()) return false;
    QString local = url.toLocalFile();
    // A relative name belongs to the library's current folder (the process working directory is not it).
    if (!local.startsWith(u'/')) local = currentPath() + u'/' + local;
    const QByteArray path = encoded(local);
    // Both states are written out as text instead of removing the attribute for one of them. The
    // flags value 0 lets the call create the attribute or replace it.
    const char* value = enableBackup ? "true" : "false";
    // lsetxattr: a symbolic link is marked itself (or refused), never what it points to.
    return ::lsetxattr(path.constData(), kBackupAttribute, value, std::strlen(value), 0) == 0;
}

void ExtChecker::enableBackup(bool enable) {
    if (isSimulator()) return;
    namespace fs = std::filesystem;
    const fs::path root(encoded(getDocumentPath()).toStdString());
    std::error_code ec;
    // With the error_code forms a missing folder or a failed step ends the walk instead of
    // throwing.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(root);
        // Only the entry directly below Documents matches, and continue skips just its mark: the
        // walk still descends, so its contents are marked. The result of marking is ignored, so
        // one refused item does not stop the rest.
        if (relative == ".__InternalData__") continue;
        SetBackupAttributeToFile(QUrl::fromLocalFile(platform::fileNameText(it->path().c_str())), enable);
    }
}

void ExtChecker::iCloudBackupCheck() {
    enableBackup(GetSettingValue()->useITunesBackup != 0);
}

void ExtChecker::moveCacheToDoc() {
    namespace fs = std::filesystem;
    const fs::path cache = fs::path(platform::cachesPath()) / "Documents";
    const fs::path docs(encoded(getDocumentPath()).toStdString());
    std::error_code ec;
    fs::recursive_directory_iterator it(cache, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(cache);
        // Without this skip, the remove_all() below would delete the whole data folder in
        // Documents. The walk goes on inside it, so an entry "x" there replaces only its own
        // counterpart.
        if (relative == ".__InternalData__") continue;
        const fs::path target = docs / relative;
        std::error_code ignored;
        // The target is cleared first, so a folder replaces one of the same name with everything
        // in it; the two are not merged.
        fs::remove_all(target, ignored);
        fs::create_directories(target.parent_path(), ignored);
        // A folder goes whole: what it holds has moved with it.
        const bool folder = it->is_directory(ignored) && !it->is_symlink(ignored);
        // Without the disable call the next increment would try to open a folder that has just
        // moved away. If moving a folder fails, the walk enters it and tries its entries one by
        // one, each creating its parent folder again. The folder test is made before the move
        // because the old path is gone afterwards.
        if (platform::moveItem(it->path().string(), target.string()) && folder) it.disable_recursion_pending();
    }
}

bool isSimulator() {
    // An "x86" model names the host of a device simulator only where the device itself is not a PC. Kestrel runs
    // natively on the desktop, whose model is uname's machine ("x86_64"): the machine is the device.
    return false;
}
