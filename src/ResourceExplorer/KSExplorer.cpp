/*
 * Creates, drives and frees the ex_handle that the explorer's back-ends share, and manages the
 * partial files their downloads write to. ex_init picks the back-end by type; ex_list and
 * ex_download then go through the function pointers it put into the context. The ex_listing_
 * functions keep h->path in step with the folder whose entries are held, whether a listing ends,
 * fails or is refused. An ex_partial claims its file through both a set shared by the program's
 * jobs and a file lock, and gives up both in close(). Validators stored as file attributes tell a
 * later download whether the bytes on disk can be continued.
 */
#include "ResourceExplorer/KSExplorer.h"

#include "ResourceExplorer/CloudCtrl.h"
#include "ResourceExplorer/DLNACtrl.h"
#include "ResourceExplorer/FTPCtrl.h"
#include "ResourceExplorer/WebDav/WebDavCtrl.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileMove.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"

#include <QCryptographicHash>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// A broken caller contract stops the process with the expression's text, also in release builds.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "Assertion failed: %s\n", what);
    std::abort();
}

// Atomic, so the query can be set on one thread while a report on another reads it. Null means no
// query is set.
std::atomic<bool (*)()> g_displayQuery{nullptr};

// The parent of a path by path-component rules: "a/b" -> "a", "a" and "" -> "".
std::string parentOf(const std::string& path) {
    // Trailing slashes do not count: "a/b/" gives "a". "/a" and "/" both give "/".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// "a/b/" gives "b", a text without a slash is returned whole, and "/" gives an empty name.
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Compares with the old h->path and searches the old items, so it has to run before either is
// replaced. From "a" to "a/b" it selects the index of "b" in the list of "a"; from "a/b" up to "a"
// it gives -1.
void selectIndex(ex_handle* h, const std::string& newPath) {
    const std::string parent = parentOf(h->path ? h->path : "");
    if (newPath != parent)
        h->selected = find_index(h, lastComponent(newPath).c_str());
    else if (!parent.empty())
        h->selected = -1;
    else
        h->selected = find_index(h, "");
}

} // namespace

// The field must hold null or memory from malloc. The text must not be the field's own string,
// which is freed before the copy is made.
void copy_utf8(char** field, const char* text) {
    std::free(*field);
    *field = text ? strdup(text) : nullptr;
}

// The texts are copied, so the caller keeps its own. The handle and all it holds are freed by
// ex_release.
ex_handle* ex_init(ex_owner* owner, ex_type type, const char* address, const char* path, const char* user,
                   const char* password, uint32_t port) {
    auto* h = new ex_handle;
    h->context = new ex_context;
    h->type = type;
    h->owner = owner;
    copy_utf8(&h->address, address);
    copy_utf8(&h->path, path);
    copy_utf8(&h->user, user);
    copy_utf8(&h->password, password);
    h->port = port;
    // The starting path counts as shown, so a first listing that fails leads back to it.
    h->context->shown_path = path ? path : "";
    switch (type) {
    case EX_FTP:
        init_new_ftp(h);
        break;
    case EX_WEBDAV:
        init_webdav(h);
        break;
    case EX_DLNA:
        init_dlna(h);
        break;
    case EX_DROPBOX:
        init_dropbox(h);
        break;
    case EX_GOOGLEDRIVE:
        init_googledrive(h);
        break;
    default:
        break; // DLNA and the cloud back-ends join with their own controllers
    }
    return h;
}

// The handle is returned before its fail or status callback can be set, so a back-end has to
// report later than this call. A type without a URL download gets a handle on which nothing runs.
ex_handle* ex_url_download(ex_owner* owner, ex_type type, const char* url, const char* name, const char* folder,
                           ex_download_callback cb) {
    auto* h = new ex_handle;
    h->context = new ex_context;
    h->type = type;
    h->owner = owner;
    if (type == EX_FTP)
        url_download_ftp(h, url, name, folder, cb);
    else if (type == EX_DLNA || type == EX_WEBDAV)
        url_download_webdav(h, url, name, folder, cb);
    return h;
}

// Compares bytes exactly, including case, and the first match wins. No items, a null name and no
// match all give -1.
int32_t find_index(ex_handle* h, const char* name) {
    if (!h || !h->items || h->count <= 0 || !name) return -1;
    for (int32_t i = 0; i < h->count; ++i)
        if (h->items[i].name && std::strcmp(h->items[i].name, name) == 0) return i;
    return -1;
}

void ex_list(ex_handle* h, const char* path, int32_t, ex_list_callback cb) {
    require(h && h->context && h->context->list, "handle->context->list");
    // Copied first because path may be h->path itself, which copy_utf8 frees.
    const std::string newPath = path ? path : "";
    selectIndex(h, newPath);
    // Listing the same folder again overrides the index just found. It has to be tested before
    // h->path takes the new value.
    if (h->path && newPath == h->path) h->selected = EX_REFRESH;
    copy_utf8(&h->path, newPath.c_str());
    h->context->list(h, cb);
}

void ex_list_ex(ex_handle* h, const char* path, int32_t, ex_list_callback cb, int32_t encoding, int32_t passive) {
    require(h && h->context && h->context->list, "handle->context->list");
    // Set before the listing starts, since the back-end reads both when it builds its request.
    // Unlike ex_list, this does not mark the same folder as EX_REFRESH.
    h->encoding = encoding;
    h->passive = passive;
    const std::string newPath = path ? path : "";
    selectIndex(h, newPath);
    copy_utf8(&h->path, newPath.c_str());
    h->context->list(h, cb);
}

void ex_download(ex_handle* h, ex_item* item, const char* folder, ex_download_callback cb) {
    require(h && h->context && h->context->download, "handle->context->download");
    h->context->download(h, item, folder, cb);
}

// The texts come from malloc and the array from new[], so each is freed its own way. count keeps
// its old value: whoever fills the items again must set it, and readers must test items first.
void ex_free_current_items(ex_handle* h) {
    if (!h || !h->items) return;
    for (int32_t i = 0; i < h->count; ++i) {
        std::free(h->items[i].name);
        std::free(h->items[i].url);
        std::free(h->items[i].id);
    }
    delete[] h->items;
    h->items = nullptr;
}

void ex_update_status(ex_handle* h, ex_status_callback cb) {
    require(h != nullptr, "p");
    h->status_cb = cb;
}

void ex_update_fail(ex_handle* h, ex_fail_callback cb) {
    if (h) h->fail_cb = cb;
}

void ex_release(ex_handle* h) {
    if (!h) return;
    // The back-end goes first, while the handle is still whole: its transfers use the handle until
    // they are cancelled.
    if (h->context && h->context->release) h->context->release(h);
    std::free(h->address);
    std::free(h->path);
    std::free(h->user);
    std::free(h->password);
    ex_free_current_items(h);
    delete h->context;
    delete h;
}

void ex_listing_started(ex_handle* h) {
    if (!h || !h->context) return;
    // Kept apart from h->path, which a further ex_list call may change while this listing runs.
    // Say "a" is shown and "a/b" is being read: a call for "a/c" is ignored and the path returns
    // to "a/b". At the end "a/b" becomes the folder shown, or on failure the path goes back to
    // "a".
    h->context->listing_path = h->path ? h->path : "";
    h->context->listing = true;
}

void ex_listing_ignored(ex_handle* h) {
    if (!h || !h->context) return;
    const ex_context& c = *h->context;
    // The folder being read comes before the one shown, since its entries are the next to arrive.
    copy_utf8(&h->path, (c.listing ? c.listing_path : c.shown_path).c_str());
}

void ex_listing_done(ex_handle* h) {
    if (!h || !h->context) return;
    ex_context& c = *h->context;
    // The folder recorded at the start becomes the shown one, whatever h->path says by now.
    if (c.listing) c.shown_path = c.listing_path;
    c.listing = false;
    copy_utf8(&h->path, c.shown_path.c_str());
}

// The old entries are still in the handle, so the path returns to the folder they belong to.
void ex_listing_failed(ex_handle* h) {
    if (!h || !h->context) return;
    h->context->listing = false;
    copy_utf8(&h->path, h->context->shown_path.c_str());
}

void ex_send_status(ex_handle* h, const char* key) {
    if (!h || !h->status_cb) return;
    // The text lives only until the callback returns; a receiver that needs it longer must copy
    // it.
    const std::string text = platform::localized(QString::fromUtf8(key)).toStdString();
    h->status_cb(h, text.c_str());
}

namespace {
constexpr const char* kValidatorAttribute = "user.kestrel.validator";
}

// Accepts an absolute folder and a single name, and returns an empty text for anything else.
// "/dl/" and "a.txt" give "/dl/a.txt", while "../a.txt" is refused for its slash.
std::string ex_safe_child_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder[0] != '/') return {};
    if (name.empty() || name == "." || name == "..") return {};
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
    if (folder.find('\0') != std::string::npos) return {};
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base == "/" ? "/" + name : base + "/" + name;
}

std::string ex_partial_source(const std::string& url, const char* user) {
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return url;
    u.setPassword(QString());
    if (user) u.setUserName(QString::fromUtf8(user));
    return u.toString(QUrl::FullyEncoded).toStdString();
}

std::string ex_partial_path(const std::string& source, const std::string& target) {
    // NUL never occurs in a path, so no other pair of texts makes the same key.
    std::string key = source;
    key.push_back('\0');
    key += target;
    // The same source and target always lead to the same file name, which is how a later download
    // finds its partial file. The target is part of the key, so copies meant for two folders do
    // not share one.
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256);
    return platform::internalDataPath() + "/downloading/" + hash.toHex().left(40).toStdString() + ".part";
}

// A validator made of the length alone, such as "length 1000".
std::string ex_length_record(int64_t total) {
    return "length " + std::to_string(total);
}

namespace {

// Together these allow 100 further tries after the first one.
constexpr int kLockWaitMs = 2000;
constexpr int kLockPollMs = 20;

// The partial files that running jobs of this program hold: a second job for one of them is refused at once,
// without looking at (or waiting for) the lock.
std::mutex g_runningLock;
// Holds full paths from ex_partial_path and is read or changed only under g_runningLock.
std::set<std::string> g_running;

bool sameFile(const struct stat& a, const struct stat& b) {
    // An inode number is unique only within its device, so both are compared.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file at `path` is the one `fd` holds.
bool pathHolds(const std::string& path, int fd) {
    // lstat does not follow a link at the path, so a link to the held file does not count as that
    // file. The answer holds for the moment of the call.
    struct stat atPath {};
    struct stat held {};
    return ::lstat(path.c_str(), &atPath) == 0 && ::fstat(fd, &held) == 0 && sameFile(atPath, held);
}

} // namespace

// Sleeps on the calling thread for up to about two seconds, so the main loop uses openWhenFree
// instead. It waits only for a file lock; a file claimed in g_running gives Busy at once.
ex_partial::Result ex_partial::open(const std::string& source, const std::string& target) {
    bool held = false;
    Result r = tryOpen(source, target, held);
    for (int waited = 0; held && waited < kLockWaitMs; waited += kLockPollMs) {
        ::usleep(kLockPollMs * 1000);
        r = tryOpen(source, target, held);
    }
    return r;
}

void ex_partial::openWhenFree(const std::string& source, const std::string& target, std::function<void(Result)> done) {
    // Ends an earlier wait and gives up an earlier file. The first try runs right here, so done
    // may be called before this function returns.
    close();
    retryOpen(source, target, std::move(done), 0);
}

void ex_partial::retryOpen(const std::string& source, const std::string& target, std::function<void(Result)> done,
                           int waitedMs) {
    bool held = false;
    const Result r = tryOpen(source, target, held);
    // After the last wait a lock still held is reported as Busy.
    if (!held || waitedMs >= kLockWaitMs) {
        done(r);
        return;
    }
    m_waiting = true;
    // The address of m_waiting is the key by which close() cancels the retry, so the callback
    // cannot run after a close. The delay is 0.02 seconds.
    platform::performAfter(&m_waiting, kLockPollMs / 1000.0, [this, source, target, done = std::move(done), waitedMs] {
        m_waiting = false;
        retryOpen(source, target, done, waitedMs + kLockPollMs);
    });
}

ex_partial::Result ex_partial::tryOpen(const std::string& source, const std::string& target, bool& held) {
    held = false;
    // Must come before m_path changes, because close() takes the old path out of g_running.
    close();
    const size_t slash = target.rfind('/');
    // The target has to be absolute and end in a name: "/dl/" and "a.txt" both fail.
    if (target.empty() || target[0] != '/' || slash == std::string::npos || slash + 1 >= target.size()) return Failed;
    // A name no file here can take fails now rather than after the whole transfer.
    if (target.size() - slash - 1 > NAME_MAX) return Failed;
    m_target = target;
    m_path = ex_partial_path(source, target);
    {
        std::lock_guard<std::mutex> g(g_runningLock);
        // held stays false here, which tells the callers not to wait.
        if (g_running.count(m_path)) return Busy;
    }
    if (!platform::makeDirectories(m_path.substr(0, m_path.rfind('/')))) return Failed;
    // A "<target>.downloading" an earlier version left beside the target is never taken over: whoever may write into
    // the download folder (a peer through the shares) could have changed it, attribute and all.
    struct stat st {};
    for (int attempt = 0; attempt < 3; ++attempt) {
        // O_APPEND puts each write at the end, also after a truncation to 0. O_NOFOLLOW refuses a
        // link in the file's place, and O_CLOEXEC keeps a child process from inheriting the
        // descriptor and its lock.
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0) return Failed;
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            // errno is read before close(), which may change it. A lock held elsewhere is worth
            // waiting for; another error is final.
            held = errno == EWOULDBLOCK;
            close();
            return held ? Busy : Failed;
        }
        // A file that is not a regular one would be no better on a new try, so the loop ends.
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) break;
        // Locked now; a job that stored its file in between has taken the path's file away: open anew.
        if (pathHolds(m_path, m_fd)) {
            std::lock_guard<std::mutex> g(g_runningLock);
            // Another thread's job may have taken the new file at the path meanwhile.
            if (!g_running.insert(m_path).second) {
                // m_running is still false, so this close() leaves the other job's claim in the
                // set.
                close();
                return Busy;
            }
            m_running = true;
            m_size = st.st_size;
            return Opened;
        }
        // The locked file is no longer the one at the path, so the next round opens or creates the
        // current one.
        close();
    }
    close();
    return Failed;
}

// The copy shares the append mode and the lock with the original: the lock lasts until both are
// closed. The caller owns the new descriptor; without an open file the result is -1.
int ex_partial::dupForWriting() const {
    return m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// Returns the full path the file was stored under, which can differ from the target if that name
// was taken. On failure it returns an empty text and leaves the partial file open, for the caller
// to close or discard.
std::string ex_partial::store() {
    if (m_fd < 0) return {};
    const size_t slash = m_target.rfind('/');
    const std::string folder = slash == 0 ? "/" : m_target.substr(0, slash);
    const std::string name = platform::linkToFreeName(m_fd, m_path, folder, m_target.substr(slash + 1));
    if (name.empty()) return {};
    ::fremovexattr(m_fd, kValidatorAttribute); // what the partial was fetched against means nothing now
    // Removed only after the file has its new name, and only if the path still leads to the held
    // file. The lock is kept until this is done.
    if (pathHolds(m_path, m_fd)) ::unlink(m_path.c_str());
    close();
    return (folder == "/" ? "/" : folder + "/") + name;
}

namespace {
// ex_partial_path builds the same folder by itself, so the two must change together or removal and
// sweeping would miss the files.
std::string partialFolder() {
    return platform::internalDataPath() + "/downloading";
}
} // namespace

std::string ex_download_partial(ex_handle* h) {
    if (!h || !h->context) return {};
    // The WebDAV request names its partial file once it has opened it (until then, its target).
    std::shared_ptr<DVWebDAVRequest> request;
    if (h->type == EX_WEBDAV && h->context->controller)
        request = static_cast<WebDavCtrl*>(h->context->controller)->request;
    else if (h->type == EX_DROPBOX && h->context->controller)
        request = static_cast<DropboxCtrl*>(static_cast<CloudCtrl*>(h->context->controller))->request;
    const std::string folder = partialFolder() + "/";
    // The request's file name counts only once it lies in the partial folder. Otherwise the path
    // noted in the context is returned, which may be empty.
    if (request && request->downloadFileName.rfind(folder, 0) == 0) return request->downloadFileName;
    return h->context->partial;
}

bool ex_remove_partial(const std::string& path) {
    const std::string folder = partialFolder() + "/";
    // Only a ".part" file directly in the partial folder is accepted; one in a subfolder or
    // elsewhere is refused without touching it.
    if (path.rfind(folder, 0) != 0 || path.find('/', folder.size()) != std::string::npos || path.size() < 5 ||
        path.compare(path.size() - 5, 5, ".part") != 0)
        return false;
    {
        std::lock_guard<std::mutex> g(g_runningLock);
        if (g_running.count(path)) return false;
    }
    return ::unlink(path.c_str()) == 0;
}

// keep holds full paths, not names. Files in use are passed over, and the result is the number
// removed, 0 if the folder cannot be opened.
int ex_sweep_partials(const std::set<std::string>& keep) {
    const std::string folder = partialFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
        const std::string path = folder + "/" + name;
        if (keep.count(path)) continue;
        {
            std::lock_guard<std::mutex> g(g_runningLock);
            if (g_running.count(path)) continue;
        }
        // Only while holding its lock: a job of another process running it keeps it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // A link, or a file that went away since it was read from the folder, is passed over.
        // O_NONBLOCK keeps a pipe lying there from blocking the open.
        if (fd < 0) continue;
        struct stat st {};
        // The lock comes first, and the path is checked under it. A job that had opened the file
        // but not yet locked it finds in tryOpen that the path has changed, and opens a new one.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            pathHolds(path, fd) && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

void ex_partial::discard() {
    // Unlinked while the lock is still held, so no other job can have claimed the file in between.
    if (m_fd >= 0 && pathHolds(m_path, m_fd)) ::unlink(m_path.c_str());
    close();
}

// Leaves the file on disk for a later download and may be called in any state, also twice. It also
// ends a retry that is still waiting.
void ex_partial::close() {
    if (m_waiting) platform::cancelPerforms(&m_waiting);
    m_waiting = false;
    // Only a claim this object made is erased; after a Busy result m_path names a file that
    // belongs to another job.
    if (m_running) {
        std::lock_guard<std::mutex> g(g_runningLock);
        g_running.erase(m_path);
    }
    m_running = false;
    if (m_fd >= 0) ::close(m_fd); // ends the lock once the transfer's own descriptor is gone too
    m_fd = -1;
}

std::string ex_partial_validator(int fd) {
    char value[512];
    // The buffer is larger than the 500 bytes a validator may have. A missing or longer attribute
    // gives an empty text.
    const ssize_t n = ::fgetxattr(fd, kValidatorAttribute, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

void ex_set_partial_validator(int fd, const std::string& validator) {
    // A file system without user attributes keeps none: the partial file then counts as one of unknown origin.
    if (validator.empty() || validator.size() > 500)
        ::fremovexattr(fd, kValidatorAttribute);
    else
        ::fsetxattr(fd, kValidatorAttribute, validator.data(), validator.size(), 0);
}

bool ex_display_downloader() {
    // Loaded once, so the test and the call use the same pointer. Without a query the answer is
    // true.
    auto q = g_displayQuery.load();
    return q ? q() : true;
}

// Null brings back the default answer.
void ex_set_display_downloader_query(bool (*query)()) {
    g_displayQuery = query;
}
