#include "platform/foundation/FileMove.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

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

std::string renameToFreeName(const std::string& from, const std::string& folder, const std::string& name) {
    // "stem.ext" -> "stem (n).ext"; a name without a stem (".hidden") or without an extension ("notes", "a.") is
    // numbered at its end.
    const size_t dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot > 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string ext = split && dot + 1 < name.size() ? name.substr(dot) : std::string();
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    for (int i = 0; i < 1000; ++i) {
        const std::string candidate = i == 0 ? name : stem + " (" + std::to_string(i) + ")" + ext;
        if (renameNoReplace(from, base + "/" + candidate)) return candidate;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

} // namespace platform
