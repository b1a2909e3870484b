#include "platform/foundation/FileMove.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// The file made as `mine` is still at `path`, and still empty.
bool stillOurs(const char* path, const struct stat& mine) {
    struct stat now {};
    return ::lstat(path, &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino && now.st_size == 0;
}

// Where nothing renames without replacing, the new name is first taken by an entry of our own, made the way that
// fails when the name is taken, and the rename then replaces that entry. Programs that create their entries
// exclusively (O_EXCL, mkdir, link) meet ours and fail instead of being replaced. A folder takes an empty folder,
// which the rename replaces only while it stays empty. Anything else takes an empty file that no one may open, so
// that a program opening the name without O_EXCL meanwhile is refused (root excepted, and file systems without
// modes); one that got in anyway and wrote, or put its own file there, keeps the name. Only a program that overwrites
// the name in the instant before the rename (an open without O_EXCL, a rename onto it) is still replaced, as it would
// have replaced ours a moment later. When the rename fails our entry is removed again, unless it holds another's.
bool renameOverOwnEntry(const char* from, const char* to, bool folder) {
    struct stat mine {};
    int fd = -1;
    if (folder ? ::mkdir(to, 0700) != 0 : (fd = ::open(to, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0)) < 0)
        return false;
    bool renamed = false;
    int error = EEXIST;
    if (folder || (::fstat(fd, &mine) == 0 && stillOurs(to, mine))) {
        renamed = ::rename(from, to) == 0;
        // Something put into our folder takes the name from us.
        error = renamed ? 0 : errno == ENOTEMPTY ? EEXIST : errno;
        if (!renamed && folder)
            ::rmdir(to); // only ever removes an empty folder
        else if (!renamed && stillOurs(to, mine))
            ::unlink(to);
    }
    if (fd >= 0) ::close(fd);
    errno = error;
    return renamed;
}

// A file system without RENAME_NOREPLACE (NFS, CIFS, most FUSE ones). A file or link takes its new name as a second
// hard link, which fails with EEXIST when the name is taken, and then gives up the old one: nothing can be replaced
// in between. A folder, or anything where hard links are refused, renames over an entry of its own.
bool renameWithoutFlag(const char* from, const char* to) {
    struct stat st {};
    if (::lstat(from, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) == 0) {
            if (::unlink(from) == 0) return true;
            const int saved = errno;
            ::unlink(to);
            errno = saved;
            return false;
        }
        switch (errno) {
        case EEXIST:
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EROFS:
        case EXDEV:
        case ENAMETOOLONG:
        case ELOOP:
        case ENOSPC:
        case EDQUOT:
        case EIO:
            return false; // the rename would meet the same
        default:
            break; // EPERM, EMLINK, EOPNOTSUPP, ENOSYS: no hard link here, but a rename may still do
        }
    }
    return renameOverOwnEntry(from, to, S_ISDIR(st.st_mode));
}

bool isAtOrUnder(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Another file system: the item is copied, then the source removed. The copy never lands on an existing entry: a
// file is created exclusively, a folder made first (failing when the name is taken) and then filled. A copy that
// fails is removed again (it is all ours); a source that cannot be removed after a complete copy fails the move
// too, so the caller never takes a copy for a move.
bool copyAcross(const std::string& src, const std::string& dst) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return false;
    if (isAtOrUnder(fs::path(dst).lexically_normal().string(), fs::path(src).lexically_normal().string())) {
        errno = EINVAL;
        return false;
    }
    std::error_code ec;
    const bool folder = S_ISDIR(st.st_mode);
    if (folder) {
        if (::mkdir(dst.c_str(), 0700) != 0) return false;
        fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (!ec) ::chmod(dst.c_str(), st.st_mode & 07777);
    } else {
        // copy_file creates its target exclusively; a link is copied as a link.
        fs::copy(src, dst, fs::copy_options::copy_symlinks, ec);
    }
    if (ec) {
        // A folder was made here, so all of it is ours; a file's target is ours unless it was there before.
        std::error_code ignored;
        if (folder || ec.value() != EEXIST) fs::remove_all(dst, ignored);
        errno = ec.value();
        return false;
    }
    if (!folder) {
        if (::unlink(src.c_str()) == 0) return true;
        const int saved = errno;
        ::unlink(dst.c_str());
        errno = saved;
        return false;
    }
    fs::remove_all(src, ec);
    if (ec) {
        // Part of the folder is gone already: the complete copy stays, and the caller hears of the failure.
        errno = ec.value();
        return false;
    }
    return true;
}

} // namespace

bool moveItem(const std::string& src, const std::string& dst) {
    if (renameNoReplace(src, dst)) return true;
    if (errno != EXDEV) return false;
    return copyAcross(src, dst);
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    return renameWithoutFlag(from.c_str(), to.c_str());
}

std::string freeNameCandidate(const std::string& name, int n) {
    if (n == 0) return name;
    // "stem.ext" -> "stem (n).ext"; a name without a stem (".hidden") or without an extension ("notes", "a.") is
    // numbered at its end.
    const size_t dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot > 0;
    std::string stem = split ? name.substr(0, dot) : name;
    const std::string ext = split && dot + 1 < name.size() ? name.substr(dot) : std::string();
    const std::string number = " (" + std::to_string(n) + ")";
    // A name near the file system's limit gives up the end of its stem (whole characters) to the number.
    constexpr size_t kNameMax = 255;
    const size_t room = kNameMax > number.size() + ext.size() ? kNameMax - number.size() - ext.size() : 0;
    if (stem.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    return stem + number + ext;
}

std::string renameToFreeName(const std::string& from, const std::string& folder, const std::string& name) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    for (int i = 0; i < 1000; ++i) {
        const std::string candidate = freeNameCandidate(name, i);
        if (renameNoReplace(from, base + "/" + candidate)) return candidate;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

namespace {

bool copyWhole(int from, int to) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        at += n;
    }
}

bool linkRefused(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS;
}

// The file at `path` is the one `fd` holds.
bool namesFile(const std::string& path, int fd) {
    struct stat atPath {};
    struct stat held {};
    return !path.empty() && ::lstat(path.c_str(), &atPath) == 0 && ::fstat(fd, &held) == 0 &&
           atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino;
}

// Links the file `fd` holds into `dir` under the first free name; the empty text with errno set when none is taken.
std::string linkFree(int dir, int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int i = 0; i < 1000; ++i) {
        const std::string candidate = freeNameCandidate(name, i);
        if (::linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return candidate;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

// The bytes of `fd` in a new file of the folder under the first free name, which is only ever given to the complete
// copy. The copy is written unnamed where the file system can, else under a hidden name of its own that is removed
// again when anything fails.
std::string copyToFreeName(int fd, int dir, const std::string& folder, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    const int unnamed = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, st.st_mode & 0777);
    if (unnamed >= 0) {
        std::string got = copyWhole(fd, unnamed) ? linkFree(dir, unnamed, name) : std::string();
        const int saved = errno;
        ::close(unnamed);
        errno = saved;
        if (!got.empty() || !linkRefused(saved)) return got;
    }
    // No unnamed files here (NFS, CIFS, FUSE), or no links to give one a name.
    std::string temp = folder + "/.storing-XXXXXX";
    const int named = ::mkostemp(temp.data(), O_CLOEXEC);
    if (named < 0) return {};
    ::fchmod(named, st.st_mode & 0777);
    bool copied = copyWhole(fd, named);
    copied = ::close(named) == 0 && copied; // a network file system may report a failed write only here
    std::string got = copied ? renameToFreeName(temp, folder, name) : std::string();
    if (got.empty()) {
        const int saved = errno ? errno : EIO;
        ::unlink(temp.c_str());
        errno = saved;
    }
    return got;
}

} // namespace

std::string linkToFreeName(int fd, const std::string& path, const std::string& folder, const std::string& name) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {};
    std::string got = linkFree(dir, fd, name);
    // Where hard links are refused (exFAT, many NFS and SMB shares), the path that still names the file is renamed.
    if (got.empty() && linkRefused(errno) && namesFile(path, fd)) got = renameToFreeName(path, folder, name);
    // Another file system, or a file no path names any more (it cannot be linked again, nor renamed): its bytes are
    // copied.
    if (got.empty() && (errno == EXDEV || errno == ENOENT || linkRefused(errno)))
        got = copyToFreeName(fd, dir, folder, name);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return got;
}

} // namespace platform
