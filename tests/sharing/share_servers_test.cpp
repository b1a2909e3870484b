// The servers in this process: restart on the same port, a taken port reported, the local-network rule, the file
// change notice and the transfer-progress values the sharing screen reads.
#include "platform/net/Socket.h"
#include "sharing/FtpServer.h"
#include "sharing/MyHTTPConnection.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using testsupport::runUntil;

namespace {
struct Notices : FtpServerNotify {
    int changes = 0;
    void didReceiveFileListChanged() override { ++changes; }
};

// Sends lines on a control connection and collects what comes back.
struct Client {
    QTcpSocket socket;
    QByteArray in;
    explicit Client(quint16 port) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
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
    auto server = std::make_unique<FtpServer>(0, root, &notices);
    ASSERT_TRUE(server->isListening());
    const quint16 port = server->listeningPort();
    Client client(port);
    ASSERT_TRUE(client.waitFor("220 Tolvane server ready.\r\n"));
    client.socket.write("USER a\r\nPASS b\r\nMKD x\r\nDELE x\r\n");
    ASSERT_TRUE(client.waitFor("250 DELE"));
    EXPECT_EQ(notices.changes, 1);
    EXPECT_EQ(server->connectionCount(), 1);
    // Stopped with a client connected: the client is closed, and the port can be taken again at once.
    server.reset();
    EXPECT_TRUE(runUntil([&] { return client.socket.state() == QAbstractSocket::UnconnectedState; }));
    server = std::make_unique<FtpServer>(port, root, &notices);
    EXPECT_TRUE(server->isListening());
    Client again(port);
    EXPECT_TRUE(again.waitFor("220 "));
    // A second server on the same port fails, and says so.
    FtpServer second(port, root, nullptr);
    EXPECT_FALSE(second.isListening());
    EXPECT_FALSE(second.listenError().isEmpty());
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
    server.setConnectionClass([](platform::Socket* s, HTTPServer* h) { return new MyHTTPConnection(s, h); });
    server.setDocumentRoot(root);
    server.setType(QStringLiteral("_http._tcp.")); // without an avahi daemon this only logs
    ASSERT_TRUE(server.start());
    const QByteArray file(300000, 'k');
    const QByteArray body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.bin\"\r\n\r\n" + file + "\r\n--XyZ--\r\n";
    Client client(server.port());
    client.socket.write("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(client.waitFor("</html>"));
    EXPECT_EQ(isUploading, 0);
    EXPECT_EQ(upFileSize, static_cast<uint64_t>(body.size()));
    EXPECT_EQ(upProgress, upFileSize);
    EXPECT_TRUE(QByteArray(uploadFilenameUTF8).endsWith("/p.bin"));
    QFile stored(root + "/p.bin");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), file);
    client.in.clear();
    client.socket.write("GET /p.bin HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return client.in.size() >= file.size(); }));
    EXPECT_EQ(isUploading, 1);
    EXPECT_EQ(downFileSize, static_cast<uint64_t>(file.size()));
    EXPECT_EQ(downProgress, downFileSize);
    EXPECT_TRUE(QByteArray(downdFilenameUTF8).endsWith("/p.bin"));
    EXPECT_EQ(server.numberOfHTTPConnections(), 1);
    server.stop();
    EXPECT_EQ(server.numberOfHTTPConnections(), 0);
}
