#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"

#include "ResourceExplorer/KSExplorer.h"
#include "platform/foundation/RunLoop.h"

#include <QDateTime>
#include <QXmlStreamReader>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

const char* const DVWebDAVURIKey = "uri";
const char* const DVWebDAVHREFKey = "href";
const char* const DVWebDAVContentLengthKey = "contentlength";
const char* const DVWebDAVContentTypeKey = "contenttype";
const char* const DVWebDAVETagKey = "etag";

namespace {

constexpr size_t kListingCap = 16u << 20;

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

std::shared_ptr<DVWebDAVRequest>
DVWebDAVRequest::requestToURL(const std::string& url, DVWebDAVRequestDelegate* delegate, DVEndSelector endSelector) {
    std::shared_ptr<DVWebDAVRequest> r(new DVWebDAVRequest);
    r->m_url = url;
    r->m_delegate = delegate;
    r->m_endSelector = endSelector;
    return r;
}

DVWebDAVRequest::~DVWebDAVRequest() {
    cancel();
}

void DVWebDAVRequest::cancel() {
    if (m_connection) m_connection->cancel();
    m_connection.reset();
    m_pendingFail.reset();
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

std::vector<DVEntry> DVWebDAVRequest::parseListing(const std::string& xml, size_t uriLength) {
    std::vector<DVEntry> out;
    if (xml.empty() || xml.size() > kListingCap) return out;
    QXmlStreamReader xr(QByteArray::fromRawData(xml.data(), static_cast<qsizetype>(xml.size())));
    xr.setNamespaceProcessing(false); // match local names whatever prefix (or none) the server chose
    std::string chars;
    DVEntry bucket;
    bool inResponse = false;
    while (!xr.atEnd()) {
        const auto token = xr.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) break;
        if (token == QXmlStreamReader::StartElement) {
            chars.clear();
            if (localName(xr.qualifiedName()) == "response") {
                bucket.clear();
                inResponse = true;
            }
        } else if (token == QXmlStreamReader::Characters) {
            if (chars.size() < 65536) chars += xr.text().toString().toStdString();
        } else if (token == QXmlStreamReader::EndElement) {
            if (!inResponse) continue;
            const std::string name = localName(xr.qualifiedName());
            std::string text = QString::fromStdString(chars).trimmed().toStdString();
            if (name == "href") {
                if (text.rfind("http", 0) == 0) text = urlPath(text);
                const std::string plain = decoded(text);
                if (plain.size() < uriLength || text.empty()) continue;
                bucket[DVWebDAVURIKey] = text;
                if (plain.size() > uriLength) bucket[DVWebDAVHREFKey] = plain.substr(uriLength);
            } else if (name == "creationdate" || name == "modificationdate") {
                if (text.empty()) continue;
                const QDateTime d = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
                if (!d.isValid()) {
                    std::fprintf(stderr, "Could not parse date string '%s' for '%s'\n", text.c_str(), name.c_str());
                    continue;
                }
                bucket[name] = std::to_string(d.toSecsSinceEpoch());
            } else if (name == "getetag" && !text.empty()) {
                bucket[DVWebDAVETagKey] = text;
            } else if (name == "getcontenttype" && !text.empty()) {
                bucket[DVWebDAVContentTypeKey] = text;
            } else if (name == "getcontentlength" && !text.empty()) {
                bucket[DVWebDAVContentLengthKey] = text;
            } else if (name == "response") {
                if (bucket.count(DVWebDAVHREFKey)) out.push_back(bucket);
                bucket.clear();
                inResponse = false;
            }
        }
    }
    return out;
}

std::vector<DVEntry> DVWebDAVRequest::directoryListingWithAttributes() const {
    if (m_responseData.empty()) return {};
    return parseListing(m_responseData, m_uriLength);
}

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

void DVWebDAVRequest::failLater(const std::string& error) {
    auto token = std::make_shared<int>(0);
    m_pendingFail = token;
    platform::dispatchMain([this, weak = std::weak_ptr<int>(token), error] {
        if (!weak.lock()) return;
        auto self = shared_from_this();
        m_pendingFail.reset();
        m_error = error;
        if (m_delegate) m_delegate->request_didFailWithError(this, error);
        if (m_finishBlock) std::exchange(m_finishBlock, nullptr)(this);
    });
}

void DVWebDAVRequest::send(explorer::TransferRequest req, DVEndSelector defaultEnd, int fd) {
    if (!m_endSelector) m_endSelector = defaultEnd;
    req.url = m_url;
    req.idleSeconds = 300;
    if (m_hasUser) {
        req.hasUser = true;
        req.user = m_username;
        req.password = m_password;
    }
    if (fd < 0) req.memoryCap = kListingCap;
    const bool toFile = fd >= 0;
    explorer::Transfer::Events ev;
    ev.response = [this](long status) {
        m_status = status;
        m_responseData.clear();
        if (status >= 400 && m_delegate) m_delegate->request_hadStatusCodeErrorWithResponse(this, status);
    };
    ev.progress = [this, toFile](int64_t total) {
        if (toFile) {
            m_fileSize = total;
            if (m_delegate) m_delegate->request_didSaveFileStream_size(this, total);
        } else if (m_delegate) {
            m_delegate->request_didReceiveData(this, std::string());
        }
    };
    ev.finished = [this, toFile](const explorer::TransferResult& r, std::string body) {
        auto self = shared_from_this(); // the delegate may drop its reference below
        m_connection.reset();
        if (r.status) m_status = r.status;
        if (toFile)
            m_fileSize = r.bytes;
        else
            m_responseData = std::move(body);
        // An error status ends a download early on purpose (its body is not kept): that is a finished request.
        const bool statusEnd = r.httpError && (r.curlCode == CURLE_WRITE_ERROR || r.curlCode == 0);
        const bool failed = (r.curlCode != 0 && !statusEnd) || r.writeFailed || r.rangeMismatch || r.tooLarge;
        if (failed) {
            m_error = r.tooLarge        ? "reply too large"
                      : r.rangeMismatch ? "the server answered another range"
                      : r.writeFailed   ? "the file could not be written"
                                        : curl_easy_strerror(static_cast<CURLcode>(r.curlCode));
            if (m_delegate) m_delegate->request_didFailWithError(this, m_error);
        } else if (m_delegate && m_endSelector) {
            (m_delegate->*m_endSelector)(this);
        }
        if (m_finishBlock) std::exchange(m_finishBlock, nullptr)(this);
    };
    m_connection = fd >= 0 ? explorer::Transfer::toFile(std::move(req), fd, std::move(ev))
                           : explorer::Transfer::toMemory(std::move(req), std::move(ev));
    m_connection->start();
}

DVWebDAVRequest& DVWebDAVRequest::fetchDirectoryListingWithDepth(int depth) {
    m_uriLength = uriLengthOf(m_url);
    explorer::TransferRequest req;
    req.method = "PROPFIND";
    req.headers = {std::string("Depth: ") + (depth < 2 ? std::to_string(depth) : "infinity"),
                   "Content-Type: application/xml"};
    req.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<propfind xmlns=\"DAV:\"><prop><getcontentlength /><getcontenttype /></prop></propfind>";
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidFetchDirectoryListing);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::propfind() {
    explorer::TransferRequest req;
    req.method = "PROPFIND";
    req.headers = {"Depth: 0", "Content-Type: application/xml"};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidPropfind);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::get() {
    send({}, &DVWebDAVRequestDelegate::requestDidGet);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::get(int64_t offset) {
    explorer::TransferRequest req;
    req.headers = {"Range: bytes=" + std::to_string(offset) + "-"};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidGet);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::download(const std::string& folder, const std::string& name) {
    const std::string target = ex_safe_child_path(folder, name);
    if (target.empty()) {
        if (!m_endSelector) m_endSelector = &DVWebDAVRequestDelegate::requestDidGet;
        failLater("the name is not a file name of the download folder");
        return *this;
    }
    downloadFileName = target + ".downloading";
    return download();
}

DVWebDAVRequest& DVWebDAVRequest::download() {
    if (downloadFileName.empty()) return *this;
    const int fd = ::open(downloadFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        failLater("the partial file could not be opened");
        return *this;
    }
    m_fileSize = st.st_size;
    explorer::TransferRequest req;
    req.offset = st.st_size; // sent as "Range: bytes=N-" and checked against the reply
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidGet, fd);
    return *this;
}

DVWebDAVRequest& DVWebDAVRequest::createDirectory() {
    explorer::TransferRequest req;
    req.method = "MKCOL";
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

DVWebDAVRequest& DVWebDAVRequest::copyToDestinationURL(const std::string& url) {
    explorer::TransferRequest req;
    req.method = "COPY";
    req.headers = {"Destination: " + url};
    send(std::move(req), &DVWebDAVRequestDelegate::requestDidCopy);
    return *this;
}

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
