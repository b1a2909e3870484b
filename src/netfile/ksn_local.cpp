// The local back-end: "file" URLs name files and folders under the Documents folder. Paths are confined to it: a
// URL whose path climbs out (".." or a link) is refused.
#include "netfile/ksn_backends.h"

#include <QString>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

namespace {

struct ksn_local_file {
    FILE* stream = nullptr;
};

// Returns the canonically decomposed spelling of a name: the single code point for "é" becomes "e"
// followed by a combining accent. The two spellings look alike but are different bytes, so a file
// system that compares bytes sees two names.
std::string nfd(const std::string& s) {
    return QString::fromStdString(s).normalized(QString::NormalizationForm_D).toStdString();
}

// True for the root itself or something below it. The slash test keeps a sibling with the same
// beginning out: with root "/docs", "/docs/a" passes and "/docs2/a" does not.
bool under(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

} // namespace

// Takes a path already percent-decoded and returns an absolute one, or an empty string when it is
// refused or the Documents folder itself cannot be resolved. Callers must test for empty before
// using the result. The file need not exist yet.
std::string ksn_local_resolve(const std::string& decodedPath) {
    char rootBuf[PATH_MAX];
    if (!realpath(GetDocumentPath().c_str(), rootBuf)) return {};
    const std::string root = rootBuf;
    // Normalise the path lexically first, so ".." cannot climb above the root before links are looked at.
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes the size, so an empty path or one ending in "/" gives one last empty
    // component, which is dropped. "/a/./b/../c" leaves a and c; "/../a" is refused because there
    // is nothing to pop.
    while (i <= decodedPath.size()) {
        const size_t slash = decodedPath.find('/', i);
        const std::string c = decodedPath.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (c == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    std::string full = root;
    for (const auto& p : parts)
        full += "/" + p;
    // Resolve links of the part that exists; the rest (a file about to be made) stays as written.
    std::string existing = full, rest;
    char buf[PATH_MAX];
    // Each failure moves the last component from existing to rest. With root "/docs" and neither
    // part of "/docs/new/a.txt" present, rest grows to "/a.txt", then "/new/a.txt", and existing
    // ends as "/docs", which resolves.
    while (!realpath(existing.c_str(), buf)) {
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos || slash < root.size()) return {};
        rest = existing.substr(slash) + rest;
        existing = existing.substr(0, slash);
    }
    const std::string resolved = std::string(buf) + rest;
    return under(resolved, root) ? resolved : std::string();
}

// Local files need no connection, but op_connect takes a non-null handle as the sign of a
// connected session, so one byte serves as the handle. It must be freed with delete[], as
// ksn_local_release does.
void* ksn_local_initialize() {
    return new char[1];
}

void ksn_local_release(void* handle) {
    delete[] static_cast<char*>(handle);
}

// Returns an array made with new[], which op_dir hands back through ksn_free_file_item. A refused
// path, an unreadable folder and an empty one all give null with a count of 0.
ksn_file_item* ksn_local_dir(void*, const char* folderUrl, int32_t* count) {
    *count = 0;
    const ksn_url_components c = url2Component(folderUrl);
    const std::string folder = ksn_local_resolve(c.decodedPath());
    if (folder.empty()) return nullptr;
    DIR* d = opendir(folder.c_str());
    if (!d) return nullptr;
    std::vector<ksn_file_item> out;
    std::string base = c.decodedPath();
    if (base.empty() || base[0] != '/') base = "/" + base;
    if (base.back() != '/') base += "/";
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // stat describes the target of a link; lstat steps in for a link whose target is gone, so
        // that it is still listed.
        if (stat((folder + "/" + name).c_str(), &st) != 0 && lstat((folder + "/" + name).c_str(), &st) != 0) continue;
        ksn_file_item it;
        it.type = S_ISDIR(st.st_mode) ? 2 : 1;
        it.name = name;
        it.url = "file://" + ksn_percent_encode(base + name, true);
        it.size = it.type == 1 ? st.st_size : 0;
        it.mtime = st.st_mtime;
        out.push_back(std::move(it));
    }
    closedir(d);
    if (out.empty()) return nullptr;
    auto* items = new ksn_file_item[out.size()];
    for (size_t i = 0; i < out.size(); ++i)
        items[i] = std::move(out[i]);
    *count = static_cast<int32_t>(out.size());
    return items;
}

void* ksn_local_fopen_alloc() {
    return new ksn_local_file;
}

void ksn_local_fopen(void*, void* file, const char* url, int32_t flags) {
    auto* f = static_cast<ksn_local_file*>(file);
    const char* mode = "rb";
    bool toEnd = false;
    if (flags & KSN_WRITE) {
        mode = "wb";
        toEnd = flags & KSN_APPEND;
    } else if (flags & KSN_APPEND) {
        mode = "a+";
        toEnd = true;
    }
    const ksn_url_components c = url2Component(url);
    std::string path = ksn_local_resolve(c.decodedPath());
    if (path.empty()) return;
    // Names are opened as given; the decomposed form is only a fallback for a file stored that way.
    struct stat st {};
    // The fallback is for reading only. With a writing flag a missing file is normal, and the name
    // must be created as given.
    if (stat(path.c_str(), &st) != 0 && !(flags & (KSN_WRITE | KSN_APPEND))) {
        const std::string alt = ksn_local_resolve(nfd(c.decodedPath()));
        if (!alt.empty()) path = alt;
    }
    f->stream = std::fopen(path.c_str(), mode);
    if (f->stream && toEnd) fseeko(f->stream, 0, SEEK_END);
}

int64_t ksn_local_fread(void* file, uint8_t* dst, int32_t count) {
    auto* f = static_cast<ksn_local_file*>(file);
    if (!f->stream) return -1;
    const size_t n = std::fread(dst, 1, static_cast<size_t>(count), f->stream);
    // Zero bytes without a stream error is the end of the file and is returned as 0; only a real
    // error becomes -1.
    if (n == 0 && std::ferror(f->stream)) return -1;
    return static_cast<int64_t>(n);
}

int64_t ksn_local_fwrite(void* file, const uint8_t* src, int32_t count) {
    auto* f = static_cast<ksn_local_file*>(file);
    if (!f->stream) return -1;
    const size_t n = std::fwrite(src, 1, static_cast<size_t>(count), f->stream);
    std::fflush(f->stream);
    return n == 0 && count > 0 ? -1 : static_cast<int64_t>(n);
}

int64_t ksn_local_fseek(void* file, int64_t offset, int32_t whence) {
    auto* f = static_cast<ksn_local_file*>(file);
    if (!f->stream) return -1;
    return fseeko(f->stream, static_cast<off_t>(offset), whence);
}

int64_t ksn_local_fsize(void* file) {
    auto* f = static_cast<ksn_local_file*>(file);
    if (!f || !f->stream) return -1;
    // The size is found by seeking to the end, so the position is saved first and put back for the
    // next read or write.
    const off_t at = ftello(f->stream);
    fseeko(f->stream, 0, SEEK_END);
    const off_t size = ftello(f->stream);
    fseeko(f->stream, at, SEEK_SET);
    return size;
}

void ksn_local_fclose(void* file) {
    auto* f = static_cast<ksn_local_file*>(file);
    if (f->stream) std::fclose(f->stream);
    delete f;
}

void ksn_local_cancel(void*) {}
