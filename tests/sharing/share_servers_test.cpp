// The servers in this process: restart on the same port, a taken port reported, the local-network rule, the file
// change notice and the transfer-progress values the sharing screen reads.
#include "platform/net/Socket.h"
#include "sharing/FtpServer.h"
#include "sharing/MyHTTPConnection.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using testsupport::runUntil;

namespace {
// Counts the change notices so a test can tell one from none or two. The test declares it before
// the server that holds its address, so it outlives that server.
struct Notices : FtpServerNotify {
    int changes = 0;
    void didReceiveFileListChanged() override { ++changes; }
};

// Sends lines on a control connection and collects what comes back.
struct Client {
    QTcpSocket socket;
    QByteArray in;
    explicit Client(quint16 port) {
        // The lambda captures this, so a Client must stay where it was built. Data arrives only
        // while the event loop runs, which is what runUntil is for.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
        // The connect call returns at once. Data written before the connection is up waits in the
        // socket's buffer, so a test may write straight after construction.
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // The search covers all bytes received since `in` was last cleared, so an earlier reply with
    // the same text satisfies it at once. Clear `in` before waiting for a repeated text.
    bool waitFor(const QByteArray& text) {
        return runUntil([&] { return in.contains(text); });
    }
};
} // namespace

TEST(ShareServers, LocalNetworkPeers) {
    for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                          "192.168.1.20", "169.254.3.4", "fe80::1", "fd00::5"})
        EXPECT_TRUE(platform::isLocalNetworkPeer(QHostAddress(QString::fromLatin1(a)))) << a;
    for (const char* a : {"8.8.8.8", "172.32.0.1", "2001:4860::8888", "::ffff:8.8.4.4"})
        EXPECT_FALSE(platform::isLocalNetworkPeer(QHostAddress(QString::fromLatin1(a)))) << a;
}

TEST(ShareServers, FtpRestartAndTakenPort) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    Notices notices;
    // Port 0 lets the system pick a free port; listeningPort tells which one, and the restart
    // below asks for that same number.
    auto server = std::make_unique<FtpServer>(0, root, &notices);
    ASSERT_TRUE(server->isListening());
    const quint16 port = server->listeningPort();
    Client client(port);
    ASSERT_TRUE(client.waitFor("220 Tolvane server ready.\r\n"));
    // Four commands go out in one write, so the server has to split them at CRLF. Waiting for the
    // DELE answer means the earlier ones have been handled too.
    client.socket.write("USER a\r\nPASS b\r\nMKD x\r\nDELE x\r\n");
    ASSERT_TRUE(client.waitFor("250 DELE"));
    // MKD and DELE together must lead to exactly one notice.
    EXPECT_EQ(notices.changes, 1);
    EXPECT_EQ(server->connectionCount(), 1);
    // Stopped with a client connected: the client is closed, and the port can be taken again at once.
    server.reset();
    // The client's socket learns of the close only through the event loop, so its state is polled
    // and not read once.
    EXPECT_TRUE(runUntil([&] { return client.socket.state() == QAbstractSocket::UnconnectedState; }));
    server = std::make_unique<FtpServer>(port, root, &notices);
    EXPECT_TRUE(server->isListening());
    Client again(port);
    EXPECT_TRUE(again.waitFor("220 "));
    // A second server on the same port fails, and says so.
    FtpServer second(port, root, nullptr);
    EXPECT_FALSE(second.isListening());
    EXPECT_FALSE(second.listenError().isEmpty());
    // The FTP server still holds the port, so the HTTP server must return false and fill the error
    // text instead of moving to another port.
    HTTPServer http;
    http.setPort(port);
    QString error;
    EXPECT_FALSE(http.start(&error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ShareServers, ProgressValues) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    HTTPServer server;
    // The factory decides which class each accepted connection gets, so it is set before the
    // server starts.
    server.setConnectionClass([](platform::Socket* s, HTTPServer* h) { return new MyHTTPConnection(s, h); });
    server.setDocumentRoot(root);
    server.setType(QStringLiteral("_http._tcp.")); // without an avahi daemon this only logs
    ASSERT_TRUE(server.start());
    // 300000 bytes are more than the largest IP packet, so the upload arrives in pieces and its
    // progress has to add up over them.
    const QByteArray file(300000, 'k');
    const QByteArray body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.bin\"\r\n\r\n" + file + "\r\n--XyZ--\r\n";
    Client client(server.port());
    // Content-Length covers the part header and the boundaries as well: 300000 + 83 = 300083. That
    // is why upFileSize is compared with the body and not with the file.
    client.socket.write("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(client.waitFor("</html>"));
    // This reads 0 after the upload and 1 after the download below, so do not take it from its
    // name as true for uploading.
    EXPECT_EQ(isUploading, 0);
    EXPECT_EQ(upFileSize, static_cast<uint64_t>(body.size()));
    EXPECT_EQ(upProgress, upFileSize);
    EXPECT_TRUE(QByteArray(uploadFilenameUTF8).endsWith("/p.bin"));
    QFile stored(root + "/p.bin");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), file);
    // The buffer is emptied so the next size test counts only the download. The request reuses the
    // same socket, hence the single connection expected further down.
    client.in.clear();
    client.socket.write("GET /p.bin HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return client.in.size() >= file.size(); }));
    EXPECT_EQ(isUploading, 1);
    EXPECT_EQ(downFileSize, static_cast<uint64_t>(file.size()));
    EXPECT_EQ(downProgress, downFileSize);
    EXPECT_TRUE(QByteArray(downdFilenameUTF8).endsWith("/p.bin"));
    EXPECT_EQ(server.numberOfHTTPConnections(), 1);
    server.stop();
    // The client is still connected here, so stop itself must have dropped the connection.
    EXPECT_EQ(server.numberOfHTTPConnections(), 0);
}

namespace {
// A connection class that protects one folder, as a subclass would turn the seam on.
class GuardedConnection : public MyHTTPConnection {
public:
    GuardedConnection(platform::Socket* s, HTTPServer* h, bool digest) : MyHTTPConnection(s, h), m_digest(digest) {}
    // The closing slash keeps a name such as /privateer/x out of the match.
    bool isPasswordProtected(const QString& path) override { return path.startsWith(QLatin1String("/private/")); }
    bool useDigestAccessAuthentication() override { return m_digest; }
    std::optional<QString> passwordForUser(const QString& user) override {
        // The colon and the quote are deliberate: Basic credentials must be split at the first
        // colon only, and the quote must survive both schemes.
        if (user == QLatin1String("alice")) return QStringLiteral("s3cret:\"pw");
        return std::nullopt;
    }

private:
    bool m_digest;
};

// curl's status code and the headers it saw, run while this thread's event loop serves it.
std::pair<int, QByteArray> curlStatus(const QStringList& args) {
    QProcess curl;
    // The headers go to standard output, the body is dropped and the status code is appended, so
    // the last three characters are the code.
    curl.start(QStringLiteral("curl"), QStringList{"-s", "-o", "/dev/null", "-D", "-", "-w", "%{http_code}"} + args);
    // Blocking in waitForFinished would hang, since the server that must answer curl runs on this
    // same thread.
    runUntil([&] { return curl.state() == QProcess::NotRunning; }, 20000);
    const QByteArray out = curl.readAllStandardOutput();
    return {out.right(3).toInt(), out};
}
} // namespace

TEST(ShareServers, PasswordProtectionSeam) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    QDir(root).mkpath("private");
    QFile f(root + "/private/p.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("secret");
    f.close();
    for (const bool digest : {true, false}) {
        SCOPED_TRACE(digest ? "digest" : "basic");
        HTTPServer server;
        server.setConnectionClass(
            [digest](platform::Socket* s, HTTPServer* h) { return new GuardedConnection(s, h, digest); });
        server.setDocumentRoot(root);
        ASSERT_TRUE(server.start());
        const QString url = QStringLiteral("http://127.0.0.1:%1/private/p.txt").arg(server.port());
        const QString scheme = digest ? QStringLiteral("--digest") : QStringLiteral("--basic");
        // No credentials: 401 with the challenge of the chosen scheme.
        const auto [status, headers] = curlStatus({url});
        EXPECT_EQ(status, 401);
        EXPECT_TRUE(headers.contains(digest ? "WWW-Authenticate: Digest realm=\"Kestrel\", qop=\"auth\", nonce=\""
                                            : "WWW-Authenticate: Basic realm=\"Kestrel\""))
            << headers.constData();
        // With --digest, curl may first be refused and then repeat the request with an answer. The
        // code it reports is that of the last response.
        EXPECT_EQ(curlStatus({scheme, "-u", "alice:s3cret:\"pw", url}).first, 200);
        EXPECT_EQ(curlStatus({scheme, "-u", "alice:wrong", url}).first, 401);
        EXPECT_EQ(curlStatus({scheme, "-u", "bob:s3cret:\"pw", url}).first, 401);
        // Unprotected paths need nothing.
        EXPECT_EQ(curlStatus({QStringLiteral("http://127.0.0.1:%1/").arg(server.port())}).first, 200);
        server.stop();
    }
    // Digest answers are bound to the request and used once: a replayed header is refused.
    HTTPServer server;
    server.setConnectionClass([](platform::Socket* s, HTTPServer* h) { return new GuardedConnection(s, h, true); });
    server.setDocumentRoot(root);
    ASSERT_TRUE(server.start());
    Client client(server.port());
    client.socket.write("GET /private/p.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.waitFor("\r\n\r\n"));
    const QByteArray challenge = client.in;
    // 7 is the length of nonce=" so `at` points to the first character of the value, which runs to
    // the next quote.
    const qsizetype at = challenge.indexOf("nonce=\"") + 7;
    const QByteArray nonce = challenge.mid(at, challenge.indexOf('"', at) - at);
    auto md5 = [](const QByteArray& t) { return QCryptographicHash::hash(t, QCryptographicHash::Md5).toHex(); };
    // The answer is built by hand as HTTP digest defines it: MD5 of user, realm and password, MD5
    // of method and path, then both joined with nonce, count, client nonce and qop. Any differing
    // part gives another hash.
    const QByteArray ha1 = md5("alice:Kestrel:s3cret:\"pw");
    const QByteArray ha2 = md5("GET:/private/p.txt");
    const QByteArray response = md5(ha1 + ":" + nonce + ":00000001:abc:auth:" + ha2);
    const QByteArray authorization = "Authorization: Digest username=\"alice\", realm=\"Kestrel\", nonce=\"" + nonce +
                                     "\", uri=\"/private/p.txt\", qop=auth, nc=00000001, cnonce=\"abc\", response=\"" +
                                     response + "\"\r\n";
    for (const char* expected : {"HTTP/1.1 200", "HTTP/1.1 401"}) {
        client.in.clear();
        client.socket.write("GET /private/p.txt HTTP/1.1\r\n" + authorization + "\r\n");
        ASSERT_TRUE(client.waitFor("\r\n\r\n"));
        EXPECT_TRUE(client.in.startsWith(expected)) << client.in.constData();
        // The body has to be in before the next round clears the buffer. A late "secret" would
        // otherwise stand in front of the second status line and break startsWith.
        if (client.in.startsWith("HTTP/1.1 200")) {
            ASSERT_TRUE(client.waitFor("secret"));
        }
    }
}
