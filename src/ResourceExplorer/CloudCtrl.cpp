// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "ResourceExplorer/CloudCtrl.h"

#include "netfile/KSFileItem.h"
#include "netfile/cloud/AuthToken.h"
#include "netfile/cloud/ksn_cloud.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int64_t kPiece = 131072; // Google Drive downloads read and write 128 KiB at a time

template <class T> T* ctrlOf(ex_handle* h) {
    return h && h->context ? static_cast<T*>(static_cast<CloudCtrl*>(h->context->controller)) : nullptr;
}

// The serial worker "down" that runs Google Drive downloads one after another.
ksn_thread* downQueue() {
    static ksn_thread* q = ksn_create_thread();
    return q;
}

void attach(ex_handle* h, CloudCtrl* ctrl, void (*list)(ex_handle*, ex_list_callback),
            void (*download)(ex_handle*, ex_item*, const char*, ex_download_callback), void (*release)(ex_handle*)) {
    h->context->controller = ctrl;
    h->context->list = list;
    h->context->download = download;
    h->context->release = release;
}

// Stops a running download, ends the session and frees the controller and the entries; nothing is reported after.
void detach(ex_handle* h) {
    auto* c = ctrlOf<CloudCtrl>(h);
    if (!c) return;
    c->stopDownload();
    c->release();
    ex_free_current_items(h);
    h->count = 0;
    delete c;
    h->context->controller = nullptr;
}

struct ListRequest {
    std::weak_ptr<void> alive;
    CloudCtrl* ctrl;
    uint64_t serial;
};

} // namespace

// ---- common ----
CloudCtrl::CloudCtrl(ex_handle* handle, int type)
    : exp_handle(handle), m_type(type), m_alive(std::make_shared<Alive>(Alive{this})) {
    const QString key = type == EX_DROPBOX ? AuthToken::sharedInstance().dropboxKeychainPercent()
                                           : AuthToken::sharedInstance().googleKeychainPercent();
    m_account = key.toStdString();
    session = ksn_create_session(rootURL().c_str());
    ksn_connect_(session, nullptr, nullptr);
}

CloudCtrl::~CloudCtrl() {
    release();
    for (char* t : m_oldTexts)
        std::free(t);
}

void CloudCtrl::release() {
    m_alive.reset();
    if (session) ksn_release_session(session);
    session = nullptr;
    exp_handle = nullptr;
}

std::string CloudCtrl::rootURL() const {
    return std::string(m_type == EX_DROPBOX ? "db" : "gd") + "://" + m_account + "@";
}

void CloudCtrl::list(ex_list_callback cb) {
    ex_handle* h = exp_handle;
    if (!h || !session) return;
    h->list_cb = cb;
    ex_send_status(h, "Receiving");
    const int32_t i = h->selected;
    std::string url;
    if (pathArray.empty()) {
        pathArray.push_back(rootURL());
        // A handle opened at a folder path (a download job's folder) lists that folder at once. Drive folders are
        // reached by id only, so there the root is listed.
        const std::string start = h->path ? h->path : "";
        if (m_type == EX_DROPBOX && !start.empty())
            pathArray.push_back(rootURL() + ksn_percent_encode((start[0] == '/' ? "" : "/") + start, true));
    } else if (i < 0) {
        if (pathArray.size() > 1) pathArray.pop_back();
    } else if (i != EX_REFRESH && i < h->count && h->items[i].url) {
        std::lock_guard<std::mutex> g(m_itemLock);
        pathArray.push_back(h->items[i].url);
    }
    url = pathArray.back();
    auto* req = new ListRequest{std::weak_ptr<void>(m_alive), this, ++m_listSerial};
    ksn_dir_(session, url.c_str(), req, list_done);
}

void CloudCtrl::list_done(void* user, ksn_dir_result* result) {
    // On the session's worker: the entries are copied here and put into the handle on the main loop.
    std::unique_ptr<ListRequest> req(static_cast<ListRequest*>(user));
    if (req->alive.expired()) return;
    const bool ok = ksn_last_error(result->session) == KSN_OK;
    auto entries = std::make_shared<std::vector<ex_item>>();
    if (ok && result->items) {
        for (const auto& it : *result->items) {
            ex_item e;
            e.name = strdup(it->name().c_str());
            e.url = strdup(it->url.c_str());
            e.id = strdup(it->url.c_str()); // the entry's own address, kept when a playback link replaces its URL
            e.size = it->size;
            e.date = static_cast<double>(it->createtime);
            e.type = it->isFolder() ? EX_ITEM_FOLDER : EX_ITEM_FILE;
            entries->push_back(e);
        }
    }
    std::weak_ptr<void> alive = req->alive;
    CloudCtrl* ctrl = req->ctrl;
    const uint64_t serial = req->serial;
    const std::string url = result->url ? result->url : "";
    platform::dispatchMain([alive, ctrl, entries, ok, url, serial] {
        if (!alive.expired() && ctrl->exp_handle) {
            ex_handle* h = ctrl->exp_handle;
            if (!ok) {
                // A folder that cannot be listed leaves the list as it was and says so. The folder stays the one
                // shown: going up from it lists its parent, not the folder that failed.
                if (serial == ctrl->m_listSerial) {
                    ctrl->pathArray = ctrl->m_shownArray;
                    copy_utf8(&h->path, ctrl->m_shownPath.c_str());
                }
                ex_send_status(h, "Networkreaderror");
                if (h->fail_cb) h->fail_cb(h);
            } else {
                if (serial == ctrl->m_listSerial) {
                    ctrl->m_shownArray = ctrl->pathArray;
                    ctrl->m_shownPath = h->path ? h->path : "";
                }
                {
                    std::lock_guard<std::mutex> g(ctrl->m_itemLock);
                    ex_free_current_items(h);
                    h->items = new ex_item[entries->empty() ? 1 : entries->size()];
                    for (size_t k = 0; k < entries->size(); ++k)
                        h->items[k] = (*entries)[k];
                    h->count = static_cast<int32_t>(entries->size());
                    entries->clear();
                }
                if (h->list_cb) h->list_cb(h);
            }
        }
        for (ex_item& e : *entries) {
            std::free(e.name);
            std::free(e.url);
            std::free(e.id);
        }
    });
}

QString CloudCtrl::getDownloadURL(const QString& name) const {
    if (!exp_handle) return {};
    std::lock_guard<std::mutex> g(m_itemLock);
    const int32_t i = find_index(exp_handle, name.toUtf8().constData());
    return i >= 0 && exp_handle->items[i].url ? QString::fromUtf8(exp_handle->items[i].url) : QString();
}

int64_t CloudCtrl::getFileSize(const QString& name) const {
    if (!exp_handle) return 0;
    std::lock_guard<std::mutex> g(m_itemLock);
    const int32_t i = find_index(exp_handle, name.toUtf8().constData());
    return i >= 0 ? exp_handle->items[i].size : 0;
}

void CloudCtrl::setItemURL(int32_t index, const std::string& url) {
    std::lock_guard<std::mutex> g(m_itemLock);
    if (!exp_handle || index < 0 || index >= exp_handle->count) return;
    m_oldTexts.push_back(exp_handle->items[index].url);
    exp_handle->items[index].url = strdup(url.c_str());
}

// ---- Google Drive ----
struct GoogleDriveCtrl::Job {
    std::mutex lock; // guards file
    ksn_file* file = nullptr;
    std::atomic<bool> cancelled{false};
    std::atomic<int64_t> downloadingSize{0};
};

GoogleDriveCtrl::~GoogleDriveCtrl() {
    stopDownload();
}

void GoogleDriveCtrl::stopDownload() {
    if (!m_job) return;
    std::lock_guard<std::mutex> g(m_job->lock);
    m_job->cancelled = true;
    if (m_job->file) ksn_cancel(m_job->file);
    m_job.reset();
}

void GoogleDriveCtrl::startDownload(const std::string& url, const std::string& name, const std::string& folder) {
    stopDownload();
    auto job = std::make_shared<Job>();
    m_job = job;
    std::weak_ptr<Alive> alive = m_alive;
    // Every report reaches the handle on the main loop, and only while this download is the running one.
    auto report = [alive, job](std::function<void(GoogleDriveCtrl*, ex_handle*)> fn) {
        platform::dispatchMain([alive, job, fn] {
            auto a = alive.lock();
            if (!a || job->cancelled || !a->ctrl->exp_handle) return;
            fn(static_cast<GoogleDriveCtrl*>(a->ctrl), a->ctrl->exp_handle);
        });
    };
    auto fail = [report] {
        report([](GoogleDriveCtrl*, ex_handle* h) {
            if (h->fail_cb) h->fail_cb(h);
        });
    };
    const std::string target = ex_safe_child_path(folder, name);
    if (target.empty()) {
        fail();
        return;
    }
    // What the listing said the file holds (0 when unknown): a file that comes empty after all is no download.
    const int64_t listed = exp_handle && exp_handle->owner ? exp_handle->owner->complete_size() : 0;
    ksn_add_op(downQueue(), [job, url, target, report, fail, listed] {
        if (job->cancelled) return;
        ex_partial partial;
        if (partial.open(ex_partial_source(url), target) != ex_partial::Opened) {
            fail();
            return;
        }
        report([path = partial.path()](GoogleDriveCtrl*, ex_handle* h) {
            if (h->context) h->context->partial = path;
        });
        int64_t offset = partial.sizeAtOpen();
        bool noSpace = false;
        ksn_file* file = ksn_fopen_(url.c_str(), KSN_READ, nullptr);
        {
            std::lock_guard<std::mutex> g(job->lock);
            job->file = file;
            if (job->cancelled) ksn_cancel(file);
        }
        const int64_t size = ksn_fsize(file);
        bool ok = size >= 0 && !(size == 0 && listed > 0);
        const int fd = partial.fd();
        // The service names no validator for the file: a partial file continues it only while the file has the
        // length it had when the partial file was begun, and never one longer than the file.
        if (ok && (offset > size || ex_partial_validator(fd) != ex_length_record(size))) offset = 0;
        if (ok) ex_set_partial_validator(fd, ex_length_record(size));
        if (ok) ok = (offset > 0 || ::ftruncate(fd, 0) == 0) && (offset == 0 || ksn_fseek(file, offset, SEEK_SET) == 0);
        job->downloadingSize = offset;
        int64_t remaining = ok ? size - offset : -1;
        std::vector<char> piece(static_cast<size_t>(kPiece));
        while (ok && remaining > 0 && !job->cancelled) {
            const int64_t n = ksn_fread(file, piece.data(), std::min(remaining, kPiece));
            if (n <= 0) {
                ok = false;
                break;
            }
            int64_t written = 0;
            while (written < n) {
                const ssize_t w = ::write(fd, piece.data() + written, static_cast<size_t>(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                written += w;
            }
            if (written != n) {
                noSpace = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
                ok = false;
                break;
            }
            job->downloadingSize += n;
            remaining -= n;
            if (ex_display_downloader()) {
                report([job](GoogleDriveCtrl* c, ex_handle* h) {
                    if (c->download_callback) c->download_callback(h, job->downloadingSize.load(), 0);
                });
            }
        }
        if (::fsync(fd) != 0 && errno != EINVAL) {
            noSpace = noSpace || errno == ENOSPC || errno == EDQUOT;
            ok = false;
        }
        {
            std::lock_guard<std::mutex> g(job->lock);
            job->file = nullptr;
        }
        ksn_fclose(file);
        if (job->cancelled) return;     // stopped by the user: the partial file stays for a later resume
        if (noSpace) partial.discard(); // the disk filled under it: never resumed, never left behind
        // A finished file never replaces one that is there: it takes a free name beside it.
        if (ok && remaining == 0 && !partial.store().empty()) {
            report([](GoogleDriveCtrl* c, ex_handle* h) {
                if (c->download_callback) c->download_callback(h, 0, 1);
            });
        } else {
            fail();
        }
    });
}

void init_googledrive(ex_handle* h) {
    attach(h, new GoogleDriveCtrl(h), list_googledrive, download_googledrive, release_googledrive);
}

void list_googledrive(ex_handle* h, ex_list_callback cb) {
    if (auto* c = ctrlOf<CloudCtrl>(h)) c->list(cb);
}

void download_googledrive(ex_handle* h, ex_item* item, const char* folder, ex_download_callback cb) {
    auto* c = static_cast<GoogleDriveCtrl*>(ctrlOf<CloudCtrl>(h));
    if (!c || !item) return;
    c->download_callback = cb;
    c->startDownload(item->url ? item->url : "", item->name ? item->name : "", folder ? folder : "");
}

void release_googledrive(ex_handle* h) {
    detach(h);
}

// ---- Dropbox ----
DropboxCtrl::~DropboxCtrl() {
    stopDownload();
}

void DropboxCtrl::requestStreamURL(const QString& name) {
    if (!exp_handle) return;
    std::string url;
    {
        std::lock_guard<std::mutex> g(m_itemLock);
        const int32_t i = find_index(exp_handle, name.toUtf8().constData());
        if (i < 0 || !exp_handle->items[i].url) return;
        // A link asked for again (the same file played twice) is asked for the file, not for the earlier link.
        url = exp_handle->items[i].id ? exp_handle->items[i].id : exp_handle->items[i].url;
    }
    ++m_countRequestURL;
    std::weak_ptr<Alive> alive = m_alive;
    const std::string wanted = name.toStdString();
    // The link is put into the entry on the main loop (the player waits on the count on its own thread); a list
    // replaced meanwhile is searched by name again.
    std::thread([alive, url, wanted] {
        platform::runInBackground("ks-cloud-link");
        const QString link = ksn_dropbox_get_link(nullptr, url.c_str());
        platform::dispatchMain([alive, link, wanted] {
            auto a = alive.lock();
            if (!a) return;
            auto* c = static_cast<DropboxCtrl*>(a->ctrl);
            if (!link.isEmpty() && c->exp_handle) {
                int32_t i;
                {
                    std::lock_guard<std::mutex> g(c->m_itemLock);
                    i = find_index(c->exp_handle, wanted.c_str());
                }
                c->setItemURL(i, link.toStdString());
            }
            --c->m_countRequestURL;
        });
    }).detach();
}

void DropboxCtrl::stopDownload() {
    m_linkToken.reset();
    if (request) {
        request->cancel();
        request->setDelegate(nullptr);
    }
    request.reset();
}

void DropboxCtrl::failDownload() {
    ex_handle* h = exp_handle;
    request.reset();
    if (h && h->fail_cb) h->fail_cb(h);
}

void DropboxCtrl::startDownload(const std::string& folderPath, const std::string& name, const std::string& folder) {
    stopDownload();
    std::string path = folderPath.empty() ? "/" : folderPath;
    if (path.back() != '/') path += "/";
    path += name;
    if (path[0] != '/') path = "/" + path;
    requestFileName = path;
    downloadFolder = folder;
    std::string url;
    {
        std::lock_guard<std::mutex> g(m_itemLock);
        const int32_t i = find_index(exp_handle, name.c_str());
        if (i >= 0 && exp_handle->items[i].url) url = exp_handle->items[i].url;
    }
    if (url.empty()) {
        failDownload();
        return;
    }
    auto token = std::make_shared<int>(0);
    m_linkToken = token;
    std::weak_ptr<Alive> alive = m_alive;
    std::weak_ptr<int> current = token;
    const std::string fileName = name;
    std::thread([alive, current, url, fileName] {
        platform::runInBackground("ks-cloud-link");
        const QString link = ksn_dropbox_get_link(nullptr, url.c_str());
        platform::dispatchMain([alive, current, link, fileName] {
            auto a = alive.lock();
            if (!a || !current.lock()) return;
            auto* c = static_cast<DropboxCtrl*>(a->ctrl);
            c->m_linkToken.reset();
            if (link.isEmpty()) {
                ex_send_status(c->exp_handle, "Networkreaderror");
                c->failDownload();
                return;
            }
            c->m_statusError = false;
            c->request = DVWebDAVRequest::requestToURL(
                link.toStdString(), c, static_cast<DVEndSelector>(&DropboxCtrl::requestDidDownloadFile));
            // The link is made anew for every download: the partial file is kept for the account's path.
            c->request->partialSource = "dropbox:" + c->requestFileName;
            c->request->download(c->downloadFolder, fileName);
        });
    }).detach();
}

void DropboxCtrl::request_didSaveFileStream_size(DVWebDAVRequest*, int64_t total) {
    if (exp_handle && download_callback && ex_display_downloader()) download_callback(exp_handle, total, 0);
}

void DropboxCtrl::request_hadStatusCodeErrorWithResponse(DVWebDAVRequest*, long status) {
    if (status >= 400) m_statusError = true;
}

void DropboxCtrl::request_didFailWithError(DVWebDAVRequest*, const std::string&) {
    auto keep = request;
    if (exp_handle && exp_handle->context) exp_handle->context->partial = ex_download_partial(exp_handle);
    failDownload();
}

void DropboxCtrl::requestDidDownloadFile(DVWebDAVRequest* r) {
    auto keep = request;
    ex_handle* h = exp_handle;
    if (!h) {
        request.reset();
        return;
    }
    const int64_t expected = h->owner ? h->owner->complete_size() : -1;
    if (m_statusError || r->downloadFileName.empty() || (expected >= 0 && r->filesize() != expected) ||
        r->storeDownload().empty()) {
        r->releaseDownload();
        failDownload(); // the partial file stays
        return;
    }
    request.reset();
    if (download_callback) download_callback(h, 0, 1);
}

void init_dropbox(ex_handle* h) {
    attach(h, new DropboxCtrl(h), list_dropbox, download_dropbox, release_dropbox);
}

void list_dropbox(ex_handle* h, ex_list_callback cb) {
    if (auto* c = ctrlOf<CloudCtrl>(h)) c->list(cb);
}

void download_dropbox(ex_handle* h, ex_item* item, const char* folder, ex_download_callback cb) {
    auto* c = static_cast<DropboxCtrl*>(ctrlOf<CloudCtrl>(h));
    if (!c || !item) return;
    c->download_callback = cb;
    c->startDownload(h->path ? h->path : "", item->name ? item->name : "", folder ? folder : "");
}

void release_dropbox(ex_handle* h) {
    detach(h);
}
