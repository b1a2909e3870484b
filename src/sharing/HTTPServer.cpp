/*
 * Serves files and in-memory replies over HTTP/1.1 to peers the listening socket's filter lets in,
 * one connection object per accepted socket. A connection loops through its requests: header
 * lines, an optional body handed on in chunks, then a reply built from a response object, after
 * which finishRequest() resets the state and waits for the next header. Everything is driven by
 * socket callbacks and timers, so a step that may end the connection is followed by a check of
 * m_clientSocket. The server's connection list is guarded by a mutex that die() takes indirectly,
 * so die() must run with that mutex released. Transfer progress goes to plain globals that all
 * connections share.
 */
#include "sharing/HTTPServer.h"

#include "platform/net/Bonjour.h"
#include "platform/net/Socket.h"
#include "sharing/SharePaths.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// One set of values for the whole process: with several transfers running, they show whichever
// connection wrote last.
int32_t isUploading = -1;
uint64_t upProgress = 0;
uint64_t upFileSize = 0;
uint64_t downProgress = 0;
uint64_t downFileSize = 0;
char uploadFilenameUTF8[4096] = {};
char downdFilenameUTF8[4096] = {};

void setProgressName(char (&buffer)[4096], const QString& path) {
    QByteArray bytes = path.toUtf8();
    // A path of exactly 4095 bytes still fits, because the last place belongs to the terminating
    // zero.
    if (bytes.size() >= static_cast<qsizetype>(sizeof buffer)) {
        // bytes[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the
        // character began earlier and must go as a whole: with a three-byte character at 4094 to
        // 4096, cut moves from 4095 to 4094, where the lead byte stops the loop.
        qsizetype cut = sizeof buffer - 1;
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
            --cut; // keep whole characters
        bytes.truncate(cut);
    }
    std::memcpy(buffer, bytes.constData(), static_cast<size_t>(bytes.size()));
    buffer[bytes.size()] = '\0';
}

namespace {
constexpr uint32_t kBodyChunk = 128 * 1024;
constexpr qint64 kRequestBodyChunk = 32 * 1024;
// Limits the writes of headers, part headers and empty replies. Body data is written without it
// and depends on the rate watch that headerComplete() starts.
constexpr int kHeaderWriteTimeoutMs = 30 * 1000;
constexpr int kIdleMs = 120 * 1000;
constexpr qint64 kNonceLifetimeMs = 300 * 1000;

QByteArray md5Hex(const QByteArray& text) {
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// Equal texts, in a time that does not tell how much of them matched.
bool sameSecret(const QByteArray& a, const QByteArray& b) {
    // Only the length can end the comparison early; for the Digest answers the expected text is 32
    // hex digits whatever the password.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Each differing bit is collected in diff and the loop never breaks off, so a mismatch in the
    // first byte costs as much as one in the last.
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QByteArray quoted(const QString& text) {
    QByteArray out = text.toUtf8();
    // Backslashes go first; the other way round, the backslashes added before quotes would
    // themselves be doubled.
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
}

const QByteArray kBusyReply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The last position is inclusive: location 0 and length 500 of 1234 give "bytes 0-499/1234". The
// length must be at least 1, or the subtraction names a byte before the range.
QByteArray rangeText(const http::ByteRange& r, uint64_t total) {
    return QByteArray("bytes ") + QByteArray::number(static_cast<qulonglong>(r.location)) + '-' +
           QByteArray::number(static_cast<qulonglong>(r.location + r.length - 1)) + '/' +
           QByteArray::number(static_cast<qulonglong>(total));
}
} // namespace

// --- Responses ---

HTTPFileResponse::HTTPFileResponse(const QString& filePath) : m_filePath(filePath) {
    // A failed open leaves m_fd at -1 and m_file empty; the constructor reports nothing, so
    // callers have to ask isOpen().
    m_fd = ::open(filePath.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd >= 0) m_file = std::make_shared<platform::SharedFile>(m_fd);
    setProgressName(downdFilenameUTF8, filePath);
}

// Nothing is closed here because the descriptor belongs to m_file, which queued writes may still
// hold after this response is gone.
HTTPFileResponse::~HTTPFileResponse() = default;

// Asks the descriptor anew on each call, so a file that grew or shrank since it was opened gives
// its present size. A failure counts as 0. The call also sets the total shown for the download.
uint64_t HTTPFileResponse::contentLength() {
    struct stat st {};
    const uint64_t size = (m_fd >= 0 && ::fstat(m_fd, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
    downFileSize = size;
    return size;
}

QByteArray HTTPFileResponse::readDataOfLength(uint32_t length) {
    if (m_fd < 0) return QByteArray();
    QByteArray data(static_cast<qsizetype>(length), Qt::Uninitialized);
    // pread() takes the position from m_offset and leaves the descriptor's own position alone. End
    // of file and a read error both come back as empty data, and writeNextBodyChunk() decides what
    // that means for the reply.
    const ssize_t n = ::pread(m_fd, data.data(), length, static_cast<off_t>(m_offset));
    if (n <= 0) return QByteArray();
    data.truncate(n);
    m_offset += static_cast<uint64_t>(n);
    downProgress = m_offset;
    isUploading = 1;
    return data;
}

// The position counts from the start of the file, not of the range: 500 bytes sent of a range that
// begins at 1000 show as 1500.
void HTTPFileResponse::didSend(uint64_t position) {
    m_offset = position;
    downProgress = position;
    isUploading = 1;
}

QByteArray HTTPDataResponse::readDataOfLength(uint32_t length) {
    const uint64_t size = static_cast<uint64_t>(m_data.size());
    if (m_offset >= size) return QByteArray();
    // The check above keeps size - m_offset above zero, so the unsigned subtraction cannot wrap.
    const uint64_t n = std::min<uint64_t>(length, size - m_offset);
    QByteArray out = m_data.mid(static_cast<qsizetype>(m_offset), static_cast<qsizetype>(n));
    m_offset += n;
    return out;
}

// --- HTTPConnection ---

HTTPConnection::HTTPConnection(platform::Socket* socket, HTTPServer* server)
    : QObject(server), m_clientSocket(socket), m_server(server), m_peer(socket->peerAddress()) {
    socket->onLine = [this](const QByteArray& line) { readHeaderLine(line); };
    // A header line past the limit ends the connection without a reply.
    socket->onLineTooLong = [this] { die(); };
    socket->onData = [this](const QByteArray& chunk) { readBody(chunk); };
    socket->onClosed = [this](bool) {
        // The pointer is cleared first so that die() does not call closeNow() on a socket that has
        // already reported its close.
        m_clientSocket = nullptr;
        die();
    };
    socket->onIdle = [this] { die(); };
    socket->setIdleTimeout(kIdleMs);
    socket->onTooSlow = [this] {
        qWarning("HTTP Server: request from %s moved too slowly; closed", qPrintable(m_peer.toString()));
        die();
    };
    // A header has one deadline for all its lines: a client trickling it in cannot hold the connection for ever.
    m_headerDeadline = new QTimer(this);
    // Started by awaitRequest() once per request and not restarted by single lines, so it measures
    // the header as a whole.
    m_headerDeadline->setSingleShot(true);
    connect(m_headerDeadline, &QTimer::timeout, this, [this] {
        qWarning("HTTP Server: request header from %s not complete in time", qPrintable(m_peer.toString()));
        die();
    });
    awaitRequest();
}

double HTTPConnection::pace() const {
    // bytesMoved() runs on over the life of the socket, so the count taken at the start of the
    // request is subtracted: 70,000 now and 10,000 then leave 60,000 for this request.
    return transferPace(m_clientSocket ? m_clientSocket->bytesMoved() - m_bytesAtRequestStart : 0, m_requestStartedAt);
}

bool HTTPConnection::isPeerGone() const {
    return !m_clientSocket || m_clientSocket->peerHasClosed();
}

int HTTPConnection::headerTimeoutMs() {
    // The environment is read on the first call only and the result kept. An unset, non-numeric,
    // zero or negative value gives 60,000 ms.
    static const int ms = [] {
        bool ok = false;
        const int v = qEnvironmentVariableIntValue("KESTREL_HTTP_HEADER_TIMEOUT_MS", &ok);
        return ok && v > 0 ? v : 60 * 1000;
    }();
    return ms;
}

void HTTPConnection::awaitRequest() {
    if (!m_clientSocket) return;
    // A client that is merely between requests moves no bytes, so the rate watch must be off while
    // the connection waits; the header deadline takes over until headerComplete().
    m_clientSocket->stopRateWatch();
    m_waitingSince = steadyMs();
    m_headerDeadline->start(headerTimeoutMs());
    m_clientSocket->readLine(http::kMaxHeaderLine);
}

HTTPConnection::~HTTPConnection() {
    // Only a connection deleted without die() still has its socket here; the other endings clear
    // the pointer first.
    if (m_clientSocket) m_clientSocket->closeNow();
}

// Can be reached from socket callbacks, timers, the server and subclasses, also more than once;
// m_dead is set before anything else so that a nested call returns at once.
void HTTPConnection::die() {
    if (m_dead) return;
    m_dead = true;
    if (m_clientSocket) {
        m_clientSocket->closeNow();
        m_clientSocket = nullptr;
    }
    m_httpResponse.reset();
    // Takes the server's m_connectionsLock, which is not recursive, so a caller of die() must not
    // hold it.
    if (m_server) m_server->connectionDidDie(this);
    // The object is often still running one of its own callbacks at this point, so deletion waits
    // for the event loop.
    deleteLater();
}

bool HTTPConnection::supportsMethod(const QByteArray& method, const QString&) {
    // POST and PUT pass the length checks in headerComplete() but get a 405 here unless a subclass
    // accepts them.
    return method == "GET" || method == "HEAD";
}

QString HTTPConnection::filePathForURI(const QString& path) const {
    // Without a server, a document root or a leading slash there is no file. A path that resolve()
    // turns down also becomes the empty string, which httpResponseForMethod() treats as not found.
    if (!m_server || m_server->documentRoot().isEmpty() || !path.startsWith(u'/')) return QString();
    const SharePaths paths(m_server->documentRoot());
    return paths.resolve(paths.root() + u'/' + path).value_or(QString());
}

std::unique_ptr<HTTPResponse> HTTPConnection::httpResponseForMethod(const QByteArray&, const QString& path) {
    const QString file = filePathForURI(path);
    struct stat st {};
    // Only regular files are served, so a directory gets a 404; a named pipe is turned away before
    // open() could block on it.
    if (file.isEmpty() || ::stat(file.toUtf8().constData(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto response = std::make_unique<HTTPFileResponse>(file);
    // The file may vanish or prove unreadable between stat() and open(), so success is checked
    // again.
    if (!response->isOpen()) return nullptr;
    return response;
}

void HTTPConnection::readHeaderLine(const QByteArray& line) {
    if (!m_request.appendLine(line)) {
        handleError(400, QByteArray(), true);
        return;
    }
    if (!m_request.isHeaderComplete()) {
        // Counts the lines that did not complete the header. At the limit the connection ends
        // without a reply.
        if (m_numHeaderLines >= http::kMaxHeaderLines) {
            die();
            return;
        }
        ++m_numHeaderLines;
        m_clientSocket->readLine(http::kMaxHeaderLine);
        return;
    }
    headerComplete();
}

// Turns a waiting connection into a busy one, then settles how long the body is before anything
// else is decided. These checks answer with an error that closes the connection, since body bytes
// left unread would otherwise be taken for the next request.
void HTTPConnection::headerComplete() {
    m_headerDeadline->stop();
    m_waitingSince = -1;
    // This time and the byte count below are the baseline for pace(), so both must be taken before
    // the body is read.
    m_requestStartedAt = steadyMs();
    m_bytesAtRequestStart = m_clientSocket->bytesMoved();
    // Its body and its reply must keep moving: a request trickled in, or a reply hardly read, holds a place.
    m_clientSocket->watchRate(shareTransferRate().minBytes, shareTransferRate().windowMs);
    // Whatever follows (a body, or the next request of a pipeline) waits until this request has its reply.
    m_clientSocket->cancelRead();
    const QByteArray method = m_request.method();
    const std::optional<QString> path = http::decodedRequestPath(m_request.target());
    // A target that cannot be decoded becomes an empty path rather than an error here;
    // filePathForURI() finds no file for it.
    m_requestPath = path.value_or(QString());
    const bool hasLength = m_request.hasHeader("Content-Length");
    m_requestContentLength = 0;
    m_requestContentLengthReceived = 0;
    // The end of a body is known only from Content-Length, so these methods must bring a readable
    // one. Any other method is refused if it has the header at all, even with the value 0.
    if (method == "POST" || method == "PUT") {
        if (!hasLength || !http::parseUInt64(m_request.header("Content-Length"), m_requestContentLength)) {
            handleError(400, QByteArray(), true);
            return;
        }
    } else if (hasLength) {
        handleError(400, QByteArray(), true);
        return;
    }
    // Chunked bodies are not decoded, so a request that announces a transfer coding cannot be
    // followed to its end.
    if (m_request.hasHeader("Transfer-Encoding")) {
        handleError(400, QByteArray(), true);
        return;
    }
    if (!supportsMethod(method, m_requestPath)) {
        handleError(405, method, true);
        return;
    }
    // An empty POST or PUT goes straight to the reply: neither prepareForBodyWithSize() nor
    // processDataChunk() is called for it.
    if (m_requestContentLength == 0) {
        replyToHTTPRequest();
        return;
    }
    // Such a client holds its body back until it gets this interim reply.
    if (m_request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0)
        m_clientSocket->write("HTTP/1.1 100 Continue\r\n\r\n");
    prepareForBodyWithSize(m_requestContentLength);
    // Never asks for more than the body still holds, so bytes of a following request stay unread.
    // If each read is full, a body of 100,000 bytes arrives as three chunks of 32,768 and one of
    // 1,696.
    m_clientSocket->readAvailable(std::min<uint64_t>(m_requestContentLength, kRequestBodyChunk));
}

void HTTPConnection::readBody(const QByteArray& chunk) {
    m_requestContentLengthReceived += static_cast<uint64_t>(chunk.size());
    processDataChunk(chunk);
    isUploading = 0;
    upFileSize = m_requestContentLength;
    upProgress = m_requestContentLengthReceived;
    // processDataChunk() belongs to the subclass and may have ended the connection.
    if (!m_clientSocket) return;
    if (m_requestContentLengthReceived >= m_requestContentLength) {
        m_clientSocket->cancelRead();
        replyToHTTPRequest();
        return;
    }
    m_clientSocket->readAvailable(
        std::min<uint64_t>(m_requestContentLength - m_requestContentLengthReceived, kRequestBodyChunk));
}

void HTTPConnection::preprocessResponse(http::Response& response) {
    response.setHeader("Date", http::dateAsString(QDateTime::currentDateTimeUtc()));
    response.setHeader("Accept-Ranges", "bytes");
    // Reads the Connection header of the current request, so it has to run before finishRequest()
    // clears m_request.
    if (clientAskedToClose()) response.setHeader("Connection", "close");
}

// Sends a reply without a body. With close set the connection ends after it; otherwise the client
// may send its next request, which is right only when the whole body has been read. The detail
// text goes to the log, not to the client.
void HTTPConnection::handleError(int status, const QByteArray& detail, bool close) {
    switch (status) {
    case 400:
        qWarning("HTTP Server: Error 400 - Bad Request");
        break;
    case 404:
        qWarning("HTTP Server: Error 404 - Not Found");
        break;
    case 405:
        qWarning("HTTP Server: Error 405 - Method Not Allowed: %s", detail.constData());
        break;
    case 505:
        qWarning("HTTP Server: Error 505 - Version Not Supported: %s", detail.constData());
        break;
    default:
        qWarning("HTTP Server: Error %d", status);
        break;
    }
    http::Response response(status);
    response.setHeader("Content-Length", "0");
    preprocessResponse(response);
    if (!m_clientSocket) return;
    if (close) {
        m_clientSocket->write(response.serialize(), {}, kHeaderWriteTimeoutMs);
        platform::Socket* s = m_clientSocket;
        // die() would call closeNow() and cut the reply off, so the socket is detached first and
        // left to close once its writes are out.
        m_clientSocket = nullptr;
        s->closeAfterWriting();
        die();
        return;
    }
    m_clientSocket->write(
        response.serialize(), [this] { finishRequest(); }, kHeaderWriteTimeoutMs);
}

// Under Digest with qop this uses up the request's nonce count, so a second call for the same
// request returns false. Call it once and keep the answer.
bool HTTPConnection::isAuthenticated() {
    const std::optional<http::HTTPAuthenticationRequest> auth =
        http::parseAuthorization(m_request.header("Authorization"));
    if (!auth) return false;
    const std::optional<QString> password = passwordForUser(QString::fromUtf8(auth->username));
    if (!password) return false;
    if (!useDigestAccessAuthentication()) return auth->isBasic && sameSecret(auth->password, password->toUtf8());
    // Digest: an answer to this connection's own, fresh nonce, for this very request, never replayed.
    if (!auth->isDigest || m_nonce.isEmpty() || auth->nonce != m_nonce || auth->uri != m_request.target() ||
        auth->realm != realm().toUtf8() || QDateTime::currentMSecsSinceEpoch() - m_nonceTime > kNonceLifetimeMs)
        return false;
    // The hash is rebuilt from the plain password, so passwordForUser() has to return the password
    // itself, not a digest of it.
    const QByteArray ha1 = md5Hex(auth->username + ':' + auth->realm + ':' + password->toUtf8());
    const QByteArray ha2 = md5Hex(m_request.method() + ':' + auth->uri);
    if (auth->qop.isEmpty()) return sameSecret(md5Hex(ha1 + ':' + m_nonce + ':' + ha2), auth->response.toLower());
    bool ok = false;
    // The count is hexadecimal, so "0000000a" is 10. It must be above the last accepted one: after
    // 10, the next valid count is 11 or more, and gaps are allowed.
    const qint64 nc = auth->nc.toLongLong(&ok, 16);
    if (auth->qop != "auth" || !ok || nc <= m_lastNC) return false;
    const QByteArray expected = md5Hex(ha1 + ':' + m_nonce + ':' + auth->nc + ':' + auth->cnonce + ":auth:" + ha2);
    if (!sameSecret(expected, auth->response.toLower())) return false;
    // Moved on only after the answer has matched, so a wrong answer cannot use up counts.
    m_lastNC = nc;
    return true;
}

void HTTPConnection::handleAuthenticationFailed() {
    qWarning("HTTP Server: Error 401 - Unauthorized");
    http::Response response(401);
    response.setHeader("Content-Length", "0");
    if (useDigestAccessAuthentication()) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const bool expired = !m_nonce.isEmpty() && now - m_nonceTime > kNonceLifetimeMs;
        const std::optional<http::HTTPAuthenticationRequest> auth =
            http::parseAuthorization(m_request.header("Authorization"));
        // Worked out before the nonce is replaced below. It tells the client that its nonce was
        // ours but too old, so it can retry with the new one without asking the user again.
        const bool stale = expired && auth && auth->isDigest && auth->nonce == m_nonce;
        // A nonce that is still fresh is offered again, and its count goes on from m_lastNC.
        if (m_nonce.isEmpty() || expired) {
            QByteArray random(16, Qt::Uninitialized);
            // Four 32-bit values fill the 16 bytes, which become 32 hex digits.
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), 4);
            m_nonce = random.toHex();
            m_nonceTime = now;
            // Clients count from 1 again with a new nonce; the old maximum would refuse them.
            m_lastNC = 0;
        }
        response.setHeader("WWW-Authenticate", "Digest realm=" + quoted(realm()) + ", qop=\"auth\", nonce=\"" +
                                                   m_nonce + '"' + (stale ? ", stale=TRUE" : ""));
    } else {
        response.setHeader("WWW-Authenticate", "Basic realm=" + quoted(realm()));
    }
    preprocessResponse(response);
    if (!m_clientSocket) return;
    // The connection stays open because the nonce is known to this object alone: the answer has to
    // come back on the same socket. finishRequest() leaves the nonce in place.
    m_clientSocket->write(
        response.serialize(), [this] { finishRequest(); }, kHeaderWriteTimeoutMs);
}

void HTTPConnection::replyToHTTPRequest() {
    // By now any body has been read in full, so this error, like the 401 and 404 below, can leave
    // the connection open for another request.
    if (m_request.version() != "HTTP/1.1") {
        handleError(505, m_request.version(), false);
        return;
    }
    if (isPasswordProtected(m_requestPath) && !isAuthenticated()) {
        handleAuthenticationFailed();
        return;
    }
    m_httpResponse = httpResponseForMethod(m_request.method(), m_requestPath);
    // A subclass may end the connection while it makes its response.
    if (!m_clientSocket) return;
    if (!m_httpResponse) {
        handleError(404, QByteArray(), false);
        return;
    }
    // Asked once and used for the range limits, the headers and the full file body alike, so that
    // they agree even if the file changes meanwhile.
    const uint64_t length = m_httpResponse->contentLength();
    m_contentLength = length;
    http::Response response(m_httpResponse->status());
    std::optional<std::vector<http::ByteRange>> ranges;
    // Only a plain 200 is cut into ranges; an error page from a subclass goes out whole. When
    // parseRangeRequest() gives no value, the full reply is sent.
    if (m_request.hasHeader("Range") && response.status() == 200)
        ranges = http::parseRangeRequest(m_request.header("Range"), length);
    m_ranges.clear();
    m_rangesHeaders.clear();
    m_fullReply = false;
    if (ranges && ranges->size() == 1) {
        m_ranges = *ranges;
        response = http::Response(206);
        prepareUniRangeResponse(response, length);
    } else if (ranges) {
        m_ranges = *ranges;
        response = http::Response(206);
        prepareMultiRangeResponse(response, length);
    } else {
        m_fullReply = true;
        response.setHeader("Content-Length", QByteArray::number(static_cast<qulonglong>(length)));
        if (m_httpResponse->type() == 1)
            response.setHeader("Content-Type", "application/attachment");
        else if (m_httpResponse->type() == 0)
            response.setHeader("Content-Type", "text/html; charset=UTF-8");
        m_httpResponse->setOffset(0);
    }
    preprocessResponse(response);
    qInfo("HTTP Server: %d %s %s", response.status(), m_request.method().constData(), m_request.target().constData());
    // HEAD gets the same headers as GET, including the length, and no body.
    writeHeader(response, m_request.method() != "HEAD");
}

void HTTPConnection::prepareUniRangeResponse(http::Response& response, uint64_t contentLength) {
    const http::ByteRange& r = m_ranges.front();
    response.setHeader("Content-Length", QByteArray::number(static_cast<qulonglong>(r.length)));
    response.setHeader("Content-Range", rangeText(r, contentLength));
    // The offset and m_rangeLeft serve writeNextBodyChunk(); writeFileBody() takes the range
    // straight from m_ranges.
    m_httpResponse->setOffset(r.location);
    m_rangeIndex = 1;
    m_rangeLeft = r.length;
}

void HTTPConnection::prepareMultiRangeResponse(http::Response& response, uint64_t contentLength) {
    m_rangesBoundry = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    uint64_t total = 0;
    for (const http::ByteRange& r : m_ranges) {
        const QByteArray part =
            "\r\n--" + m_rangesBoundry + "\r\nContent-Range: " + rangeText(r, contentLength) + "\r\n\r\n";
        m_rangesHeaders.push_back(part);
        total += static_cast<uint64_t>(part.size()) + r.length;
    }
    total += static_cast<uint64_t>(("\r\n--" + m_rangesBoundry + "--\r\n").size());
    response.setHeader("Content-Length", QByteArray::number(static_cast<qulonglong>(total)));
    response.setHeader("Content-Type", "multipart/byteranges; boundary=" + m_rangesBoundry);
    // With nothing left of a current range, writeNextBodyChunk() starts by sending the first part
    // header.
    m_rangeIndex = 0;
    m_rangeLeft = 0;
}

void HTTPConnection::writeHeader(const http::Response& response, bool thenBody) {
    if (!thenBody) {
        m_clientSocket->write(
            response.serialize(), [this] { finishRequest(); }, kHeaderWriteTimeoutMs);
        return;
    }
    // No callback here: the body's last write finishes the request, and a second call would reset
    // the state in the middle of the reply.
    m_clientSocket->write(response.serialize(), {}, kHeaderWriteTimeoutMs);
    if (const platform::SharedFilePtr file = m_httpResponse->sharedFile()) {
        writeFileBody(file, m_contentLength);
        return;
    }
    writeNextBodyChunk();
}

void HTTPConnection::writeFileBody(const std::shared_ptr<platform::SharedFile>& fd, uint64_t contentLength) {
    // The kernel copies the file to the socket; the whole body is queued at once, range by range, in order.
    auto progress = [this](uint64_t start) {
        // The count lives on the heap because the returned callback is a const call on a copyable
        // object; each sendFile() gets its own, starting at its range's location.
        auto position = std::make_shared<uint64_t>(start);
        return [this, position](qint64 n) {
            *position += static_cast<uint64_t>(n);
            // The response may already have been released by die() when a report comes in.
            if (m_httpResponse) m_httpResponse->didSend(*position);
        };
    };
    // Attached only to the last item queued, so the request finishes once, after all parts are
    // out.
    auto done = [this] { finishRequest(); };
    if (m_fullReply) {
        m_clientSocket->sendFile(fd, 0, static_cast<qint64>(contentLength), done, progress(0));
        return;
    }
    if (m_ranges.size() == 1) {
        const http::ByteRange& r = m_ranges.front();
        m_clientSocket->sendFile(fd, static_cast<qint64>(r.location), static_cast<qint64>(r.length), done,
                                 progress(r.location));
        return;
    }
    for (size_t i = 0; i < m_ranges.size(); ++i) {
        const http::ByteRange& r = m_ranges[i];
        m_clientSocket->write(m_rangesHeaders[i], {}, kHeaderWriteTimeoutMs);
        m_clientSocket->sendFile(fd, static_cast<qint64>(r.location), static_cast<qint64>(r.length), {},
                                 progress(r.location));
    }
    m_clientSocket->write("\r\n--" + m_rangesBoundry + "--\r\n", done, kHeaderWriteTimeoutMs);
}

// Sends one chunk and lets its write callback call this method again, so about 128 KiB of body is
// in memory per step instead of the whole. Used for responses that offer no shared file.
void HTTPConnection::writeNextBodyChunk() {
    if (!m_clientSocket || !m_httpResponse) return;
    auto next = [this] { writeNextBodyChunk(); };
    if (m_fullReply) {
        const QByteArray data = m_httpResponse->readDataOfLength(kBodyChunk);
        // In a full reply empty data is the normal end; in a range it means missing bytes and ends
        // the connection below.
        if (data.isEmpty()) {
            finishRequest();
            return;
        }
        m_clientSocket->write(data, next);
        return;
    }
    if (m_ranges.size() > 1) {
        // A loop rather than a single test, so that a range of length 0 would still get its part
        // header and give way to the next one.
        while (m_rangeLeft == 0) {
            if (m_rangeIndex >= m_ranges.size()) {
                m_clientSocket->write(
                    "\r\n--" + m_rangesBoundry + "--\r\n", [this] { finishRequest(); }, kHeaderWriteTimeoutMs);
                return;
            }
            m_clientSocket->write(m_rangesHeaders[m_rangeIndex], {}, kHeaderWriteTimeoutMs);
            m_httpResponse->setOffset(m_ranges[m_rangeIndex].location);
            m_rangeLeft = m_ranges[m_rangeIndex].length;
            ++m_rangeIndex;
        }
    } else if (m_rangeLeft == 0) {
        finishRequest();
        return;
    }
    // Stops at the end of the range: 300,000 bytes go out as 131,072, 131,072 and 37,856 when the
    // reads are full.
    const QByteArray data =
        m_httpResponse->readDataOfLength(static_cast<uint32_t>(std::min<uint64_t>(m_rangeLeft, kBodyChunk)));
    if (data.isEmpty()) { // the file shrank under us: the promised length cannot be kept
        die();
        return;
    }
    m_rangeLeft -= static_cast<uint64_t>(data.size());
    m_clientSocket->write(data, next);
}

// Whether the request's "Connection" header lists "close".
bool HTTPConnection::clientAskedToClose() const {
    for (const QByteArray& token : m_request.header("Connection").split(','))
        if (token.trimmed().compare("close", Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Runs when the last write of a reply is done, and either closes or makes the object ready for the
// next request. State that is added per request must be reset here, or it leaks into the next one.
void HTTPConnection::finishRequest() {
    if (clientAskedToClose() && m_clientSocket) {
        // The reply is out; the client wants no further request on this connection.
        platform::Socket* s = m_clientSocket;
        // Detached before die(), as in handleError(), so that closing does not cut off what is
        // still being written.
        m_clientSocket = nullptr;
        s->closeAfterWriting();
        die();
        return;
    }
    m_httpResponse.reset();
    m_ranges.clear();
    m_rangesHeaders.clear();
    m_rangesBoundry.clear();
    m_request.clear();
    m_numHeaderLines = 0;
    m_requestContentLength = 0;
    m_requestContentLengthReceived = 0;
    awaitRequest();
}

// --- HTTPServer ---

HTTPServer::HTTPServer(QObject* parent) : QObject(parent) {
    // The default factory makes the server the connection's QObject parent; setConnectionClass()
    // replaces it to supply a subclass.
    m_connectionClass = [](platform::Socket* s, HTTPServer* server) { return new HTTPConnection(s, server); };
}

HTTPServer::~HTTPServer() {
    stop();
}

void HTTPServer::setDocumentRoot(const QString& root) {
    const SharePaths paths(root);
    m_documentRoot = paths.root();
}

bool HTTPServer::start(QString* error) {
    // Created once and reused when start() follows stop(), which closes the socket but keeps the
    // object.
    if (!m_serverSocket) {
        m_serverSocket = new platform::ListeningSocket(this);
        m_serverSocket->peerFilter = [](const QHostAddress& peer) { return platform::isLocalNetworkPeer(peer); };
        m_serverSocket->onAccepted = [this](platform::Socket* s) { accepted(s); };
        m_serverSocket->busyReply = kBusyReply;
    }
    if (!m_serverSocket->listen(QHostAddress::Any, m_port)) {
        const QString text = m_serverSocket->errorString();
        qWarning("Failed to start HTTP Server: %s", qPrintable(text));
        if (error) *error = text;
        return false;
    }
    // Port 0 is replaced by the one actually bound, so the service is published with a real port
    // and a later start() asks for the same one.
    m_port = m_serverSocket->port();
    qInfo("Started HTTP server on port %hu", m_port);
    if (!m_type.isEmpty()) {
        m_netService = std::make_unique<platform::BonjourPublisher>(m_domain, m_type, m_name, m_port);
        // Set before publish(), so the record is there from the first announcement.
        if (!m_txtRecordDictionary.isEmpty()) m_netService->setTXTRecord(m_txtRecordDictionary);
        m_netService->publish();
    }
    return true;
}

bool HTTPServer::stop() {
    m_netService.reset();
    if (m_serverSocket) m_serverSocket->close();
    // The list is emptied under the lock and the connections are ended outside it: die() calls
    // connectionDidDie(), which locks the same mutex and would also erase from the vector being
    // walked.
    std::vector<HTTPConnection*> all;
    {
        std::lock_guard<std::mutex> lock(m_connectionsLock);
        all.swap(m_connections);
    }
    for (HTTPConnection* c : all)
        c->die();
    return true;
}

QString HTTPServer::publishedName() const {
    return m_netService ? m_netService->publishedName() : QString();
}

int HTTPServer::numberOfHTTPConnections() {
    std::lock_guard<std::mutex> lock(m_connectionsLock);
    return static_cast<int>(m_connections.size());
}

int HTTPServer::maxConnections() {
    return sharingConnectionCapacity(2);
}

// Finds a place under the lock, then ends the evicted connection and builds the new one with the
// lock released, and takes it again only to add the newcomer.
void HTTPServer::accepted(platform::Socket* socket) {
    HTTPConnection* evicted = nullptr;
    {
        // Connections that only wait, or crowd in from one address, must not take the server from everybody else.
        std::lock_guard<std::mutex> lock(m_connectionsLock);
        const QHostAddress peer = socket->peerAddress();
        const Room<HTTPConnection> room = roomFor(m_connections, peer, maxConnections(), kMaxConnectionsPerPeer);
        if (!room.admit) {
            qWarning("HTTP Server: refused %s (%d connections)", qPrintable(peer.toString()),
                     static_cast<int>(m_connections.size()));
            socket->closeWithReply(kBusyReply);
            return;
        }
        evicted = room.evict;
        // A value of 0 or more means the evicted connection was waiting for a header; -1 means it
        // was in the middle of a request. Only the log text depends on it.
        if (evicted && evicted->idleSince() >= 0)
            qWarning("HTTP Server: full; closed %s, which waited longest for a request, for %s",
                     qPrintable(evicted->peerAddress().toString()), qPrintable(peer.toString()));
        else if (evicted)
            qWarning("HTTP Server: full; ended the slowest request of %s, an address above its share, for %s",
                     qPrintable(evicted->peerAddress().toString()), qPrintable(peer.toString()));
    }
    // Must stay outside the block above, since die() locks the same mutex through
    // connectionDidDie().
    if (evicted) evicted->die();
    HTTPConnection* connection = m_connectionClass(socket, this);
    std::lock_guard<std::mutex> lock(m_connectionsLock);
    m_connections.push_back(connection);
}

void HTTPServer::connectionDidDie(HTTPConnection* connection) {
    std::lock_guard<std::mutex> lock(m_connectionsLock);
    auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    // Not finding the connection is normal: stop() has already emptied the list when it ends them.
    if (it != m_connections.end()) m_connections.erase(it);
}
