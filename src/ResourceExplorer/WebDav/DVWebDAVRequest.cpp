/*
 * Runs WebDAV and plain HTTP requests through explorer::Transfer, and answers the same calls for
 * file: URLs from the local disk. A network verb fills a TransferRequest and passes it through
 * send() to start(), whose events update m_status and either m_responseData or the partial file.
 * Both kinds of request end in finishLoading() or failWithError(), which close the partial file,
 * run the finish block once and drop the self references. The listing methods work on a finished
 * request. With m_synchronous or m_rlSynchronous set, the request runs inside the verb call
 * itself.
 */
#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"

#include "ResourceExplorer/KSExplorer.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QXmlStreamReader>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

// Keys of a DVEntry. "uri" holds the path as the server wrote it, still percent-encoded; "href"
// holds the decoded name relative to the listed folder.
const char* const DVWebDAVURIKey = "uri";
const char* const DVWebDAVHREFKey = "href";
const char* const DVWebDAVContentLengthKey = "contentlength";
const char* const DVWebDAVContentTypeKey = "contenttype";
const char* const DVWebDAVETagKey = "etag";

namespace {

// 16 MiB. It bounds replies kept in memory as well as the text parseListing accepts; downloads to
// a file are not held to it.
constexpr size_t kListingCap = 16u << 20;
constexpr int kListingDepthCap = 64; // a multistatus reply nests five levels; anything this deep is no listing

// A name a listing may show and a download may use: one path component, no control character that ends a line or
// a C string.
bool plainChildName(std::string name) {
    // One trailing "/" marks a folder and is allowed: "photos/" passes, while "a/b", "a//" and "/"
    // do not.
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0' || c == '\r' || c == '\n') return false;
    return true;
}

bool hasLineBreakOrNul(const std::string& text) {
    // The length 3 is needed: without it the string would end at its leading NUL and nothing would
    // ever be found.
    return text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos;
}

// Drops a namespace prefix: "D:href" and "href" both give "href".
std::string localName(const QStringView qualified) {
    const auto colon = qualified.lastIndexOf(u':');
    return (colon < 0 ? qualified : qualified.mid(colon + 1)).toString().toStdString();
}

// The path of an absolute URL text, a trailing "/" kept; "/" when it has none.
std::string urlPath(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t slash = url.find('/', scheme + 3);
    if (slash == std::string::npos) return "/";
    std::string p = url.substr(slash);
    const size_t cut = p.find_first_of("?#");
    return cut == std::string::npos ? p : p.substr(0, cut);
}

std::string decoded(const std::string& text) {
    std::string out;
    explorer::percentDecode(text, out);
    return out;
}

} // namespace

// Picks the class by the URL and sends nothing yet; a verb method does that. The request must live
// in a shared_ptr, because finishing and failing call shared_from_this(). The delegate is a bare
// pointer and has to outlive the request's callbacks.
std::shared_ptr<DVWebDAVRequest> DVWebDAVRequest::requestToURL(const std::string& url,
                                                               DVWebDAVRequestDelegate* delegate,
                                                               DVEndSelector endSelector, void* contextInfo) {
    const bool isFile = QUrl(QString::fromStdString(url)).isLocalFile();
    std::shared_ptr<DVWebDAVRequest> r(isFile ? new DVFileDAVRequest : new DVWebDAVRequest);
    r->m_url = url;
    r->m_delegate = delegate;
    r->m_endSelector = endSelector;
    r->contextInfo = contextInfo;
    return r;
}

// The transfer's callbacks hold a bare `this`, so the connection has to be stopped before the
// members go away.
DVWebDAVRequest::~DVWebDAVRequest() {
    cancel();
}

// Dropping m_pendingFail also stops a failure that failLater() has queued but not yet delivered.
// The partial file is closed, not discarded, so a later download can resume it.
void DVWebDAVRequest::cancel() {
    if (m_connection) m_connection->cancel();
    m_connection.reset();
    m_pendingFail.reset();
    m_partial.close();
}

// Meant to be called from the end selector, since finishLoading() closes the partial file right
// after it. On success the name is cleared, so the next download() needs a new one; on failure the
// result is empty and the name stays.
std::string DVWebDAVRequest::storeDownload() {
    const std::string stored = m_partial.store();
    if (!stored.empty()) downloadFileName.clear();
    return stored;
}

// The request holds a reference to itself, so the caller may drop its own. The cycle lasts until
// finishLoading() or failWithError() clears m_selfRetains.
DVWebDAVRequest& DVWebDAVRequest::releaseWhenClosed() {
    m_selfRetains.push_back(shared_from_this());
    return *this;
}

size_t DVWebDAVRequest::uriLengthOf(const std::string& url) {
    std::string u = url;
    for (auto& c : u)
        if (c == ';') c = '_';
    std::string path = decoded(urlPath(u));
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path.size() + 1;
}

// Reads the reply as a stream, filling one bucket per "response" element and keeping it at the end
// tag. *ok becomes false for empty or oversized text, a DTD, too deep nesting, another root than
// "multistatus" or an XML error. Entries completed before a later error are still returned, so
// callers that need a whole listing must look at ok.
std::vector<DVEntry> DVWebDAVRequest::parseListing(const std::string& xml, size_t uriLength, bool* ok) {
    std::vector<DVEntry> out;
    bool good = !xml.empty() && xml.size() <= kListingCap;
    if (!good) {
        if (ok) *ok = false;
        return out;
    }
    // The reader works on the string's own bytes without a copy, so xml has to stay unchanged
    // until the loop is done.
    QXmlStreamReader xr(QByteArray::fromRawData(xml.data(), static_cast<qsizetype>(xml.size())));
    xr.setNamespaceProcessing(false); // match local names whatever prefix (or none) the server chose
    std::string chars;
    DVEntry bucket;
    bool inResponse = false, dropEntry = false, sawRoot = false;
    int depth = 0;
    while (!xr.atEnd()) {
        const auto token = xr.readNext();
        // Predefined entities such as "&amp;" arrive as Characters and are not affected.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            good = false; // entity declarations (expansion bombs) are never read
            break;
        }
        if (token == QXmlStreamReader::StartElement) {
            // Counted before the test, so level 64 is still read and level 65 ends the parse.
            if (++depth > kListingDepthCap) {
                good = false;
                break;
            }
            // Only start tags clear the text. That is enough because the elements whose text is
            // used below are leaves: at their end tag, chars holds just their own content.
            chars.clear();
            const std::string name = localName(xr.qualifiedName());
            if (!sawRoot) {
                sawRoot = true;
                if (name != "multistatus") {
                    good = false;
                    break;
                }
            }
            if (name == "response") {
                bucket.clear();
                inResponse = true;
                dropEntry = false;
            }
        } else if (token == QXmlStreamReader::Characters) {
            // Tested before adding, so the last piece goes in whole and anything after 65536 bytes
            // is ignored. Text may come in several pieces, hence the append.
            if (chars.size() < 65536) chars += xr.text().toString().toStdString();
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (!inResponse) continue;
            const std::string name = localName(xr.qualifiedName());
            std::string text = QString::fromStdString(chars).trimmed().toStdString();
            if (name == "href") {
                // rfind with position 0 tests for a prefix. Servers may send a full URL or just a
                // path, and both have to become a path before lengths are compared.
                if (text.rfind("http", 0) == 0) text = urlPath(text);
                const std::string plain = decoded(text);
                // With uriLength 11 the folder itself, sent as "/dav/music", has 10 bytes and is
                // skipped here. Sent as "/dav/music/" it has 11, so it gets a uri but no href and
                // is left out at the end of its response.
                if (plain.size() < uriLength || text.empty()) continue;
                bucket[DVWebDAVURIKey] = text;
                // Tested after decoding, so that an encoded "%0A" is caught too. dropEntry stays
                // set until the next response starts, whatever other properties follow.
                if (hasLineBreakOrNul(plain)) dropEntry = true;
                if (plain.size() > uriLength) {
                    const std::string relative = plain.substr(uriLength);
                    // An encoded slash also shows up only now: "a%2Fb" decodes to "a/b" and the
                    // entry is dropped.
                    if (!plainChildName(relative)) dropEntry = true;
                    bucket[DVWebDAVHREFKey] = relative;
                }
            } else if (name == "creationdate" || name == "modificationdate") {
                if (text.empty()) continue;
                const QDateTime d = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
                // A date that can't be read costs the entry only that date, not its place in the
                // listing.
                if (!d.isValid()) {
                    std::fprintf(stderr, "Could not parse %s\n", text.c_str());
                    std::fprintf(stderr, "Could not parse date string '%s' for '%s'\n", text.c_str(), name.c_str());
                    continue;
                }
                // Stored as seconds since 1970 under the element's own name:
                // "1970-01-02T00:00:00Z" becomes "86400".
                bucket[name] = std::to_string(d.toSecsSinceEpoch());
            } else if (name == "getetag" && !text.empty()) {
                bucket[DVWebDAVETagKey] = text;
            } else if (name == "getcontenttype" && !text.empty()) {
                bucket[DVWebDAVContentTypeKey] = text;
            } else if (name == "getcontentlength" && !text.empty()) {
                bucket[DVWebDAVContentLengthKey] = text;
            } else if (name == "response") {
                if (bucket.count(DVWebDAVHREFKey) && !dropEntry) out.push_back(bucket);
                bucket.clear();
                inResponse = false;
            }
        }
    }
    // A reply cut off in the middle ends up here as a reader error.
    if (xr.hasError() || !sawRoot) good = false;
    if (ok) *ok = good;
    return out;
}

// Needs the m_uriLength that fetchDirectoryListingWithDepth() sets, so that call has to come
// first.
std::vector<DVEntry> DVWebDAVRequest::directoryListingWithAttributes(bool* ok) const {
    if (m_responseData.empty()) {
        if (ok) *ok = false;
        return {};
    }
    return parseListing(m_responseData, m_uriLength, ok);
}

// at() finds its key because parseListing() keeps only entries with an href. Names starting with a
// dot are left out, and a failed listing looks the same as an empty one.
std::vector<std::string> DVWebDAVRequest::directoryListing() const {
    std::vector<std::string> out;
    for (const auto& e : directoryListingWithAttributes()) {
        const std::string& href = e.at(DVWebDAVHREFKey);
        if (!href.empty() && href[0] != '.') out.push_back(href);
    }
    return out;
}

DVWebDAVRequest& DVWebDAVRequest::withFinishBlock(std::function<void(DVWebDAVRequest*)> block) {
    m_finishBlock = std::move(block);
    return *this;
}

// The order matters: the end selector runs first, while the partial file is still open and can be
// stored, and the self references go last. In synchronous mode the selector is skipped, but the
// finish block still runs.
void DVWebDAVRequest::finishLoading() {
    auto self = shared_from_this(); // the delegate or the finish block may drop their references
    if (!m_synchronous && m_delegate && m_endSelector) (m_delegate->*m_endSelector)(this);
    m_partial.close(); // a download not stored by now stays for a resume
    // The member is emptied before the call, so the block runs once and may set a new one from
    // inside.
    if (m_finishBlock) std::exchange(m_finishBlock, nullptr)(this);
    m_selfRetains.clear();
}

// Ends the request like finishLoading(), with the delegate's error call in place of the end
// selector.
void DVWebDAVRequest::failWithError(const std::string& error) {
    auto self = shared_from_this();
    m_error = error;
    m_partial.close(); // kept for a resume, and free for the next job
    if (!m_synchronous && m_delegate) m_delegate->request_didFailWithError(this, error);
    if (platform::UserDefaults::standard().boolForKey(QStringLiteral("WebDAVRequestDebug")))
        std::fprintf(stderr, "Error response: %p {\n\t%s\n}\n", static_cast<void*>(this), error.c_str());
    if (m_finishBlock) std::exchange(m_finishBlock, nullptr)(this);
    m_selfRetains.clear();
}

// Delivers the error from the main loop, so the delegate is not called while the verb method is
// still running. m_pendingFail is the only strong owner of the token once this returns: when
// cancel() or a second failLater() replaces it, the queued block finds its weak pointer expired
// and does nothing. A synchronous request fails at once.
void DVWebDAVRequest::failLater(const std::string& error) {
    if (m_synchronous || m_rlSynchronous) {
        failWithError(error);
        return;
    }
    auto token = std::make_shared<int>(0);
    m_pendingFail = token;
    platform::dispatchMain([self = shared_from_this(), weak = std::weak_ptr<int>(token), error] {
        if (!weak.lock()) return;
        self->m_pendingFail.reset();
        self->failWithError(error);
    });
}

// The selector has to be in place before start(), which in a synchronous mode returns only after
// the request has ended.
void DVWebDAVRequest::send(explorer::TransferRequest req, DVEndSelector defaultEnd, int fd) {
    setDefaultEnd(defaultEnd);
    start(std::move(req), fd, false);
}

// A negative fd collects the reply in memory, any other writes it to that file. `retried` marks
// the second attempt after a 401. URL and credentials are filled in here, not by the verbs, so
// that the second attempt picks up the new user and password.
void DVWebDAVRequest::start(explorer::TransferRequest req, int fd, bool retried) {
    req.url = m_url;
    if (m_hasUser) {
        req.hasUser = true;
        req.user = m_username;
        req.password = m_password;
    }
    if (fd < 0) req.memoryCap = kListingCap;
    const bool toFile = fd >= 0;
    // m_rlSynchronous blocks in the same way but leaves the delegate calls on.
    const bool quiet = m_synchronous; // the blocking call tells the delegate nothing
    // A 401 that a delegate may still answer is told only once it is known to stand.
    const bool mayChallenge = !quiet && !retried && m_delegate;
    explorer::Transfer::Events ev;
    // Clears the body of an earlier reply as soon as a new status arrives, so old data can't be
    // taken for the new answer.
    ev.response = [this, quiet, mayChallenge](long status) {
        m_status = status;
        m_responseData.clear();
        if (status >= 400 && !quiet && m_delegate && !(status == 401 && mayChallenge))
            m_delegate->request_hadStatusCodeErrorWithResponse(this, status);
    };
    ev.progress = [this, toFile, quiet](int64_t total) {
        if (!toFile) return;
        m_fileSize = total;
        if (!quiet && m_delegate) m_delegate->request_didSaveFileStream_size(this, total);
    };
    ev.received = [this, quiet](std::string chunk) {
        if (!quiet && m_delegate) m_delegate->request_didReceiveData(this, chunk);
    };
    // Keeps its own copy of req for a possible second attempt, and is mutable so that it can
    // change the offset and move the copy on.
    ev.finished = [this, toFile, quiet, mayChallenge, req](const explorer::TransferResult& r,
                                                           std::string body) mutable {
        auto self = shared_from_this(); // the delegate may drop its reference below
        m_connection.reset();
        // A status of 0 means no reply was received, and m_status then keeps its value.
        if (r.status) m_status = r.status;
        if (toFile)
            m_fileSize = r.bytes;
        else
            m_responseData = std::move(body);
        // An error status ends a request early on purpose (its body is not kept). A listing still finishes with
        // what the reply held; a download fails, so that no error reply ever completes a file.
        const bool statusEnd = r.httpError && (r.curlCode == CURLE_WRITE_ERROR || r.curlCode == 0);
        // CURLE_WRITE_ERROR can stand for a deliberate stop or a full disk. httpError marks the
        // first and writeFailed the second, so a failed write counts as a failure even next to an
        // error status.
        const bool failed = (r.curlCode != 0 && !statusEnd) || r.writeFailed || r.rangeMismatch || r.tooLarge;
        if (failed) {
            // Has to come before failWithError(), which closes the partial file but keeps it.
            if (toFile && r.noSpace) m_partial.discard(); // the disk filled under it: never resumed, never left
            // The specific causes are asked first, because curl's own text would not name them.
            failWithError(r.tooLarge        ? "reply too large"
                          : r.rangeMismatch ? "the server answered another range"
                          : r.writeFailed   ? "the file could not be written"
                                            : curl_easy_strerror(static_cast<CURLcode>(r.curlCode)));
            return;
        }
        if (r.status == 401 && !r.authenticate.empty() && !m_delegate && !m_hasUser)
            std::fprintf(stderr, "No delegate set, or password + username set for an auth challenge\n");
        if (r.status == 401 && mayChallenge) {
            if (!r.authenticate.empty()) {
                DVAuthenticationChallenge challenge;
                challenge.host = QUrl(QString::fromStdString(m_url)).host().toStdString();
                // For the header Basic realm="Files" the scheme is the text before the first
                // space, "Basic". realm= starts at 6 and its 7 characters are skipped, so the
                // value runs from 13 to the quote at 18: 18 - 6 - 7 = 5 characters, "Files".
                // Without a closing quote the rest of the header is taken.
                challenge.scheme = r.authenticate.substr(0, r.authenticate.find(' '));
                const size_t realm = r.authenticate.find("realm=\"");
                if (realm != std::string::npos) {
                    const size_t end = r.authenticate.find('"', realm + 7);
                    challenge.realm =
                        r.authenticate.substr(realm + 7, end == std::string::npos ? end : end - realm - 7);
                }
                // 1 tells the delegate that the user and password already set were refused, so
                // offering the same again is pointless.
                challenge.previousFailureCount = m_hasUser ? 1 : 0;
                // Both are required: the delegate returns true and has marked the challenge as
                // answered. Otherwise the 401 is reported below.
                if (m_delegate->request_didReceiveAuthenticationChallenge(this, challenge) && challenge.answered) {
                    setUsername(challenge.user, challenge.password);
                    int again = -1;
                    if (toFile) {
                        // The second attempt needs a descriptor of its own. It is closed here only
                        // when it can't be handed on to start().
                        again = m_partial.dupForWriting();
                        struct stat st {};
                        if (again < 0 || fstat(again, &st) != 0 || !S_ISREG(st.st_mode)) {
                            if (again >= 0) ::close(again);
                            failWithError("the partial file could not be opened");
                            return;
                        }
                        // Taken from the file itself, so the new request resumes exactly where the
                        // bytes on disk end.
                        req.offset = st.st_size;
                        m_fileSize = st.st_size;
                    }
                    // With retried set, another 401 brings no further challenge, so the exchange
                    // ends after one repeat.
                    start(std::move(req), again, true);
                    return;
                }
            }
            // The 401 stands: told now, as every error status is.
            if (m_delegate) m_delegate->request_hadStatusCodeErrorWithResponse(this, r.status);
        }
        // Tested after the 401 branch, so that credentials get their chance first. A request kept
        // in memory goes on to finishLoading() even with status 404, and its caller has to look at
        // the status.
        if (toFile && r.httpError) {
            failWithError("HTTP status " + std::to_string(r.status));
            return;
        }
        finishLoading();
    };
    m_connection =
        fd >= 0 ? explorer::Transfer::toFile(req, fd, std::move(ev)) : explorer::Transfer::toMemory(req, std::move(ev));
    if (m_synchronous || m_rlSynchronous) {
        auto connection = m_connection; // the report below drops m_connection
        connection->perform();
    } else {
        m_connection->start();
    }
}

// WebDAV knows the depths 0, 1 and infinity, so 2 and above are sent as "infinity". The length of
// the listed path is taken now because the reply is parsed later, on demand.
DVWebDAVRequest& DVWebDAVRequest::fetchDirectoryListingWithDepth(int depth) {
    m_uriLength = uriLengthOf(m_url);
    explorer::TransferRequest req;
    req.method = "PROPFIND";
    req.idleSeconds = EX_LISTING_IDLE_SECONDS;
    req.headers = {std::string("Depth: ") + (depth < 2 ? std::to_string(depth) : "infinity"),
                   "Content-Type: application/xml"};
    req.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<propfind xmlns=\"DAV:\"><prop><getcontentlength /><getcontenttype /></prop></propfind>";
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidFetchDirectoryListing);
    return *this;
}

// Sent without a body, which WebDAV treats as a request for all properties. It does not set
// m_uriLength.
DVWebDAVRequest& DVWebDAVRequest::propfind() {
    explorer::TransferRequest req;
    req.method = "PROPFIND";
    req.headers = {"Depth: 0", "Content-Type: application/xml"};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidPropfind);
    return *this;
}

// The reply is collected in memory, so one above the listing cap ends with "reply too large".
DVWebDAVRequest& DVWebDAVRequest::get() {
    send({}, &DVWebDAVRequestDelegate::requestDidGet);
    return *this;
}

// For offset 100 this asks for "bytes=100-", everything from byte 100 on. A server may ignore the
// range and send the whole body with 200 instead of 206, so the status tells which bytes arrived.
DVWebDAVRequest& DVWebDAVRequest::get(int64_t offset) {
    explorer::TransferRequest req;
    req.headers = {"Range: bytes=" + std::to_string(offset) + "-"};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidGet);
    return *this;
}

// A refused name is reported through failLater(), so the caller meets it the same way as any other
// failed request.
DVWebDAVRequest& DVWebDAVRequest::download(const std::string& folder, const std::string& name) {
    const std::string target = ex_safe_child_path(folder, name);
    if (target.empty()) {
        setDefaultEnd(&DVWebDAVRequestDelegate::requestDidGet);
        failLater("the name is not a file name of the download folder");
        return *this;
    }
    downloadFileName = target;
    return download();
}

// Needs downloadFileName to be set; without it nothing starts and no callback comes. The source
// text is made from the URL and the user name unless partialSource replaces it.
DVWebDAVRequest& DVWebDAVRequest::download() {
    // `downloadFileName` names the file to make; the bytes go to its partial file until the end.
    if (downloadFileName.empty()) return *this;
    const std::string source =
        partialSource.empty() ? ex_partial_source(m_url, m_hasUser ? m_username.c_str() : nullptr) : partialSource;
    if (m_synchronous || m_rlSynchronous) {
        downloadOpened(m_partial.open(source, downloadFileName));
        return *this;
    }
    // On the main loop: a job just stopped may hold the partial file for a moment, and the window must not wait.
    m_partial.openWhenFree(source, downloadFileName, [this](ex_partial::Result opened) { downloadOpened(opened); });
    return *this;
}

// Continues download() once the partial file is open or refused. The transfer gets a duplicate
// descriptor, while m_partial keeps the file open for storeDownload(). A failed duplicate is
// treated like a failed open.
void DVWebDAVRequest::downloadOpened(ex_partial::Result opened) {
    const int fd = opened == ex_partial::Opened ? m_partial.dupForWriting() : -1;
    if (fd < 0) {
        m_partial.close();
        setDefaultEnd(&DVWebDAVRequestDelegate::requestDidGet);
        failLater(opened == ex_partial::Busy ? "another download writes this file"
                                             : "the partial file could not be opened");
        return;
    }
    // Taken over from m_partial so that both name the same file.
    downloadFileName = m_partial.path();
    m_fileSize = m_partial.sizeAtOpen();
    explorer::TransferRequest req;
    req.offset = m_fileSize; // sent as "Range: bytes=N-" and checked against the reply
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidGet, fd);
}

DVWebDAVRequest& DVWebDAVRequest::createDirectory() {
    explorer::TransferRequest req;
    req.method = "MKCOL";
    // Some servers refuse an MKCOL that carries a body type: the user default leaves the header out.
    if (!platform::UserDefaults::standard().boolForKey(QStringLiteral("skipMKCOLContentType")))
        req.headers = {"Content-Type: application/xml"};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidCreateDirectory);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::delete_() {
    explorer::TransferRequest req;
    req.method = "DELETE";
    req.headers = {"Content-Type: application/xml"};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidDelete);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::putData(const std::string& data) {
    explorer::TransferRequest req;
    req.method = "PUT";
    req.headers = {"Content-Type: application/octet-stream"};
    req.body = data;
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidPutData);
    return *this;
}

// The URL goes into the header as given, so it has to be absolute and percent-encoded already.
DVWebDAVRequest& DVWebDAVRequest::copyToDestinationURL(const std::string& url) {
    explorer::TransferRequest req;
    req.method = "COPY";
    req.headers = {"Destination: " + url};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidCopy);
    return *this;
}

// Shares requestDidCopy with COPY, so a delegate that handles both has to know which one it
// started.
DVWebDAVRequest& DVWebDAVRequest::moveToDestinationURL(const std::string& url) {
    explorer::TransferRequest req;
    req.method = "MOVE";
    req.headers = {"Destination: " + url};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidCopy);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::head() {
    explorer::TransferRequest req;
    req.nobody = true;
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidHead);
    return *this;
}

// ---- file: URLs ----

namespace fs = std::filesystem;

// Throws for anything but a file: URL. Copy and move also pass their destination through here,
// before they touch the disk, so a wrong destination throws instead of reaching the delegate.
std::string DVFileDAVRequest::filePath(const std::string& url) {
    const QUrl u(QString::fromStdString(url));
    if (!u.isLocalFile()) throw std::invalid_argument("Invalid URL: The URL passed is not a file URL");
    return u.toLocalFile().toStdString();
}

// The disk work is already done when this is called; only the report is put off to the main loop,
// with self keeping the request alive until then. Local errors also end in finishLoading() and
// show only in m_status. A status of 0 leaves m_status as it was.
DVWebDAVRequest& DVFileDAVRequest::complete(DVEndSelector defaultEnd, long status) {
    setDefaultEnd(defaultEnd);
    if (status) m_status = status;
    if (m_synchronous || m_rlSynchronous) {
        finishLoading(); // at once (in synchronous mode without the end selector)
    } else {
        platform::dispatchMain(
            [self = std::static_pointer_cast<DVFileDAVRequest>(shared_from_this())] { self->finishLoading(); });
    }
    return *this;
}

// Reads nothing yet: the folder is read when a listing method is called, so 207 is reported even
// for a folder that doesn't exist. The depth is ignored, and a listing covers one level.
DVWebDAVRequest& DVFileDAVRequest::fetchDirectoryListingWithDepth(int) {
    m_responseData.clear();
    return complete(&DVWebDAVRequestDelegate::requestDidFetchDirectoryListing, 207);
}

DVWebDAVRequest& DVFileDAVRequest::propfind() {
    m_responseData.clear();
    return complete(&DVWebDAVRequestDelegate::requestDidPropfind, 207);
}

DVWebDAVRequest& DVFileDAVRequest::get() {
    QFile f(QString::fromStdString(filePath(m_url)));
    long status = 404;
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = f.readAll();
        // readAll() returns whatever it got before an error, so the error has to be checked before
        // the bytes count as the file. A file that can't be opened or fully read gives 404.
        if (f.error() == QFileDevice::NoError) {
            m_responseData.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
            status = 200;
        }
    }
    return complete(&DVWebDAVRequestDelegate::requestDidGet, status);
}

DVWebDAVRequest& DVFileDAVRequest::createDirectory() {
    const std::string path = filePath(m_url);
    std::error_code ec;
    long status = 405;
    // symlink_status looks at a link itself, so a dangling link counts as existing and gives 405.
    // Missing parent folders are created too; 201 means the folder was made, 501 that it could not
    // be.
    if (!fs::exists(fs::symlink_status(path, ec))) status = fs::create_directories(path, ec) && !ec ? 201 : 501;
    return complete(&DVWebDAVRequestDelegate::requestDidCreateDirectory, status);
}

DVWebDAVRequest& DVFileDAVRequest::delete_() {
    std::error_code ec;
    const auto removed = fs::remove_all(filePath(m_url), ec);
    // remove_all returns 0 without an error when nothing was there, which counts as 501 here. On
    // an error it returns a huge number, so ec has to be tested as well.
    return complete(&DVWebDAVRequestDelegate::requestDidDelete, !ec && removed > 0 ? 204 : 501);
}

DVWebDAVRequest& DVFileDAVRequest::putData(const std::string& data) {
    const bool ok = platform::writeFileAtomically(filePath(m_url), data);
    return complete(&DVWebDAVRequestDelegate::requestDidPutData, ok ? 204 : 501);
}

DVWebDAVRequest& DVFileDAVRequest::copyToDestinationURL(const std::string& url) {
    std::error_code ec;
    // An existing target file is an error, since no overwrite option is given. On errors
    // complete() gets 0 and m_status is not changed.
    fs::copy(filePath(m_url), filePath(url), fs::copy_options::recursive, ec);
    return complete(&DVWebDAVRequestDelegate::requestDidCopy, ec ? 0 : 200);
}

DVWebDAVRequest& DVFileDAVRequest::moveToDestinationURL(const std::string& url) {
    const std::string to = filePath(url);
    std::error_code ec;
    // The target is removed first because rename can't replace a folder that has content. If that
    // fails, the rename is still tried, and its own result decides the status. A rename to another
    // file system fails.
    if (fs::exists(fs::symlink_status(to, ec))) {
        fs::remove_all(to, ec);
        if (ec) std::fprintf(stderr, "Could not delete item at %s\n", url.c_str());
    }
    fs::rename(filePath(m_url), to, ec);
    return complete(&DVWebDAVRequestDelegate::requestDidCopy, ec ? 0 : 200);
}

DVWebDAVRequest& DVFileDAVRequest::head() {
    std::fprintf(stderr, "unimplemented!!\n%s:%d\n", __func__, __LINE__);
    return *this;
}

// Reads the folder at the time of the call and uses the same keys as parseListing(), so callers
// can treat both alike. Folders get a trailing "/", as do links to folders, because isDir()
// follows links. A creation date is left out where the file system has none.
std::vector<DVEntry> DVFileDAVRequest::directoryListingWithAttributes(bool* ok) const {
    std::vector<DVEntry> out;
    std::error_code ec;
    fs::directory_iterator it(filePath(m_url), ec), end;
    if (ok) *ok = !ec;
    for (; !ec && it != end; it.increment(ec)) {
        const QFileInfo info(QString::fromStdString(it->path().string()));
        DVEntry e;
        e[DVWebDAVHREFKey] = it->path().filename().string() + (info.isDir() ? "/" : "");
        if (info.birthTime().isValid()) e["creationdate"] = std::to_string(info.birthTime().toSecsSinceEpoch());
        if (info.lastModified().isValid())
            e["modificationdate"] = std::to_string(info.lastModified().toSecsSinceEpoch());
        out.push_back(std::move(e));
    }
    return out;
}

// Names starting with a dot are included here, unlike in the network listing.
std::vector<std::string> DVFileDAVRequest::directoryListing() const {
    std::vector<std::string> out;
    for (const auto& e : directoryListingWithAttributes())
        out.push_back(e.at(DVWebDAVHREFKey));
    return out;
}
