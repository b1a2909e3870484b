#include "sharing/SharePaths.h"

#include "FolderView/FolderUtils.h"
#include "FolderView/LibraryFiles.h"
#include "platform/foundation/ConfinedPath.h"
#include "platform/foundation/FileMove.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

SharePaths::SharePaths(const QString& root) {
    const QString canonical = QFileInfo(root).canonicalFilePath();
    m_root = canonical.isEmpty() ? QDir::cleanPath(root) : canonical;
}

std::optional<QString> SharePaths::resolve(const QString& path) const {
    const std::string confined = platform::confinedPath(m_root.toStdString(), path.toStdString());
    if (confined.empty()) return std::nullopt;
    const QString full = QString::fromStdString(confined);
    const QString relative = full.mid(m_root.size());
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts))
        if (part == kInternalDataFolder) return std::nullopt;
    if (isLockedPath(full)) return std::nullopt;
    return full;
}

std::optional<QString> SharePaths::resolveEntry(const QString& path) const {
    if (!path.startsWith(u'/')) return std::nullopt;
    const QString normal = QString::fromStdString(platform::lexicallyNormal(path.toStdString()));
    const qsizetype slash = normal.lastIndexOf(u'/');
    const QString name = normal.mid(slash + 1);
    if (name.isEmpty() || name == kInternalDataFolder) return std::nullopt;
    const std::optional<QString> parent = resolve(slash == 0 ? QStringLiteral("/") : normal.left(slash));
    if (!parent) return std::nullopt;
    const QString entry = *parent + u'/' + name;
    if (isLockedPath(entry)) return std::nullopt;
    return entry;
}

std::optional<QString> SharePaths::resolveClientPath(const QString& clientPath) const {
    return resolve(m_root + u'/' + clientPath);
}

QString SharePaths::visiblePath(const QString& fullPath) const {
    const QString rest = fullPath.mid(m_root.size());
    return rest.isEmpty() ? QStringLiteral("/") : rest;
}

bool SharePaths::isLockedPath(const QString& fullPath) const {
    const QString relative = fullPath.mid(m_root.size());
    if (relative.isEmpty()) return false;
    const FolderLockList locks = currentFolderLocks();
    if (locks.isEmpty()) return false;
    // Locks name folders under the library root as the library spells it; the root here is its canonical form.
    const QString libraryRoot = FolderUtils::documentPath();
    QString prefix;
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts)) {
        prefix += u'/' + part;
        if (FolderUtils::findLock(locks, m_root + prefix) >= 0 ||
            FolderUtils::findLock(locks, libraryRoot + prefix) >= 0)
            return true;
    }
    return false;
}

bool SharePaths::holdsLockedFolder(const QString& fullPath) const {
    const FolderLockList locks = currentFolderLocks();
    if (locks.isEmpty()) return false;
    const QString relative = fullPath.mid(m_root.size());
    return library::subtreeHasLock(m_root + relative, locks) ||
           library::subtreeHasLock(FolderUtils::documentPath() + relative, locks);
}

bool SharePaths::isHiddenEntry(const QString& folder, const QString& name) const {
    if (name.isEmpty() || name.startsWith(u'.')) return true;
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    if (canonicalFolder == m_root && name == QLatin1String("Inbox")) return true;
    return isLockedPath((canonicalFolder.isEmpty() ? folder : canonicalFolder) + u'/' + name);
}

bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    return platform::renameNoReplace(from.toStdString(), to.toStdString());
}

int createHiddenTemporary(const QString& folder, const QString& name, QString* path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate = QStringLiteral("%1/.%2.upload-%3")
                                      .arg(folder, name.left(64))
                                      .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        const int fd =
            ::open(candidate.toUtf8().constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            *path = candidate;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    return -1;
}

FolderLockList currentFolderLocks() {
    // Listings ask once per entry; the file is read again only when it changed.
    static QString cachedPath;
    static QDateTime cachedTime;
    static qint64 cachedSize = -1;
    static FolderLockList cached;
    const QString path = FolderUtils::passwordListPath();
    const QFileInfo info(path);
    const QDateTime time = info.exists() ? info.lastModified() : QDateTime();
    const qint64 size = info.exists() ? info.size() : -1;
    if (path != cachedPath || time != cachedTime || size != cachedSize || time.isNull()) {
        cached = FolderUtils::getPasswordList();
        cachedPath = path;
        cachedTime = time;
        cachedSize = size;
    }
    return cached;
}

int sharingConnectionCapacity(int descriptorsPerConnection) {
    static const qint64 descriptors = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return qint64(65536);
        return static_cast<qint64>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }();
    // The rest of the program keeps its own descriptors: the listeners and the spare one, the sockets that still close
    // after their connection ended (at most 32, see Socket), Bonjour, libraries, the player's files, and what a server
    // opens for a moment (a folder being listed, a newcomer it refuses).
    constexpr qint64 kHeadroom = 128;
    const qint64 share = (descriptors - kHeadroom) / 2;
    return static_cast<int>(std::clamp<qint64>(share / std::max(1, descriptorsPerConnection), 4, 4096));
}

const ShareTransferRate& shareTransferRate() {
    static const ShareTransferRate rate = [] {
        bool okWindow = false, okBytes = false;
        const int window = qEnvironmentVariableIntValue("KESTREL_SHARE_RATE_WINDOW_MS", &okWindow);
        const int bytes = qEnvironmentVariableIntValue("KESTREL_SHARE_RATE_MIN_BYTES", &okBytes);
        return ShareTransferRate{okBytes && bytes > 0 ? bytes : 32 * 1024, okWindow && window > 0 ? window : 60 * 1000};
    }();
    return rate;
}

qint64 steadyMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

double transferPace(qint64 bytes, qint64 startedAtMs) {
    const qint64 elapsed = std::max<qint64>(steadyMs() - startedAtMs, shareTransferRate().windowMs);
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(std::max<qint64>(elapsed, 1));
}
