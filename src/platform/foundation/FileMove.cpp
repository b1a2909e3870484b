#include "platform/foundation/FileMove.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

bool moveItem(const std::string& src, const std::string& dst) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EXDEV) return false;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dst, ec))) return false;
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        fs::remove_all(dst, ec);
        return false;
    }
    fs::remove_all(src, ec);
    return true;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: check, then rename (a race here is the file system's limit).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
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

} // namespace

std::string linkToFreeName(int fd, const std::string& folder, const std::string& name) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {};
    int source = fd, copy = -1;
    std::string got;
    for (int i = 0; i < 1000; ++i) {
        const std::string candidate = freeNameCandidate(name, i);
        const std::string self = "/proc/self/fd/" + std::to_string(source);
        if (::linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            got = candidate;
            break;
        }
        if (errno == EEXIST) continue;
        if ((errno != EXDEV && errno != ENOENT) || copy >= 0) break;
        // Another file system, or a file no path names any more (it cannot be linked again): the bytes are copied
        // into an unnamed file of the folder, which is then linked.
        copy = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (copy < 0 || !copyWhole(fd, copy)) break;
        source = copy;
        --i;
    }
    const int saved = errno;
    if (copy >= 0) ::close(copy);
    ::close(dir);
    if (got.empty()) errno = saved ? saved : EEXIST;
    return got;
}

} // namespace platform
