// A slow disk for window tests, preloaded into `kestrel` (LD_PRELOAD): with KESTREL_SLOW_STAT="PREFIX:US:COUNT",
// the first COUNT statx calls (and lstat calls too with KESTREL_SLOW_LSTAT=1) on a name whose last component begins
// with PREFIX each take US microseconds more, as on a slow network drive. The program itself knows nothing of it. With
// KESTREL_SLOW_STAT_PROGRESS=FILE, FILE holds the number of slowed calls that have ended so far, so that a test sees
// how far the slow reads have come.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Slowness {
    std::string prefix;
    long micros = 0;
    long count = 0;
    Slowness() {
        const char* spec = std::getenv("KESTREL_SLOW_STAT");
        if (!spec) return;
        const std::string s(spec);
        const size_t a = s.find(':'), b = s.find(':', a == std::string::npos ? a : a + 1);
        if (a == std::string::npos || b == std::string::npos) return;
        prefix = s.substr(0, a);
        micros = std::atol(s.substr(a + 1, b - a - 1).c_str());
        count = std::atol(s.substr(b + 1).c_str());
    }
};

const Slowness& slowness() {
    static const Slowness s;
    return s;
}

std::atomic<long> g_slowed{0};
std::atomic<long> g_ended{0};

// Writes the number of slowed calls ended so far to the progress file (the numbers only grow, so each write covers
// the one before).
void reportProgress() {
    static const int fd = [] {
        const char* path = std::getenv("KESTREL_SLOW_STAT_PROGRESS");
        return path ? ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    }();
    static std::mutex lock;
    const long ended = g_ended.fetch_add(1) + 1;
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(lock);
    const std::string text = std::to_string(std::max(ended, g_ended.load())) + "\n";
    (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// The slow part of a call on `path`, when its last component begins with the prefix.
void slowDown(const char* path) {
    const Slowness& s = slowness();
    if (s.micros > 0 && path && !s.prefix.empty()) {
        const char* slash = std::strrchr(path, '/');
        const char* name = slash ? slash + 1 : path;
        if (std::strncmp(name, s.prefix.c_str(), s.prefix.size()) == 0 && g_slowed.fetch_add(1) < s.count) {
            usleep(static_cast<useconds_t>(s.micros));
            reportProgress();
        }
    }
}

// lstat reads the same attributes (the folder picker walks the library with it); slowed only when asked, so that
// the tests of listings see the disk they always saw.
bool slowLstat() {
    static const bool on = [] {
        const char* v = std::getenv("KESTREL_SLOW_LSTAT");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

} // namespace

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
    using Real = int (*)(int, const char*, int, unsigned int, struct statx*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statx"));
    slowDown(path);
    return real(dirfd, path, flags, mask, out);
}

extern "C" int lstat(const char* path, struct stat* out) {
    using Real = int (*)(const char*, struct stat*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "lstat"));
    if (slowLstat()) slowDown(path);
    return real(path, out);
}

extern "C" int lstat64(const char* path, struct stat64* out) {
    using Real = int (*)(const char*, struct stat64*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "lstat64"));
    if (slowLstat()) slowDown(path);
    return real(path, out);
}
