#pragma once
// WebDAV back-end of the explorer layer: folder listings and downloads for handles of type 5, and single HTTP(S)
// URL downloads for the download runner. Every request is a DVWebDAVRequest reporting on the main loop.
#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"

#include <memory>

class WebDavCtrl : public DVWebDAVRequestDelegate {
public:
    ~WebDavCtrl() override;
    void stop();

    void requestDidFetchDirectoryListingAndTestAuthenticationDidFinish(DVWebDAVRequest* r);
    void requestDidDownloadFile(DVWebDAVRequest* r);
    void request_didReceiveData(DVWebDAVRequest*, const std::string&) override;
    void request_didSaveFileStream_size(DVWebDAVRequest*, int64_t total) override;
    void request_hadStatusCodeErrorWithResponse(DVWebDAVRequest*, long status) override;
    void request_didFailWithError(DVWebDAVRequest*, const std::string& error) override;
    bool request_didReceiveAuthenticationChallenge(DVWebDAVRequest*, DVAuthenticationChallenge&) override;

    // Starts a download of a URL into folder/name (partial file "<name>.downloading").
    void startDownload(const std::string& url, const std::string& folder, const std::string& name);

    ex_handle* exp_handle = nullptr;
    ex_list_callback list_callback = nullptr;
    ex_download_callback download_callback = nullptr;
    bool isError = false;
    std::shared_ptr<DVWebDAVRequest> request;
};

void init_webdav(ex_handle* handle);
void list_webdav(ex_handle* handle, ex_list_callback cb);
void download_webdav(ex_handle* handle, ex_item* item, const char* folder, ex_download_callback cb);
void url_download_webdav(ex_handle* handle, const char* url, const char* name, const char* folder,
                         ex_download_callback cb);
void release_webdav(ex_handle* handle);
