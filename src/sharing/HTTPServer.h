#pragma once
// The web-share HTTP server layer: HTTPServer listens, publishes itself on the local network and keeps one
// HTTPConnection per client; a connection reads requests, asks for a response object and writes it with byte
// ranges and keep-alive. Subclasses (MyHTTPConnection) supply the pages and take uploads.
#include "sharing/HttpMessage.h"

#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class Socket;
class SharedFile;
class ListeningSocket;
class BonjourPublisher;
} // namespace platform
class HTTPServer;
class QTimer;

// A response body.
class HTTPResponse {
public:
    virtual ~HTTPResponse() = default;
    virtual uint64_t contentLength() = 0;
    virtual uint64_t offset() = 0;
    virtual void setOffset(uint64_t offset) = 0;
    virtual QByteArray readDataOfLength(uint32_t length) = 0;
    // 1 for a file, 0 for bytes in memory.
    virtual int type() = 0;
    // The status of a full reply.
    virtual int status() { return 200; }
    // An open file the body can be sent from by the kernel (its bytes from offset 0); none when there is none.
    virtual std::shared_ptr<platform::SharedFile> sharedFile() { return nullptr; }
    // The body went out up to this position (sent without readDataOfLength()).
    virtual void didSend(uint64_t position) { setOffset(position); }
};

class HTTPFileResponse : public HTTPResponse {
public:
    explicit HTTPFileResponse(const QString& filePath);
    ~HTTPFileResponse() override;
    bool isOpen() const { return m_fd >= 0; }
    const QString& filePath() const { return m_filePath; }
    uint64_t contentLength() override;
    uint64_t offset() override { return m_offset; }
    void setOffset(uint64_t offset) override { m_offset = offset; }
    QByteArray readDataOfLength(uint32_t length) override;
    int type() override { return 1; }
    std::shared_ptr<platform::SharedFile> sharedFile() override { return m_file; }
    void didSend(uint64_t position) override;

private:
    QString m_filePath;
    int m_fd = -1;                                // m_file's, or -1
    std::shared_ptr<platform::SharedFile> m_file; // held by the writes that send from it, too
    uint64_t m_offset = 0;
};

class HTTPDataResponse : public HTTPResponse {
public:
    explicit HTTPDataResponse(QByteArray data, int status = 200) : m_data(std::move(data)), m_status(status) {}
    uint64_t contentLength() override { return static_cast<uint64_t>(m_data.size()); }
    uint64_t offset() override { return m_offset; }
    void setOffset(uint64_t offset) override { m_offset = offset; }
    QByteArray readDataOfLength(uint32_t length) override;
    int type() override { return 0; }
    int status() override { return m_status; }

private:
    QByteArray m_data;
    uint64_t m_offset = 0;
    int m_status;
};

class HTTPConnection : public QObject {
    Q_OBJECT
public:
    HTTPConnection(platform::Socket* socket, HTTPServer* server);
    ~HTTPConnection() override;

    virtual bool supportsMethod(const QByteArray& method, const QString& path);
    virtual std::unique_ptr<HTTPResponse> httpResponseForMethod(const QByteArray& method, const QString& path);
    // The file a request path names inside the document root; empty when there is none.
    QString filePathForURI(const QString& path) const;
    virtual void prepareForBodyWithSize(uint64_t size) {}
    virtual void processDataChunk(const QByteArray& chunk) {}

    // Password protection, per path (none here). Digest (RFC 2617, qop "auth", nonces of 300 s) unless a subclass
    // turns it to Basic; passwordForUser() gives nothing for a user who may not come in.
    virtual bool isPasswordProtected(const QString& path) { return false; }
    virtual bool useDigestAccessAuthentication() { return true; }
    virtual QString realm() { return QStringLiteral("Kestrel"); }
    virtual std::optional<QString> passwordForUser(const QString& user) { return std::nullopt; }
    // Whether the request's "Authorization" header holds good credentials for the request.
    bool isAuthenticated();

    // Closes the socket at once and leaves the server.
    void die();
    QHostAddress peerAddress() const { return m_peer; }
    // True when the client has closed its side already (the connection only waits to notice).
    bool isPeerGone() const;
    // Since when (steadyMs()) the connection waits for a request's header to complete; -1 while it handles one (its
    // body and its reply are its transfer).
    qint64 idleSince() const { return m_waitingSince; }
    // The pace of the request being handled (its body and its reply), bytes a second (transferPace()).
    double pace() const;

    // How long a request's header may take to arrive in full (KESTREL_HTTP_HEADER_TIMEOUT_MS for tests; 60 s).
    static int headerTimeoutMs();

protected:
    HTTPServer* server() const { return m_server; }
    uint64_t requestContentLength() const { return m_requestContentLength; }
    void setRequestContentLength(uint64_t length) { m_requestContentLength = length; }
    // The decoded path of the request being handled.
    const QString& requestPath() const { return m_requestPath; }

private:
    void readHeaderLine(const QByteArray& line);
    void headerComplete();
    void readBody(const QByteArray& chunk);
    void replyToHTTPRequest();
    void prepareUniRangeResponse(http::Response& response, uint64_t contentLength);
    void prepareMultiRangeResponse(http::Response& response, uint64_t contentLength);
    void preprocessResponse(http::Response& response);
    void writeHeader(const http::Response& response, bool thenBody);
    void writeNextBodyChunk();
    void writeFileBody(const std::shared_ptr<platform::SharedFile>& fd, uint64_t contentLength);
    void handleError(int status, const QByteArray& detail, bool close);
    void handleAuthenticationFailed();
    void finishRequest();
    bool clientAskedToClose() const;
    void awaitRequest();

    platform::Socket* m_clientSocket;
    QPointer<HTTPServer> m_server;
    http::Request m_request;
    int m_numHeaderLines = 0;
    std::unique_ptr<HTTPResponse> m_httpResponse;
    std::vector<http::ByteRange> m_ranges;
    std::vector<QByteArray> m_rangesHeaders;
    QByteArray m_rangesBoundry;
    size_t m_rangeIndex = 0;
    uint64_t m_rangeLeft = 0;
    bool m_fullReply = false;
    uint64_t m_contentLength = 0;
    uint64_t m_requestContentLength = 0;
    uint64_t m_requestContentLengthReceived = 0;
    QString m_requestPath;
    QHostAddress m_peer;
    QTimer* m_headerDeadline = nullptr;
    QByteArray m_nonce;     // the Digest nonce this connection handed out
    qint64 m_nonceTime = 0; // when (ms since the epoch)
    qint64 m_lastNC = 0;    // the highest nonce count seen with it
    bool m_dead = false;
    qint64 m_waitingSince = -1;
    qint64 m_requestStartedAt = 0;
    qint64 m_bytesAtRequestStart = 0;
};

class HTTPServer : public QObject {
    Q_OBJECT
public:
    using ConnectionFactory = std::function<HTTPConnection*(platform::Socket*, HTTPServer*)>;
    explicit HTTPServer(QObject* parent = nullptr);
    ~HTTPServer() override;

    void setType(const QString& type) { m_type = type; }
    void setDomain(const QString& domain) { m_domain = domain; }
    void setName(const QString& name) { m_name = name; }
    void setConnectionClass(ConnectionFactory factory) { m_connectionClass = std::move(factory); }
    void setDocumentRoot(const QString& root);
    void setPort(quint16 port) { m_port = port; }
    // Key and value pairs of the published service's TXT record (none unless set).
    void setTXTRecordDictionary(const QMap<QString, QByteArray>& txt) { m_txtRecordDictionary = txt; }

    // Connections served at once: in all, by the descriptors the process may open (a connection holds its socket and
    // a file), and from one address. When the total is reached the places are shared by address (roomFor()); a
    // newcomer that finds no place is refused. A request whose body or reply moves too slowly (shareTransferRate()) is
    // ended.
    static int maxConnections();
    static constexpr int kMaxConnectionsPerPeer = 24;

    // Listens on the port (0 picks a free one) and publishes the service when a type is set.
    bool start(QString* error = nullptr);
    bool stop();
    quint16 port() const { return m_port; }
    const QString& documentRoot() const { return m_documentRoot; }
    QString publishedName() const;
    int numberOfHTTPConnections();
    // A connection that closed.
    void connectionDidDie(HTTPConnection* connection);

private:
    void accepted(platform::Socket* socket);

    platform::ListeningSocket* m_serverSocket = nullptr;
    QString m_documentRoot;
    ConnectionFactory m_connectionClass;
    std::unique_ptr<platform::BonjourPublisher> m_netService;
    QString m_domain = QStringLiteral("local.");
    QString m_type;
    QString m_name;
    quint16 m_port = 0;
    QMap<QString, QByteArray> m_txtRecordDictionary;
    std::mutex m_connectionsLock; // guards m_connections
    std::vector<HTTPConnection*> m_connections;
};

// Transfer progress of the web share, read by the sharing screen.
extern int32_t isUploading; // -1 idle, 0 receiving a request body, 1 sending a file
extern uint64_t upProgress;
extern uint64_t upFileSize;
extern uint64_t downProgress;
extern uint64_t downFileSize;
extern char uploadFilenameUTF8[4096];
extern char downdFilenameUTF8[4096];
// Copies a path into one of the name buffers, cut at a character boundary when it does not fit.
void setProgressName(char (&buffer)[4096], const QString& path);
