#pragma once
// Runs one download job of the Download Center at a time: opens an explorer handle of the job's kind and starts
// the transfer at once (URL kinds) or after listing the job's remote folder (FTP, WebDAV). Progress and completion
// reach the delegate on the main thread; a failure only sets isFailed.
#include "ResourceExplorer/KSExplorer.h"

#include <QVariantMap>

#include <atomic>
#include <memory>

class DownloaderDelegate {
public:
    virtual ~DownloaderDelegate() = default;
    virtual void downloadUpdate_downloadedSize(QVariantMap& job, int64_t bytes) {}
    virtual void downloadComplete(QVariantMap& job) {}
    // The running job failed (it waits for a restart).
    virtual void downloadFailed(QVariantMap& job) {}
};

class Downloader : public ex_owner {
public:
    Downloader();
    ~Downloader() override;

    // Starts a job; `info` is the Download Center's own job dictionary (keys written here are seen there).
    // The queue-facing calls are virtual so a Download Center can be driven by a stand-in runner.
    virtual void startWithSize(int64_t size, std::shared_ptr<QVariantMap> info);
    virtual void stop();
    virtual bool getIsIdle();
    virtual bool getIsDownload();
    virtual bool isFailed() const { return m_isFailed; }
    void setIsFailed(bool v) { m_isFailed = v; }
    int64_t complete_size() const override { return m_completeSize; }
    void setComplete_size(int64_t v) override { m_completeSize = v; }
    int64_t downloaded_size() const { return m_downloadedSize; }
    void setDownloaded_size(int64_t v) { m_downloadedSize = v; }
    void downloadStart();
    void callUpdate();
    void callComplete();

    int32_t status() const { return m_status; }
    ex_handle* handle() const { return m_handle; }
    std::shared_ptr<QVariantMap> download_info() const { return m_info; }
    DownloaderDelegate* delegate = nullptr;

private:
    void startGoogleDrive(const QVariantMap& job, const std::string& folder);
    // Before its handle goes: the job names the partial file its transfer kept (key "partial"), so that deleting
    // the job can remove it.
    void notePartial();
    static void cb_list_for_download(ex_handle* h);
    static void cb_download(ex_handle* h, int64_t bytes, int32_t done);
    static void cb_failed_download(ex_handle* h);

    std::atomic<int32_t> m_status{0};
    std::shared_ptr<QVariantMap> m_info;
    ex_handle* m_handle = nullptr;
    std::atomic<bool> m_isFailed{false};
    std::atomic<int64_t> m_completeSize{0};
    std::atomic<int64_t> m_downloadedSize{0};
    // Main-loop hand-offs hold a weak copy: a runner deleted meanwhile is never called.
    std::shared_ptr<Downloader*> m_alive;
    // Counts starts and stops. A hand-off carries the count of its transfer and is dropped when the runner has been
    // stopped or restarted since: a report of a deleted or paused job must not land on the next one.
    std::atomic<uint64_t> m_run{0};
};
