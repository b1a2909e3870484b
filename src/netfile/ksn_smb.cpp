// The SMB back-end over libsmbclient: one client context per session. The library and the hundred libraries it needs
// are loaded on the first SMB session, so a program that never reaches an SMB server does not pay for loading them.
// Every call into a context holds that session's lock. The library keeps its scratch memory frames on one stack per
// process unless it is given thread-local storage; it is given it when it loads, and then sessions run side by side.
// Should the library lack that hook, one process-wide lock serialises every call instead. Contexts are made and freed,
// and servers and shares connected, under the process-wide lock.
// Shares, folders and files are reached by smb:// URLs on the session's host and port; the credentials reach the
// library through its authentication callback, never through a URL or a log.
#include "netfile/ksn_backends.h"

#include <libsmbclient.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>

namespace {

// Creation and release of contexts, and every call when the library runs without thread-local storage. Recursive: a
// reopen runs inside a read or a seek that already holds it.
std::recursive_mutex g_library;

using LibraryLock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t SMB_MOD_RO = 0x20089;
constexpr uint32_t SMB_MOD_RW = 0x2019F;

#define KSN_SMB_FUNCTIONS(X)                                                                                           \
    X(smbc_new_context)                                                                                                \
    X(smbc_free_context)                                                                                               \
    X(smbc_init_context)                                                                                               \
    X(smbc_setOptionUserData)                                                                                          \
    X(smbc_getOptionUserData)                                                                                          \
    X(smbc_setFunctionAuthDataWithContext)                                                                             \
    X(smbc_setOptionNoAutoAnonymousLogin)                                                                              \
    X(smbc_setOptionUseKerberos)                                                                                       \
    X(smbc_setOptionFallbackAfterKerberos)                                                                             \
    X(smbc_setTimeout)                                                                                                 \
    X(smbc_setDebug)                                                                                                   \
    X(smbc_getFunctionOpendir)                                                                                         \
    X(smbc_getFunctionReaddir)                                                                                         \
    X(smbc_getFunctionReaddirPlus)                                                                                     \
    X(smbc_getFunctionClosedir)                                                                                        \
    X(smbc_getFunctionOpen)                                                                                            \
    X(smbc_getFunctionFstat)                                                                                           \
    X(smbc_getFunctionRead)                                                                                            \
    X(smbc_getFunctionWrite)                                                                                           \
    X(smbc_getFunctionLseek)                                                                                           \
    X(smbc_getFunctionFtruncate)                                                                                       \
    X(smbc_getFunctionClose)

struct SmbLibrary {
#define KSN_SMB_MEMBER(name) decltype(&::name) name = nullptr;
    KSN_SMB_FUNCTIONS(KSN_SMB_MEMBER)
#undef KSN_SMB_MEMBER
    bool loaded = false;
    bool threaded = false; // the library keeps its memory frames per thread
};

// The library's thread hooks: mutexes and thread-local storage over pthreads, in the order its header documents for
// its own pthread set-up (create, destroy and lock a mutex; create, destroy, set and get a key).
struct SmbThreadFunctions {
    int (*createMutex)(const char*, void**, const char*);
    void (*destroyMutex)(void*, const char*);
    int (*lockMutex)(void*, int, const char*);
    int (*createTls)(const char*, void**, const char*);
    void (*destroyTls)(void**, const char*);
    int (*setTls)(void*, const void*, const char*);
    void* (*getTls)(void*, const char*);
};

const SmbThreadFunctions kThreadFunctions = {
    [](const char*, void** lock, const char*) {
        auto* m = new pthread_mutex_t;
        pthread_mutex_init(m, nullptr);
        *lock = m;
        return 0;
    },
    [](void* lock, const char*) {
        pthread_mutex_destroy(static_cast<pthread_mutex_t*>(lock));
        delete static_cast<pthread_mutex_t*>(lock);
    },
    [](void* lock, int type, const char*) {
        auto* m = static_cast<pthread_mutex_t*>(lock);
        return type == 1 ? pthread_mutex_lock(m) : type == 2 ? pthread_mutex_unlock(m) : -1;
    },
    [](const char*, void** key, const char*) {
        static std::mutex creating;
        std::lock_guard g(creating);
        if (*key) return 0; // made already
        auto* k = new pthread_key_t;
        if (pthread_key_create(k, nullptr) != 0) {
            delete k;
            return -1;
        }
        *key = k;
        return 0;
    },
    [](void** key, const char*) {
        auto* k = static_cast<pthread_key_t*>(*key);
        if (!k) return;
        pthread_key_delete(*k);
        delete k;
        *key = nullptr;
    },
    // A key is read before it is made (the library looks for a frame before making its first one).
    [](void* key, const void* value, const char*) {
        return key ? pthread_setspecific(*static_cast<pthread_key_t*>(key), value) : -1;
    },
    [](void* key, const char*) -> void* {
        return key ? pthread_getspecific(*static_cast<pthread_key_t*>(key)) : nullptr;
    },
};

SmbLibrary loadLibrary() {
    SmbLibrary l;
    void* h = dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "smb: %s\n", dlerror());
        return l;
    }
    bool all = true;
#define KSN_SMB_RESOLVE(name)                                                                                          \
    l.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));                                                     \
    all = all && l.name;
    KSN_SMB_FUNCTIONS(KSN_SMB_RESOLVE)
#undef KSN_SMB_RESOLVE
    if (!all) {
        std::fprintf(stderr, "smb: libsmbclient lacks a function\n");
        return l;
    }
    // Before the library's first call: its memory frames then live in thread-local storage.
    using SetFunctions = int (*)(const SmbThreadFunctions*);
    if (auto set = reinterpret_cast<SetFunctions>(dlsym(h, "smb_thread_set_functions")))
        l.threaded = set(&kThreadFunctions) == 0;
    l.loaded = true;
    return l;
}

// Loaded once, on first use; the handle stays open for the life of the process.
const SmbLibrary& smb() {
    static const SmbLibrary l = loadLibrary();
    return l;
}

} // namespace

struct ksn_smb_session {
    SMBCCTX* dsm = nullptr;
    std::string share; // the share of the last listing (at most 255 bytes)
    uint16_t tid = 0;
    std::string folder;
    std::atomic<int32_t> error{0};
    uint32_t address = 0;
    std::string host, user, password, domain; // decoded
    int32_t port = 0;
    std::string urlShare;      // the share named by the session's URL (decoded), empty for the server itself
    std::recursive_mutex lock; // every call into dsm (recursive: a reopen runs inside a read or a seek)
};

struct ksn_smb_file {
    SMBCFILE* fid = nullptr;
    uint16_t tid = 0;
    SMBCCTX* dsm = nullptr;
    ksn_smb_session* owner = nullptr;
    std::string url;
    int64_t size = 0;
    std::atomic<int32_t> cancelled{0};
    uint32_t mode = SMB_MOD_RO;
    int64_t position = 0;
    bool opened = false;
};

namespace {

void authCallback(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw, int pwlen) {
    auto* s = static_cast<ksn_smb_session*>(smb().smbc_getOptionUserData(c));
    if (!s) return;
    if (!s->domain.empty()) std::snprintf(wg, static_cast<size_t>(wglen), "%s", s->domain.c_str());
    std::snprintf(un, static_cast<size_t>(unlen), "%s", s->user.c_str());
    std::snprintf(pw, static_cast<size_t>(pwlen), "%s", s->password.c_str());
}

// The lock for calls into a session's context.
std::recursive_mutex& callLock(ksn_smb_session* s) {
    return smb().threaded ? s->lock : g_library;
}

void freeContext(SMBCCTX*& c) {
    if (!c) return;
    LibraryLock g(g_library);
    smb().smbc_free_context(c, 1);
    c = nullptr;
}

SMBCCTX* newContext(ksn_smb_session* s) {
    if (!smb().loaded) return nullptr;
    LibraryLock g(g_library);
    SMBCCTX* c = smb().smbc_new_context();
    if (!c) return nullptr;
    smb().smbc_setOptionUserData(c, s);
    smb().smbc_setFunctionAuthDataWithContext(c, authCallback);
    smb().smbc_setOptionNoAutoAnonymousLogin(c, 1);
    smb().smbc_setOptionUseKerberos(c, 0);
    smb().smbc_setOptionFallbackAfterKerberos(c, 1);
    smb().smbc_setTimeout(c, 15000);
    smb().smbc_setDebug(c, 0);
    if (!smb().smbc_init_context(c)) {
        smb().smbc_free_context(c, 1);
        return nullptr;
    }
    return c;
}

// "smb://host[:port]" of the session, without credentials.
std::string serverUrl(const ksn_smb_session* s) {
    std::string u = "smb://" + ksn_percent_encode(s->host, false);
    if (s->port) u += ":" + std::to_string(s->port);
    return u;
}

// The library's URL of a path on the session's server (the path stays percent-encoded as in our URLs).
std::string libraryUrl(const ksn_smb_session* s, const std::string& encodedPath) {
    return serverUrl(s) + encodedPath;
}

ksn_error errnoToError(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
        return KSN_ERR_LOGIN;
    case ENOENT:
    case ENOTDIR:
        return KSN_ERR_NOT_FOUND;
    default:
        return KSN_ERR_CONNECT;
    }
}

// Connects and logs in by asking the server for its shares. 1 when logged in. A session whose URL names a share logs
// in at that share instead: the library keeps that connection for the share's files, so a file opened next needs
// no second connection and login. When that fails, the share list decides as for any session.
int smb_create_session(ksn_smb_session* s) {
    LibraryLock g(callLock(s));
    // Logins side by side sometimes fail in the library: connecting is serialised, only the transfers run in parallel.
    LibraryLock connecting(g_library);
    freeContext(s->dsm);
    s->dsm = newContext(s);
    s->share.clear();
    if (s->dsm && !s->urlShare.empty()) {
        const std::string shareUrl = serverUrl(s) + "/" + ksn_percent_encode(s->urlShare, false) + "/";
        if (SMBCFILE* d = smb().smbc_getFunctionOpendir(s->dsm)(s->dsm, shareUrl.c_str())) {
            smb().smbc_getFunctionClosedir(s->dsm)(s->dsm, d);
            s->error.store(KSN_OK);
            return 1;
        }
        freeContext(s->dsm);
        s->dsm = newContext(s);
    }
    if (!s->dsm) {
        s->error.store(KSN_ERR_CONNECT);
        return 0;
    }
    const std::string url = serverUrl(s) + "/";
    SMBCFILE* d = smb().smbc_getFunctionOpendir(s->dsm)(s->dsm, url.c_str());
    if (!d) {
        s->error.store(errnoToError(errno) == KSN_ERR_LOGIN ? KSN_ERR_LOGIN : KSN_ERR_CONNECT);
        return 0;
    }
    smb().smbc_getFunctionClosedir(s->dsm)(s->dsm, d);
    s->error.store(KSN_OK);
    return 1;
}

ksn_file_item* smb_dir(ksn_smb_session* s, const char* folderUrl, int32_t* count) {
    *count = 0;
    if (!s || s->error.load() == KSN_ERR_CONNECT || s->error.load() == KSN_ERR_LOGIN || !s->dsm) return nullptr;
    LibraryLock g(callLock(s));
    ksn_url_components c = url2Component(folderUrl);
    c.query.clear();
    std::string path = c.path;
    const bool shares = path.empty() || path == "/";
    std::string share, inner;
    if (!shares) {
        if (!smb_path_convert(ksn_percent_decode(path), &share, &inner)) return nullptr;
        s->folder = path;
        s->share = share;
    }
    if (path.empty() || path.back() != '/') path += "/";
    const std::string url = libraryUrl(s, shares ? "/" : path);
    SMBCFILE* d = smb().smbc_getFunctionOpendir(s->dsm)(s->dsm, url.c_str());
    if (!d) {
        if (errno == ENOENT || errno == ENOTDIR) s->error.store(KSN_ERR_NOT_FOUND);
        return nullptr;
    }
    std::vector<ksn_file_item> out;
    if (shares) {
        while (smbc_dirent* e = smb().smbc_getFunctionReaddir(s->dsm)(s->dsm, d)) {
            if (e->smbc_type != SMBC_FILE_SHARE && e->smbc_type != SMBC_IPC_SHARE &&
                e->smbc_type != SMBC_PRINTER_SHARE && e->smbc_type != SMBC_COMMS_SHARE)
                continue;
            ksn_file_item it;
            if (set_file_item(&it, nullptr, e->name, c, path)) out.push_back(std::move(it));
        }
    } else {
        while (const libsmb_file_info* e = smb().smbc_getFunctionReaddirPlus(s->dsm)(s->dsm, d)) {
            ksn_file_item it;
            if (set_file_item(&it, e, nullptr, c, path)) out.push_back(std::move(it));
        }
    }
    smb().smbc_getFunctionClosedir(s->dsm)(s->dsm, d);
    if (out.empty()) return nullptr;
    auto* items = new ksn_file_item[out.size()];
    for (size_t i = 0; i < out.size(); ++i)
        items[i] = std::move(out[i]);
    *count = static_cast<int32_t>(out.size());
    return items;
}

std::string filePath(const std::string& url) {
    ksn_url_components c = url2Component(url.c_str());
    return c.path;
}

bool openFile(ksn_smb_file* f) {
    ksn_smb_session* s = f->owner;
    LibraryLock connecting(g_library); // an open may connect to the share
    std::string share, inner;
    const std::string path = filePath(f->url);
    if (!s->dsm || !smb_path_convert(ksn_percent_decode(path), &share, &inner) || share.empty() || inner.empty()) {
        s->error.store(KSN_ERR_OPEN);
        return false;
    }
    const int flags = f->mode == SMB_MOD_RO ? O_RDONLY : O_RDWR | O_CREAT;
    f->fid = smb().smbc_getFunctionOpen(s->dsm)(s->dsm, libraryUrl(s, path).c_str(), flags, 0644);
    f->dsm = s->dsm;
    if (!f->fid) {
        s->error.store(errno == ENOENT ? KSN_ERR_NOT_FOUND : KSN_ERR_OPEN);
        return false;
    }
    struct stat st {};
    if (smb().smbc_getFunctionFstat(s->dsm)(s->dsm, f->fid, &st) == 0) f->size = st.st_size;
    return true;
}

void closeFile(ksn_smb_file* f) {
    if (f->fid && f->dsm) smb().smbc_getFunctionClose(f->dsm)(f->dsm, f->fid);
    f->fid = nullptr;
}

// A new connection, the same file, the same position.
void smb_reopen(ksn_smb_file* f) {
    ksn_smb_session* s = f->owner;
    closeFile(f);
    smb_create_session(s);
    if (openFile(f)) {
        const off_t at = smb().smbc_getFunctionLseek(s->dsm)(s->dsm, f->fid, static_cast<off_t>(f->position), SEEK_SET);
        if (at >= 0) f->position = at;
    }
}

} // namespace

bool set_file_item(ksn_file_item* item, const libsmb_file_info* stat, const char* share,
                   const ksn_url_components& folder, const std::string& path) {
    ksn_url_components u = folder;
    if (!stat) {
        if (!share) return false;
        item->type = 2;
        item->name = share;
        u.path = "/" + ksn_percent_encode(share, false);
    } else {
        if (!stat->name || !std::strcmp(stat->name, ".") || !std::strcmp(stat->name, "..")) return false;
        item->name = stat->name;
        item->type = (stat->attrs & 0x10) ? 2 : 1; // FILE_ATTRIBUTE_DIRECTORY
        // The size comes from the server: one beyond what a file can hold is kept at the largest, never negative.
        if (item->type == 1) item->size = stat->size > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(stat->size);
        item->ctime = stat->btime_ts.tv_sec;
        item->mtime = stat->mtime_ts.tv_sec;
        item->atime = stat->atime_ts.tv_sec;
        item->wtime = stat->mtime_ts.tv_sec;
        u.path = path + ksn_percent_encode(stat->name, false);
    }
    item->url = u.string();
    return true;
}

bool smb_path_convert(const std::string& path, std::string* share, std::string* inner) {
    share->clear();
    inner->clear();
    std::vector<std::string> parts;
    size_t i = path.empty() ? 0 : 1;
    while (i <= path.size()) {
        const size_t slash = path.find('/', i);
        const std::string comp = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (!comp.empty()) parts.push_back(comp);
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    if (parts.empty()) return true;
    if (parts[0].size() > 255) return false; // a share name longer than its field is refused, never cut
    *share = parts[0];
    for (size_t k = 1; k < parts.size(); ++k) {
        if (k > 1) *inner += "\\";
        *inner += parts[k];
    }
    return inner->size() < 32768;
}

int64_t ksn_filetime_to_unix(uint64_t filetime) {
    return static_cast<int64_t>(filetime / 10000000ull) - 11644473600ll;
}

ksn_smb_session* ksn_smb_initialize(uint32_t address, const char* domain, const char* host, const char* user,
                                    const char* password, int32_t port, const char* path) {
    auto* s = new ksn_smb_session;
    std::string inner;
    if (path && !smb_path_convert(ksn_percent_decode(path), &s->urlShare, &inner)) s->urlShare.clear();
    s->address = address;
    s->domain = ksn_percent_decode(domain ? domain : "");
    s->host = ksn_percent_decode(host ? host : "");
    s->user = ksn_percent_decode(user ? user : "");
    s->password = ksn_percent_decode(password ? password : "");
    s->port = port;
    smb_create_session(s);
    return s;
}

void ksn_smb_release(ksn_smb_session* s) {
    if (!s) return;
    {
        LibraryLock g(callLock(s));
        freeContext(s->dsm);
    }
    delete s;
}

ksn_error ksn_smb_last_error(ksn_smb_session* s) {
    return s ? s->error.load() : KSN_ERR_CONNECT;
}

ksn_file_item* ksn_smb_dir(void* handle, const char* folderUrl, int32_t* count) {
    auto* s = static_cast<ksn_smb_session*>(handle);
    *count = 0;
    if (!s) return nullptr;
    ksn_file_item* items = smb_dir(s, folderUrl, count);
    if (!items && s->error.load() != KSN_ERR_NOT_FOUND) {
        const ksn_error before = s->error.load();
        smb_create_session(s);
        items = smb_dir(s, folderUrl, count);
        if (!items && before == KSN_OK && s->error.load() == KSN_OK) s->error.store(KSN_OK);
    }
    return items;
}

void* ksn_smb_fopen_alloc() {
    return new ksn_smb_file;
}

void ksn_smb_fopen(ksn_smb_session* handle, void* file, const char* url, int32_t flags) {
    auto* f = static_cast<ksn_smb_file*>(file);
    f->position = 0;
    f->url = url ? url : "";
    f->owner = handle;
    f->mode = (flags & KSN_READ) ? SMB_MOD_RO : SMB_MOD_RW;
    if (!handle) return;
    LibraryLock g(callLock(handle));
    // After a refused login or connect the session's own error says why; the open does not overwrite it.
    if (handle->error.load() == KSN_ERR_CONNECT || handle->error.load() == KSN_ERR_LOGIN) return;
    f->opened = openFile(f);
    if (f->opened && (flags & KSN_WRITE) && !(flags & KSN_READ)) {
        if (flags & KSN_APPEND) {
            f->position = smb().smbc_getFunctionLseek(handle->dsm)(handle->dsm, f->fid, 0, SEEK_END);
        } else if (f->size > 0) {
            // Writing a file anew replaces what it held.
            smb().smbc_getFunctionFtruncate(handle->dsm)(handle->dsm, f->fid, 0);
            f->size = 0;
        }
    }
}

int64_t ksn_smb_fread(void* file, uint8_t* dst, int32_t count) {
    auto* f = static_cast<ksn_smb_file*>(file);
    if (f->cancelled.load() || !f->fid || !f->owner) return -1;
    LibraryLock g(callLock(f->owner));
    ssize_t n = smb().smbc_getFunctionRead(f->dsm)(f->dsm, f->fid, dst, static_cast<size_t>(count));
    if (n < 0) {
        smb_reopen(f);
        n = f->fid ? smb().smbc_getFunctionRead(f->dsm)(f->dsm, f->fid, dst, static_cast<size_t>(count)) : -1;
        std::fprintf(stderr, "smb error:%d\n", static_cast<int>(n));
    }
    if (n > 0) f->position += n;
    return n;
}

int64_t ksn_smb_write(void* file, const uint8_t* src, int32_t count) {
    auto* f = static_cast<ksn_smb_file*>(file);
    if (!f->fid || !f->owner) return -1;
    LibraryLock g(callLock(f->owner));
    const ssize_t n = smb().smbc_getFunctionWrite(f->dsm)(f->dsm, f->fid, src, static_cast<size_t>(count));
    if (n > 0) f->position += n;
    return n;
}

int64_t ksn_smb_fseek(void* file, int64_t offset, int32_t whence) {
    auto* f = static_cast<ksn_smb_file*>(file);
    if (whence == SEEK_END) {
        whence = SEEK_SET;
        offset = f->size - offset;
    }
    if (!f->fid || !f->owner) return -1;
    LibraryLock g(callLock(f->owner));
    const off_t at = smb().smbc_getFunctionLseek(f->dsm)(f->dsm, f->fid, static_cast<off_t>(offset), whence);
    if (at >= 0) {
        f->position = at;
        return at;
    }
    f->position = offset;
    smb_reopen(f);
    return f->position;
}

int64_t ksn_smb_fsize(void* file) {
    auto* f = static_cast<ksn_smb_file*>(file);
    // A file that could not be opened is not an empty file.
    return f->opened ? f->size : -1;
}

void ksn_smb_fclose(void* file) {
    auto* f = static_cast<ksn_smb_file*>(file);
    if (f->owner) {
        LibraryLock g(callLock(f->owner));
        closeFile(f);
    }
    delete f;
}

void ksn_smb_cancel(void* file) {
    static_cast<ksn_smb_file*>(file)->cancelled.store(1);
}
