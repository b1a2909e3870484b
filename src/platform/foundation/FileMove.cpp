#include "platform/foundation/FileMove.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>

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

} // namespace platform
