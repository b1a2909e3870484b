/*
 * Works out the folders the program writes to from environment variables, creates them and returns
 * their names. Only the test override is remembered, so each call reads the environment again.
 * internalDataPath builds on documentsPath and so follows the override, while cachesPath does not.
 */
#include "platform/foundation/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace platform {
namespace {
std::mutex g_pathsLock;
std::string g_documentsOverride;

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string home() {
    const char* h = std::getenv("HOME");
    return (h && *h) ? std::string(h) : std::string("/tmp");
}
} // namespace

bool makeDirectories(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // A folder that was already there counts as success, and a plain file of that name as failure.
    return fs::is_directory(path, ec);
}

void setDocumentsPathForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_pathsLock);
    g_documentsOverride = path;
}

std::string documentsPath() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_pathsLock);
        path = g_documentsOverride;
    }
    if (path.empty()) {
        path = envOr("KESTREL_DOCUMENTS", "");
        if (path.empty())
            path = envOr("XDG_DATA_HOME", home() + "/.local/share") + "/kestrel/Documents";
    }
    // "/data/docs//" becomes "/data/docs", so a name can be appended with a single slash; a lone
    // "/" stays.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    makeDirectories(path);
    return path;
}

std::string internalDataPath() {
    std::string path = documentsPath() + "/.__InternalData__";
    makeDirectories(path);
    return path;
}

std::string cachesPath() {
    std::string path = envOr("XDG_CACHE_HOME", home() + "/.cache") + "/kestrel";
    makeDirectories(path);
    return path;
}

} // namespace platform
