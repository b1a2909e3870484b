#pragma once
// The Dropbox (type 6) and Google Drive (type 7) back-ends of the explorer layer. Each handle opens one network-file
// session on "db:///" or "gd:///" with the signed-in account as the URL's user and lists folders through it; the
// folder URLs from the root to the current folder are kept in pathArray.
//
// Listings arrive on the session's worker and are put into the handle on the main loop; every report (list, status,
// progress, completion, failure) reaches the handle's callbacks on the main loop, and none follows its release.
//
// Downloads: Google Drive reads the file through the network-file layer on the serial "down" worker into
// "<name>.downloading"; Dropbox asks for a temporary link and downloads it with a WebDAV request. Both resume from
// the partial file and rename it when complete; a failed download calls the handle's fail callback.
#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ksn_session;
struct ksn_dir_result;

class CloudCtrl {
public:
    CloudCtrl(ex_handle* handle, int type);
    virtual ~CloudCtrl();

    void list(ex_list_callback cb);
    // The URL of the first entry with this UTF-8 name (no percent decoding); empty when none.
    QString getDownloadURL(const QString& name) const;
    int64_t getFileSize(const QString& name) const;
    virtual void stopDownload() = 0;
    void release();

    ex_handle* exp_handle = nullptr;
    std::vector<std::string> pathArray;
    ksn_session* session = nullptr;

protected:
    struct Alive {
        CloudCtrl* ctrl;
    };
    std::string rootURL() const;
    void apply(const ksn_dir_result* result, bool ok, const std::string& url);
    // Replaces an entry's URL; the old text is kept until release, as another thread may still read it.
    void setItemURL(int32_t index, const std::string& url);
    static void list_done(void* user, ksn_dir_result* result);

    int m_type;
    std::string m_account;         // percent-encoded, the URL's user
    mutable std::mutex m_itemLock; // the entries' URL texts against link replacement
    std::vector<char*> m_oldTexts;
    std::shared_ptr<Alive> m_alive;
    // Main loop: the folder stack and the handle's path as the last listing that arrived left them. A listing that
    // fails puts both back, so the screen's folder and the stack stay the same folder.
    std::vector<std::string> m_shownArray;
    std::string m_shownPath;
    uint64_t m_listSerial = 0;
};

class GoogleDriveCtrl : public CloudCtrl {
public:
    explicit GoogleDriveCtrl(ex_handle* handle) : CloudCtrl(handle, EX_GOOGLEDRIVE) {}
    ~GoogleDriveCtrl() override;
    void startDownload(const std::string& url, const std::string& name, const std::string& folder);
    void stopDownload() override;

    struct Job;
    ex_download_callback download_callback = nullptr;

private:
    std::shared_ptr<Job> m_job;
};

class DropboxCtrl : public CloudCtrl, public DVWebDAVRequestDelegate {
public:
    explicit DropboxCtrl(ex_handle* handle) : CloudCtrl(handle, EX_DROPBOX) {}
    ~DropboxCtrl() override;
    // Asks for the temporary link of the named entry; it replaces the entry's URL when it comes.
    void requestStreamURL(const QString& name);
    int32_t countRequestURL() const { return m_countRequestURL.load(); }
    void startDownload(const std::string& folderPath, const std::string& name, const std::string& folder);
    void stopDownload() override;

    void request_didSaveFileStream_size(DVWebDAVRequest*, int64_t total) override;
    void request_hadStatusCodeErrorWithResponse(DVWebDAVRequest*, long status) override;
    void request_didFailWithError(DVWebDAVRequest*, const std::string& error) override;
    void requestDidDownloadFile(DVWebDAVRequest* request);

    std::string requestFileName;
    std::string downloadFolder;
    std::shared_ptr<DVWebDAVRequest> request;
    ex_download_callback download_callback = nullptr;

private:
    void failDownload();
    std::atomic<int32_t> m_countRequestURL{0};
    bool m_statusError = false;
    std::shared_ptr<int> m_linkToken; // a link that comes after stopDownload is dropped
};

void init_dropbox(ex_handle* handle);
void list_dropbox(ex_handle* handle, ex_list_callback cb);
void download_dropbox(ex_handle* handle, ex_item* item, const char* folder, ex_download_callback cb);
void release_dropbox(ex_handle* handle);
void init_googledrive(ex_handle* handle);
void list_googledrive(ex_handle* handle, ex_list_callback cb);
void download_googledrive(ex_handle* handle, ex_item* item, const char* folder, ex_download_callback cb);
void release_googledrive(ex_handle* handle);
