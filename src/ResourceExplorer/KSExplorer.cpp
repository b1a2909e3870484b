#include "ResourceExplorer/KSExplorer.h"

#include "ResourceExplorer/CloudCtrl.h"
#include "ResourceExplorer/DLNACtrl.h"
#include "ResourceExplorer/FTPCtrl.h"
#include "ResourceExplorer/WebDav/WebDavCtrl.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileMove.h"

#include <sys/xattr.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A broken caller contract stops the process with the expression's text, also in release builds.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "Assertion failed: %s\n", what);
    std::abort();
}

std::atomic<bool (*)()> g_displayQuery{nullptr};

// The parent of a path by path-component rules: "a/b" -> "a", "a" and "" -> "".
std::string parentOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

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

void copy_utf8(char** field, const char* text) {
    std::free(*field);
    *field = text ? strdup(text) : nullptr;
}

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

int32_t find_index(ex_handle* h, const char* name) {
    if (!h || !h->items || h->count <= 0 || !name) return -1;
    for (int32_t i = 0; i < h->count; ++i)
        if (h->items[i].name && std::strcmp(h->items[i].name, name) == 0) return i;
    return -1;
}

void ex_list(ex_handle* h, const char* path, int32_t, ex_list_callback cb) {
    require(h && h->context && h->context->list, "handle->context->list");
    const std::string newPath = path ? path : "";
    selectIndex(h, newPath);
    if (h->path && newPath == h->path) h->selected = EX_REFRESH;
    copy_utf8(&h->path, newPath.c_str());
    h->context->list(h, cb);
}

void ex_list_ex(ex_handle* h, const char* path, int32_t, ex_list_callback cb, int32_t encoding, int32_t passive) {
    require(h && h->context && h->context->list, "handle->context->list");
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
    h->context->listing_path = h->path ? h->path : "";
    h->context->listing = true;
}

void ex_listing_ignored(ex_handle* h) {
    if (!h || !h->context) return;
    const ex_context& c = *h->context;
    copy_utf8(&h->path, (c.listing ? c.listing_path : c.shown_path).c_str());
}

void ex_listing_done(ex_handle* h) {
    if (!h || !h->context) return;
    ex_context& c = *h->context;
    if (c.listing) c.shown_path = c.listing_path;
    c.listing = false;
    copy_utf8(&h->path, c.shown_path.c_str());
}

void ex_listing_failed(ex_handle* h) {
    if (!h || !h->context) return;
    h->context->listing = false;
    copy_utf8(&h->path, h->context->shown_path.c_str());
}

void ex_send_status(ex_handle* h, const char* key) {
    if (!h || !h->status_cb) return;
    const std::string text = platform::localized(QString::fromUtf8(key)).toStdString();
    h->status_cb(h, text.c_str());
}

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

namespace {
constexpr const char* kValidatorAttribute = "user.kestrel.validator";
}

std::string ex_store_download(const std::string& partial, const std::string& target) {
    const size_t slash = target.rfind('/');
    if (partial.empty() || slash == std::string::npos || slash + 1 >= target.size()) return {};
    ::removexattr(partial.c_str(), kValidatorAttribute); // what the partial was fetched against means nothing now
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = platform::renameToFreeName(partial, folder, target.substr(slash + 1));
    return name.empty() ? std::string() : (folder == "/" ? "/" : folder + "/") + name;
}

std::string ex_partial_validator(int fd) {
    char value[512];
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
    auto q = g_displayQuery.load();
    return q ? q() : true;
}

void ex_set_display_downloader_query(bool (*query)()) {
    g_displayQuery = query;
}
