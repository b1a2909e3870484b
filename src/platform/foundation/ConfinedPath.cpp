#include "platform/foundation/ConfinedPath.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {

std::string lexicallyNormal(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

bool isUnderRoot(const std::string& root, const std::string& path) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

namespace {
std::string realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}
} // namespace

std::string confinedPath(const std::string& root, const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::string();
    const std::string canonicalRoot = realPath(root);
    if (canonicalRoot.empty()) return std::string();
    std::string existing = lexicallyNormal(path);
    std::string rest;
    std::string resolved;
    // Walk back to the longest leading part that exists; what follows it cannot hold links (it does not exist).
    for (;;) {
        resolved = realPath(existing);
        if (!resolved.empty()) break;
        // An entry that is there but cannot be resolved is a dangling link: writing through it would land wherever
        // it points.
        struct stat st {};
        if (::lstat(existing.c_str(), &st) == 0) return std::string();
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos || existing == "/") return std::string();
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    const std::string full = resolved == "/" ? (rest.empty() ? "/" : rest) : resolved + rest;
    return isUnderRoot(canonicalRoot, full) ? full : std::string();
}

} // namespace platform
