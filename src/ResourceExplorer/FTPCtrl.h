#pragma once
// FTP back-end of the explorer layer: folder listings and downloads for handles of type 3, on curl transfers
// whose reports reach the main loop. Names are converted from the server's charset to UTF-8.
#include "ResourceExplorer/ExTransfer.h"
#include "ResourceExplorer/KSExplorer.h"
#include "netfile/ftpparse.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class FTPCtrl;
struct FtpListEntry;

class FTPList {
public:
    ~FTPList();
    void startReceive(const std::string& host, uint32_t port, const char* user, const char* password,
                      const std::string& current);
    // Puts the entries of a listing that arrived into the handle and reports it.
    void stopReceive(std::vector<FtpListEntry> entries);
    void stopError();
    bool running() const { return m_networkStream != nullptr; }

    ex_handle* exp_handle = nullptr;
    FTPCtrl* delegate = nullptr;

private:
    std::shared_ptr<explorer::Transfer> m_networkStream;
};

class FTPDownload {
public:
    ~FTPDownload();
    void startDownload(const std::string& host, uint32_t port, const char* user, const char* password,
                       const std::string& current, const std::string& file, const std::string& folder,
                       int64_t expectedSize, double date = 0);
    void startDownloadURL(const std::string& url, const std::string& file, const std::string& folder);
    void stopError();
    bool running() const { return m_networkStream != nullptr || m_partial.waiting(); }

    uint64_t downloaded_size = 0;
    ex_handle* exp_handle = nullptr;
    FTPCtrl* delegate = nullptr;
    std::string downloadFileName;

private:
    void start(explorer::TransferRequest req, const std::string& file, const std::string& folder, int64_t expected,
               const std::string& validator);
    // Goes on with the partial file opened.
    void resume(explorer::TransferRequest req, int64_t expected, const std::string& validator);
    void fail();
    void later(std::function<void(FTPDownload&)> fn);
    std::shared_ptr<explorer::Transfer> m_networkStream;
    std::shared_ptr<int> m_pendingReport;
    ex_partial m_partial;
};

class FTPCtrl {
public:
    FTPCtrl();
    ~FTPCtrl();

    // The URL of an FTP text: "ftp://..." as given (other schemes give ""), "x:/y" repaired to "ftp://y", anything
    // else prefixed with "ftp://". The text is percent-escaped after conversion to the charset.
    static std::string smartURLForString(const std::string& text, const std::string& charset = "UTF-8");
    // The charset of an encoding index ("UTF-8" for 0).
    static std::string stringEncodingType(int32_t encoding);

    void setExpHandle(ex_handle* h);
    ex_handle* exp_handle() const { return m_handle; }

    std::unique_ptr<FTPList> list;
    std::unique_ptr<FTPDownload> download;
    ex_list_callback list_callback = nullptr;
    ex_download_callback download_callback = nullptr;

private:
    ex_handle* m_handle = nullptr;
};

void init_new_ftp(ex_handle* handle);
void list_ftp(ex_handle* handle, ex_list_callback cb);
void download_ftp(ex_handle* handle, ex_item* item, const char* folder, ex_download_callback cb);
void url_download_ftp(ex_handle* handle, const char* url, const char* name, const char* folder,
                      ex_download_callback cb);
void release_new_ftp(ex_handle* handle);

// Entries of a LIST reply (already UTF-8), in listing order.
struct FtpListEntry {
    std::string name;
    int32_t type = EX_ITEM_FILE;
    int64_t size = 0;
    double date = 0;
};
std::vector<FtpListEntry> ftp_parse_listing(const std::string& text);

// A LIST reply read into entries as its bytes arrive, each name converted from the server's character set; it stops
// at FTP_MAX_LISTING_ENTRIES entries.
class FtpListingReader {
public:
    explicit FtpListingReader(std::string charset = "UTF-8") : m_charset(std::move(charset)) {}
    // False once the listing is full.
    bool feed(const char* data, size_t n);
    // The text after the last line end is a last line.
    void finish();
    bool full() const;
    std::vector<FtpListEntry> take() { return std::move(m_entries); }

private:
    void line(const char* text, size_t len);
    std::string m_charset;
    FtpLineSplitter m_splitter;
    std::vector<FtpListEntry> m_entries;
};
