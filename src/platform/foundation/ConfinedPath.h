#pragma once
// The one check that keeps a path a client names inside the folder it may reach.
#include <string>

namespace platform {

// Resolves `path` (absolute) for use under `root`: "." and ".." are removed textually, then the longest existing
// leading part is resolved with realpath (symbolic links followed) and the rest appended. The result is returned when
// it is `root` itself (canonical) or lies under `root` + "/"; otherwise, or when `path` holds a NUL byte or is not
// absolute, the result is empty.
std::string confinedPath(const std::string& root, const std::string& path);
// `path` with "." and ".." removed and separators collapsed; ".." at the top stays at "/". `path` must be absolute.
std::string lexicallyNormal(const std::string& path);
// True when path is root or lies under root + "/" (both already canonical).
bool isUnderRoot(const std::string& root, const std::string& path);

} // namespace platform
