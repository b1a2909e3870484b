#pragma once
// One HTTP/WebDAV request: a depth-1 PROPFIND whose reply is read into one entry per folder child, a ranged,
// resumable GET into "<name>.downloading", and the other WebDAV verbs. Reports reach the delegate on the main loop,
// or, in the two synchronous modes, on the calling thread before the request operation returns. DVFileDAVRequest
// performs the same operations on the local file system for "file:" URLs.
#include "ResourceExplorer/ExTransfer.h"
#include "ResourceExplorer/KSExplorer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DVWebDAVRequest;

// A server's request for credentials that the request's own user name and password did not satisfy (or that came
// without any). The delegate answers it while it is asked: with a credential, which sends the request again, or not
// at all, which ends the request with the server's 401.
struct DVAuthenticationChallenge {
    std::string host;
    std::string scheme; // "Basic", "Digest", ... as the server named it
    std::string realm;
    int previousFailureCount = 0; // 1 when credentials were already refused

    void useCredential(const std::string& user, const std::string& password) {
        answered = true;
        this->user = user;
        this->password = password;
    }
    bool answered = false;
    std::string user, password;
};

class DVWebDAVRequestDelegate {
public:
    virtual ~DVWebDAVRequestDelegate() = default;
    virtual void request_didReceiveData(DVWebDAVRequest*, const std::string& chunk) {}
    virtual void request_didSaveFileStream_size(DVWebDAVRequest*, int64_t total) {}
    // Every reply of status 400 or more, with or without a body.
    virtual void request_hadStatusCodeErrorWithResponse(DVWebDAVRequest*, long status) {}
    virtual void request_didFailWithError(DVWebDAVRequest*, const std::string& error) {}
    // True when the delegate took the challenge (answered or not); false when it has no use for challenges.
    virtual bool request_didReceiveAuthenticationChallenge(DVWebDAVRequest*, DVAuthenticationChallenge&) {
        return false;
    }
    // Default end selectors.
    virtual void requestDidFetchDirectoryListing(DVWebDAVRequest*) {}
    virtual void requestDidPropfind(DVWebDAVRequest*) {}
    virtual void requestDidGet(DVWebDAVRequest*) {}
    virtual void requestDidCreateDirectory(DVWebDAVRequest*) {}
    virtual void requestDidDelete(DVWebDAVRequest*) {}
    virtual void requestDidPutData(DVWebDAVRequest*) {}
    virtual void requestDidCopy(DVWebDAVRequest*) {}
    virtual void requestDidHead(DVWebDAVRequest*) {}
};

using DVEndSelector = void (DVWebDAVRequestDelegate::*)(DVWebDAVRequest*);

// Keys of a listing entry.
extern const char* const DVWebDAVURIKey;            // "uri"
extern const char* const DVWebDAVHREFKey;           // "href"
extern const char* const DVWebDAVContentLengthKey;  // "contentlength"
extern const char* const DVWebDAVContentTypeKey;    // "contenttype"
extern const char* const DVWebDAVETagKey;           // "etag"
using DVEntry = std::map<std::string, std::string>; // dates: seconds since 1970 as decimal text

class DVWebDAVRequest : public std::enable_shared_from_this<DVWebDAVRequest> {
public:
    // A DVFileDAVRequest for a "file:" URL, else a request over HTTP(S).
    static std::shared_ptr<DVWebDAVRequest> requestToURL(const std::string& url,
                                                         DVWebDAVRequestDelegate* delegate = nullptr,
                                                         DVEndSelector endSelector = nullptr,
                                                         void* contextInfo = nullptr);
    virtual ~DVWebDAVRequest();

    DVWebDAVRequest& fetchDirectoryListing() { return fetchDirectoryListingWithDepth(1); }
    virtual DVWebDAVRequest& fetchDirectoryListingWithDepth(int depth);
    // The extra text is not sent.
    DVWebDAVRequest& fetchDirectoryListingWithDepth_extraToPropfind(int depth, const std::string&) {
        return fetchDirectoryListingWithDepth(depth);
    }
    virtual DVWebDAVRequest& propfind();
    virtual DVWebDAVRequest& get();
    virtual DVWebDAVRequest& get(int64_t offset);
    DVWebDAVRequest& download(const std::string& folder, const std::string& name);
    DVWebDAVRequest& download();
    // MKCOL, with "Content-Type: application/xml" unless the user default "skipMKCOLContentType" is on.
    virtual DVWebDAVRequest& createDirectory();
    virtual DVWebDAVRequest& delete_();
    virtual DVWebDAVRequest& putData(const std::string& data);
    virtual DVWebDAVRequest& copyToDestinationURL(const std::string& url);
    virtual DVWebDAVRequest& moveToDestinationURL(const std::string& url);
    virtual DVWebDAVRequest& head();
    DVWebDAVRequest& withFinishBlock(std::function<void(DVWebDAVRequest*)> block);

    // Sending modes, set before a request operation. synchronous: the operation blocks until the reply is in,
    // stores it and runs the finish block; no delegate operation is called. rlsynchronous: the operation blocks
    // until the request ended, and every delegate operation runs on the calling thread before it returns.
    DVWebDAVRequest& synchronous() {
        m_synchronous = true;
        return *this;
    }
    DVWebDAVRequest& rlsynchronous() {
        m_rlSynchronous = true;
        return *this;
    }
    bool isSynchronous() const { return m_synchronous; }
    bool isRLSynchronous() const { return m_rlSynchronous; }
    // Keeps the request alive, once more per call, until it has finished or failed.
    DVWebDAVRequest& releaseWhenClosed();
    int releasedWhenClosed() const { return static_cast<int>(m_selfRetains.size()); }

    // Cancels the connection: no delegate call follows.
    void cancel();

    // Entries of a PROPFIND reply (the listed folder itself left out). `ok` turns false when the reply is no
    // listing: not a well-formed multistatus document, one with a DTD or entities, nested too deep, or too large.
    virtual std::vector<DVEntry> directoryListingWithAttributes(bool* ok = nullptr) const;
    // Entry names relative to the folder, without those beginning with ".".
    virtual std::vector<std::string> directoryListing() const;
    int64_t filesize() const { return m_fileSize; }
    std::string responseString() const { return m_responseData; }

    // The listing reader, by element local name whatever the namespace prefix. Entries whose name relative to the
    // folder is empty, "." or "..", holds a "/" or a control character (NUL, CR, LF) are left out. `ok` as above;
    // the entries read before a fault are still returned.
    static std::vector<DVEntry> parseListing(const std::string& xml, size_t uriLength, bool* ok = nullptr);
    // Length of the decoded path of a URL without its trailing "/", plus 1.
    static size_t uriLengthOf(const std::string& url);

    const std::string& url() const { return m_url; }
    long responseStatusCode() const { return m_status; }
    const std::string& error() const { return m_error; }
    DVWebDAVRequestDelegate* delegate() const { return m_delegate; }
    void setDelegate(DVWebDAVRequestDelegate* d) { m_delegate = d; }
    DVEndSelector endSelector() const { return m_endSelector; }
    void setUsername(const std::string& user, const std::string& password) {
        m_hasUser = true;
        m_username = user;
        m_password = password;
    }
    // A download's partial file (in the internal folder while the download runs).
    std::string downloadFileName;
    // What the download's partial file is kept for: the request URL without its password, unless set (a link that
    // changes with every request names its file here).
    std::string partialSource;
    void* contextInfo = nullptr;
    // Puts the finished download in place beside its target, under a free name (see ex_partial::store); the path
    // it got, or the empty text.
    std::string storeDownload();
    // The download's partial file stays for a later resume; the request lets go of it.
    void releaseDownload() { m_partial.close(); }

protected:
    DVWebDAVRequest() = default;
    void setDefaultEnd(DVEndSelector end) {
        if (!m_endSelector) m_endSelector = end;
    }
    // The end of a request: the end selector (not in synchronous mode), the finish block, the extra retains.
    void finishLoading();
    // A failure: the error, the delegate's didFailWithError (not in synchronous mode), the debug log line, the
    // finish block, the extra retains.
    void failWithError(const std::string& error);

    std::string m_url;
    DVWebDAVRequestDelegate* m_delegate = nullptr;
    DVEndSelector m_endSelector = nullptr;
    std::string m_responseData;
    std::string m_error;
    long m_status = 0;
    int64_t m_fileSize = 0;
    bool m_synchronous = false;
    bool m_rlSynchronous = false;

private:
    void send(explorer::TransferRequest req, DVEndSelector defaultEnd, int fd = -1);
    void start(explorer::TransferRequest req, int fd, bool retried);
    void failLater(const std::string& error);
    // Goes on with a download once its partial file is opened (or not).
    void downloadOpened(ex_partial::Result opened);

    std::function<void(DVWebDAVRequest*)> m_finishBlock;
    std::vector<std::shared_ptr<DVWebDAVRequest>> m_selfRetains;
    bool m_hasUser = false;
    std::string m_username, m_password;
    size_t m_uriLength = 0;
    std::shared_ptr<explorer::Transfer> m_connection;
    std::shared_ptr<int> m_pendingFail;
    ex_partial m_partial;
};

// The same operations on the local file system, each with the status a server would give: 201/405/501 for
// createDirectory, 204/501 for delete and putData, 200/404 for get, 200 for a copy or move that worked, 207 for a
// listing. Completion comes on the main loop, or at once in synchronous mode.
class DVFileDAVRequest : public DVWebDAVRequest {
public:
    // The local path of a "file:" URL; throws std::invalid_argument ("Invalid URL: The URL passed is not a file
    // URL") for any other.
    static std::string filePath(const std::string& url);

    DVWebDAVRequest& fetchDirectoryListingWithDepth(int depth) override;
    DVWebDAVRequest& propfind() override;
    DVWebDAVRequest& get() override;
    DVWebDAVRequest& get(int64_t) override { return get(); }
    DVWebDAVRequest& createDirectory() override;
    DVWebDAVRequest& delete_() override;
    DVWebDAVRequest& putData(const std::string& data) override;
    DVWebDAVRequest& copyToDestinationURL(const std::string& url) override;
    DVWebDAVRequest& moveToDestinationURL(const std::string& url) override;
    DVWebDAVRequest& head() override;

    std::vector<DVEntry> directoryListingWithAttributes(bool* ok = nullptr) const override;
    std::vector<std::string> directoryListing() const override;

private:
    friend class DVWebDAVRequest;
    DVFileDAVRequest() = default;
    // Finishes now in synchronous mode, else on the next turn of the main loop.
    DVWebDAVRequest& complete(DVEndSelector defaultEnd, long status);
};
