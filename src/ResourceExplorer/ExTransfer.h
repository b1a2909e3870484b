#pragma once
// One curl transfer of the explorer layer. It runs on a thread of its own and reports only on the main loop: every
// report is posted there and dropped when the transfer was cancelled first, so an owner that cancels (or goes
// away after cancelling) never hears from it again.
//
// Two sinks: a capped in-memory body (listings, small replies), or a download file. The download sink keeps
// error bodies out of the file, checks that a resumed HTTP reply starts at the asked offset, starts the file over
// when the server ignored the Range, and turns a failed write into a failed transfer. Over HTTP it keeps the reply's
// validator with the file and resumes only the same file (If-Range); from a server that names no validator, only
// while it states the same total length; a partial file that names neither starts over. A partial file as long as
// the file and of the same file is complete, one as long or longer otherwise starts over. A reply with no content is
// no file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace explorer {

struct TransferRequest {
    std::string url; // without credentials
    bool hasUser = false;
    std::string user, password;
    std::string method; // empty: GET (HTTP) or LIST/RETR (FTP)
    std::vector<std::string> headers;
    std::string body;
    bool nobody = false;    // HEAD
    bool ftpActive = false; // FTP: PORT instead of PASV
    int64_t offset = 0;     // resume offset: HTTP Range or FTP REST
    size_t memoryCap = 16u << 20;
    // In place of the memory body: every chunk of the reply, on the transfer's own thread; false ends the transfer
    // (reported with `sinkStopped`).
    std::function<bool(const char* data, size_t n)> sink;
    long idleSeconds = 300; // a transfer that moves no byte this long fails
};

struct TransferResult {
    int curlCode = 0;
    long status = 0;   // HTTP status (0 for FTP or no reply)
    int64_t bytes = 0; // body bytes (memory) or file size (download: offset plus bytes written)
    bool writeFailed = false;
    bool rangeMismatch = false;
    bool tooLarge = false;
    bool httpError = false;   // status 400 or above; the body was not stored in the file
    bool sinkStopped = false; // the request's sink ended the transfer
    bool noSpace = false;     // the file could not be written for lack of space (or over the file-size limit)
    std::string authenticate; // HTTP: the WWW-Authenticate challenge of the last reply, if any
    bool ok() const {
        return (curlCode == 0 || sinkStopped) && !writeFailed && !rangeMismatch && !tooLarge && !httpError;
    }
};

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    struct Events {
        std::function<void()> opened;                // connected and the server answered
        std::function<void(long status)> response;   // HTTP: the status line of the reply
        std::function<void(int64_t total)> progress; // bytes so far (download: file size), throttled
        // Memory sink: the body bytes that arrived since the last report, just before each `progress`. Together
        // they are the whole body that `finished` hands over.
        std::function<void(std::string chunk)> received;
        std::function<void(const TransferResult&, std::string body)> finished;
    };

    // Memory sink. The body is handed to `finished`.
    static std::shared_ptr<Transfer> toMemory(TransferRequest req, Events ev);
    // File sink: fd is open for writing on the partial file and already holds `req.offset` bytes. The transfer
    // owns the fd and closes it before `finished` runs.
    static std::shared_ptr<Transfer> toFile(TransferRequest req, int fd, Events ev);

    void start();
    // Runs the transfer on the calling thread and delivers every report there before it returns.
    void perform();
    // Main thread: no report follows; the worker stops at its next callback.
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }

    ~Transfer();

private:
    Transfer(TransferRequest req, int fd, Events ev);
    void run();
    void post(std::function<void(Transfer&)> fn);
    static size_t onWrite(char* data, size_t size, size_t n, void* self);
    static size_t onHeader(char* data, size_t size, size_t n, void* self);
    static int onProgress(void* self, int64_t, int64_t, int64_t, int64_t);
    size_t write(const char* data, size_t n);
    void header(const char* data, size_t n);
    void maybeProgress(bool force);
    void performOnce();
    void keepValidator(long status);
    void writeFailed(); // after a failed write or close, with its errno
    bool restartFile();

    TransferRequest m_req;
    int m_fd;
    Events m_ev;
    std::atomic<bool> m_cancelled{false};
    bool m_inline = false; // perform(): reports are delivered on the calling thread
    // Worker-only state.
    void* m_easy = nullptr;
    std::string m_body;
    TransferResult m_result;
    bool m_openedSent = false;
    bool m_checkedReply = false; // the reply's status was reported
    bool m_isHttp = false;
    long m_status = 0;
    int64_t m_rangeStart = -1;
    int64_t m_rangeTotal = -1; // "Content-Range: bytes .../TOTAL" of the reply
    std::string m_etag, m_lastModified;
    bool m_ifRangeSent = false;
    bool m_unsatisfiable = false; // a 416 to a resumed download, decided once the reply has ended
    int64_t m_expectTotal = -1;   // resuming a file known by its length only: the length it must still have
    bool m_restartWhole = false;  // the reply showed another file: fetch it whole
    int64_t m_lastPost = 0;
    size_t m_bodyTold = 0; // memory sink: the body bytes handed to `received` so far
};

// Percent-escapes every byte outside the unreserved set; "/" stays when keepSlash.
std::string percentEscape(const std::string& text, bool keepSlash = true);
// Decodes %XX escapes; false when an escape is malformed (out then holds the raw text).
bool percentDecode(const std::string& text, std::string& out);

} // namespace explorer
