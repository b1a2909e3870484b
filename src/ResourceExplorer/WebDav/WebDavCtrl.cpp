#include "ResourceExplorer/WebDav/WebDavCtrl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

WebDavCtrl* ctrlOf(ex_handle* h) {
    return h && h->context ? static_cast<WebDavCtrl*>(h->context->controller) : nullptr;
}

// "scheme://address:port" (credentials travel as transfer options, never inside the URL text).
std::string baseText(const ex_handle* h) {
    return std::string(h->https ? "https" : "http") + "://" + (h->address ? h->address : "") + ":" +
           std::to_string(h->port);
}

std::string folderUrl(const ex_handle* h) {
    std::string path = h->path ? h->path : "";
    while (!path.empty() && path[0] == '/')
        path.erase(0, 1);
    return baseText(h) + "/" + explorer::percentEscape(path);
}

std::string lastPathComponent(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return (slash == std::string::npos || p.size() == 1) ? p : p.substr(slash + 1);
}

bool containsNoCase(const std::string& hay, const char* needle) {
    return strcasestr(hay.c_str(), needle) != nullptr;
}

// One path component without characters that end a line or a C string.
bool plainName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name == "/") return false;
    return name.find_first_of(std::string("/\0\r\n", 4)) == std::string::npos;
}

void applyCredentials(DVWebDAVRequest& r, const ex_handle* h) {
    if (h && h->user) r.setUsername(h->user, h->password ? h->password : "");
}

} // namespace

WebDavCtrl::~WebDavCtrl() {
    stop();
}

void WebDavCtrl::stop() {
    if (request) {
        request->cancel();
        request->setDelegate(nullptr);
    }
    request.reset();
}

void WebDavCtrl::requestDidFetchDirectoryListingAndTestAuthenticationDidFinish(DVWebDAVRequest* r) {
    auto keep = request; // dropped below; the request finishes its own report
    if (!exp_handle) {
        request.reset();
        return;
    }
    bool ok = false;
    const auto entries = r->directoryListingWithAttributes(&ok);
    if (isError || !ok) {
        // An error reply, or one that is no listing, is a failed listing: the read error stays on screen, the
        // entries shown before stay as they were (and so does their folder), and whoever waits for the listing
        // hears that it failed. The error is told once the handle is back at the folder on screen.
        ex_handle* h = exp_handle;
        ex_listing_failed(h);
        ex_send_status(h, "Networkreaderror");
        request.reset();
        if (h->fail_cb) h->fail_cb(h);
        return;
    }
    ex_free_current_items(exp_handle);
    exp_handle->items = new ex_item[entries.size() ? entries.size() : 1];
    int32_t count = 0;
    const std::string current = exp_handle->path ? exp_handle->path : "";
    for (const auto& e : entries) {
        const std::string raw = e.count(DVWebDAVURIKey) ? e.at(DVWebDAVURIKey) : "";
        std::string uri;
        explorer::percentDecode(raw, uri);
        if (exp_handle->path) {
            std::string self = uri.empty() ? uri : uri.substr(1);
            if (!self.empty() && (self.back() == '/' || self.back() == '\\')) self.pop_back();
            if (self == current) continue; // the listed folder itself
        }
        const std::string name = lastPathComponent(uri);
        if (!plainName(name)) continue; // never shown, never a download's file name
        ex_item& it = exp_handle->items[count++];
        copy_utf8(&it.name, name.c_str());
        const auto len = e.find(DVWebDAVContentLengthKey);
        const auto type = e.find(DVWebDAVContentTypeKey);
        it.type = len != e.end() ? EX_ITEM_FILE : EX_ITEM_FOLDER;
        if (type != e.end() && containsNoCase(type->second, "directory")) it.type = EX_ITEM_FOLDER;
        if (uri.size() > 1 && uri.front() == '/' && uri.back() == '/') it.type = EX_ITEM_FOLDER;
        // A length the server states is a byte count from 0: a negative one (-1 would read as "size unknown" to a
        // download) counts as none.
        it.size = len != e.end() ? std::max<int64_t>(0, std::strtoll(len->second.c_str(), nullptr, 10)) : 0;
    }
    exp_handle->count = count;
    ex_listing_done(exp_handle);
    request.reset();
    if (list_callback) list_callback(exp_handle);
}

void WebDavCtrl::requestDidDownloadFile(DVWebDAVRequest* r) {
    auto keep = request;
    if (!exp_handle) {
        request.reset();
        return;
    }
    ex_handle* h = exp_handle;
    const int64_t expected = h->owner ? h->owner->complete_size() : -1;
    const int64_t got = r->filesize();
    // An error reply never completes a file, whatever size was expected; a finished file never replaces one that is
    // already there (it takes a free name beside it).
    const bool complete = !isError && !r->downloadFileName.empty() && (got == expected || expected == -1);
    if (!complete || r->storeDownload().empty()) {
        if (h->context) h->context->partial = ex_download_partial(h);
        r->releaseDownload();
        request.reset();
        if (h->fail_cb) h->fail_cb(h);
        return;
    }
    if (expected == -1 && h->owner) h->owner->setComplete_size(got);
    request.reset();
    if (download_callback) download_callback(h, got, 1);
}

void WebDavCtrl::request_didReceiveData(DVWebDAVRequest*, const std::string&) {
    if (!isError) ex_send_status(exp_handle, "Receiving");
}

void WebDavCtrl::request_didSaveFileStream_size(DVWebDAVRequest*, int64_t total) {
    if (exp_handle && download_callback && ex_display_downloader()) download_callback(exp_handle, total, 0);
}

void WebDavCtrl::request_hadStatusCodeErrorWithResponse(DVWebDAVRequest*, long status) {
    if (status < 400) return;
    isError = true;
    // A listing tells its error when it ends (above), with the handle back at the folder on screen.
    if (exp_handle && exp_handle->context && exp_handle->context->listing) return;
    ex_send_status(exp_handle, "Networkreaderror");
}

bool WebDavCtrl::request_didReceiveAuthenticationChallenge(DVWebDAVRequest*, DVAuthenticationChallenge&) {
    // The login the user gave did not do: say so, and leave the challenge unanswered (the request ends with 401).
    ex_send_status(exp_handle, "Networkreaderror");
    return true;
}

void WebDavCtrl::request_didFailWithError(DVWebDAVRequest*, const std::string&) {
    auto keep = request;
    ex_handle* h = exp_handle;
    if (h && h->context) h->context->partial = ex_download_partial(h); // named still once the request is dropped
    if (h && h->context && h->context->listing) ex_listing_failed(h);
    ex_send_status(h, "Networkreaderror");
    request.reset();
    if (h && h->fail_cb) h->fail_cb(h);
}

void WebDavCtrl::startDownload(const std::string& url, const std::string& folder, const std::string& name) {
    stop();
    request = DVWebDAVRequest::requestToURL(url, this, static_cast<DVEndSelector>(&WebDavCtrl::requestDidDownloadFile));
    applyCredentials(*request, exp_handle);
    isError = false;
    request->download(folder, name);
}

void init_webdav(ex_handle* h) {
    auto* ctrl = new WebDavCtrl;
    ctrl->exp_handle = h;
    h->context->controller = ctrl;
    h->context->list = list_webdav;
    h->context->download = download_webdav;
    h->context->release = release_webdav;
    if (h->address && std::strncmp(h->address, "https", 5) == 0) {
        const std::string rest = std::strlen(h->address) > 8 ? std::string(h->address + 8) : std::string();
        copy_utf8(&h->address, rest.substr(0, 1023).c_str());
        h->https = 1;
    } else {
        h->https = 0;
    }
}

void list_webdav(ex_handle* h, ex_list_callback cb) {
    WebDavCtrl* ctrl = ctrlOf(h);
    if (!ctrl) return;
    if (ctrl->request) {
        ex_listing_ignored(h); // the handle stays at the folder being read, or the one shown
        return;
    }
    ctrl->list_callback = cb;
    ctrl->request = DVWebDAVRequest::requestToURL(
        folderUrl(h), ctrl,
        static_cast<DVEndSelector>(&WebDavCtrl::requestDidFetchDirectoryListingAndTestAuthenticationDidFinish));
    applyCredentials(*ctrl->request, h);
    ctrl->isError = false;
    ex_listing_started(h);
    ctrl->request->fetchDirectoryListing();
    ex_send_status(h, "Openedconnection");
}

void download_webdav(ex_handle* h, ex_item* item, const char* folder, ex_download_callback cb) {
    WebDavCtrl* ctrl = ctrlOf(h);
    if (!ctrl || !item) return;
    ctrl->download_callback = cb;
    std::string url = folderUrl(h);
    if (url.back() != '/') url += '/';
    url += explorer::percentEscape(item->name ? item->name : "", false);
    ctrl->startDownload(url, folder ? folder : "", item->name ? item->name : "");
}

void url_download_webdav(ex_handle* h, const char* url, const char* name, const char* folder, ex_download_callback cb) {
    WebDavCtrl* ctrl = ctrlOf(h);
    if (!ctrl) {
        ctrl = new WebDavCtrl;
        h->context->controller = ctrl;
        h->context->release = release_webdav;
        h->type = EX_WEBDAV;
    }
    ctrl->exp_handle = h;
    ctrl->download_callback = cb;
    std::string text = url ? url : "";
    if (text.rfind("http", 0) != 0) text = std::string(h->https ? "https" : "http") + "://" + text;
    ctrl->startDownload(text, folder ? folder : "", name ? name : "");
}

void release_webdav(ex_handle* h) {
    WebDavCtrl* ctrl = ctrlOf(h);
    if (!ctrl) return;
    ctrl->exp_handle = nullptr;
    ctrl->stop();
    delete ctrl;
    h->context->controller = nullptr;
}
