#pragma once
// One HTTP/WebDAV request: a depth-1 PROPFIND whose reply is read into one entry per folder child, a ranged,
// resumable GET into "<name>.downloading", and the other WebDAV verbs. Reports reach the delegate on the main loop.
#include "ResourceExplorer/ExTransfer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DVWebDAVRequest;

class DVWebDAVRequestDelegate {
public:
    virtual ~DVWebDAVRequestDelegate() = default;
    virtual void request_didReceiveData(DVWebDAVRequest*, const std::string& chunk) {}
    virtual void request_didSaveFileStream_size(DVWebDAVRequest*, int64_t total) {}
    virtual void request_hadStatusCodeErrorWithResponse(DVWebDAVRequest*, long status) {}
    virtual void request_didFailWithError(DVWebDAVRequest*, const std::string& error) {}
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
    static std::shared_ptr<DVWebDAVRequest> requestToURL(const std::string& url,
                                                         DVWebDAVRequestDelegate* delegate = nullptr,
                                                         DVEndSelector endSelector = nullptr);
    ~DVWebDAVRequest();

    DVWebDAVRequest& fetchDirectoryListing() { return fetchDirectoryListingWithDepth(1); }
    DVWebDAVRequest& fetchDirectoryListingWithDepth(int depth);
    DVWebDAVRequest& propfind();
    DVWebDAVRequest& get();
    DVWebDAVRequest& get(int64_t offset);
    DVWebDAVRequest& download(const std::string& folder, const std::string& name);
    DVWebDAVRequest& download();
    DVWebDAVRequest& createDirectory();
    DVWebDAVRequest& delete_();
    DVWebDAVRequest& putData(const std::string& data);
    DVWebDAVRequest& copyToDestinationURL(const std::string& url);
    DVWebDAVRequest& moveToDestinationURL(const std::string& url);
    DVWebDAVRequest& head();
    DVWebDAVRequest& withFinishBlock(std::function<void(DVWebDAVRequest*)> block);

    // Cancels the connection: no delegate call follows.
    void cancel();

    // Entries of a PROPFIND reply (the listed folder itself left out).
    std::vector<DVEntry> directoryListingWithAttributes() const;
    // Entry names relative to the folder, without those beginning with ".".
    std::vector<std::string> directoryListing() const;
    int64_t filesize() const { return m_fileSize; }
    std::string responseString() const { return m_responseData; }

    // The listing reader, by element local name whatever the namespace prefix. Replies over `cap` bytes, with a
    // DTD or malformed give what was read before the fault.
    static std::vector<DVEntry> parseListing(const std::string& xml, size_t uriLength);
    // Length of the decoded path of a URL without its trailing "/", plus 1.
    static size_t uriLengthOf(const std::string& url);

    const std::string& url() const { return m_url; }
    long responseStatusCode() const { return m_status; }
    const std::string& error() const { return m_error; }
    DVWebDAVRequestDelegate* delegate() const { return m_delegate; }
    void setDelegate(DVWebDAVRequestDelegate* d) { m_delegate = d; }
    void setUsername(const std::string& user, const std::string& password) {
        m_hasUser = true;
        m_username = user;
        m_password = password;
    }
    std::string downloadFileName;
    void* contextInfo = nullptr;

private:
    DVWebDAVRequest() = default;
    void send(explorer::TransferRequest req, DVEndSelector defaultEnd, int fd = -1);
    void failLater(const std::string& error);

    std::string m_url;
    DVWebDAVRequestDelegate* m_delegate = nullptr;
    DVEndSelector m_endSelector = nullptr;
    std::function<void(DVWebDAVRequest*)> m_finishBlock;
    bool m_hasUser = false;
    std::string m_username, m_password;
    std::string m_responseData;
    std::string m_error;
    long m_status = 0;
    int64_t m_fileSize = 0;
    size_t m_uriLength = 0;
    std::shared_ptr<explorer::Transfer> m_connection;
    std::shared_ptr<int> m_pendingFail;
};
