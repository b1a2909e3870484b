#pragma once
// The FTP side of sharing: a server on the main loop that serves the shared folder to the local network.
// FtpServer listens and owns the control connections; each FtpConnection reads command lines, answers them and runs
// at most one data link (FtpDataConnection) and one transfer at a time.
#include "sharing/SharePaths.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Socket;
class SharedFile;
class ListeningSocket;
} // namespace platform
class QTimer;
class FtpConnection;

// What the server tells its owner.
class FtpServerNotify {
public:
    virtual ~FtpServerNotify() = default;
    virtual void didReceiveFileListChanged() {}
};

class FtpServer : public QObject {
    Q_OBJECT
public:
    // Starts listening at once on the port's low 16 bits (0 picks a free port); see isListening().
    FtpServer(int32_t port, const QString& dir, FtpServerNotify* notifyObject, QObject* parent = nullptr);
    ~FtpServer() override;

    bool isListening() const;
    quint16 listeningPort() const;
    QString listenError() const { return m_listenError; }

    // The iconv name of the text encoding of command lines and listings ("UTF-8" at start).
    void setClientEncoding(const std::string& charset) { m_clientEncoding = charset; }
    // Client paths are always taken under the base folder; the flag only keeps the setting's name.
    void setChangeRoot(bool on) { m_changeRoot = on; }
    void stopFtpServer();
    void closeConnection(FtpConnection* connection);
    // The listing text of a folder (the LIST format).
    QString createList(const QString& folderPath) const;
    void didReceiveFileListChanged();

    const QVariantMap& commands() const { return m_commands; }
    const QString& baseDir() const { return m_paths.root(); }
    bool changeRoot() const { return m_changeRoot; }
    const std::string& clientEncoding() const { return m_clientEncoding; }
    const SharePaths& paths() const { return m_paths; }
    int connectionCount() const { return static_cast<int>(m_connections.size()); }

    // Control connections served at once: in all, by the descriptors the process may open (a connection holds its
    // control socket, a data listener, a data socket and a file), and from one address. When the total is reached the
    // places are shared by address (roomFor()); a newcomer that finds no place is refused. A transfer that moves too
    // slowly (shareTransferRate()) is ended.
    static int maxConnections();
    static constexpr int kMaxConnectionsPerPeer = 24;

private:
    void accepted(platform::Socket* socket);

    platform::ListeningSocket* m_listenSocket = nullptr;
    FtpServerNotify* m_notificationObject;
    int32_t m_portNumber;
    std::vector<FtpConnection*> m_connections;
    QVariantMap m_commands;
    SharePaths m_paths;
    bool m_changeRoot = true;
    std::string m_clientEncoding = "UTF-8";
    QString m_listenError;
};

class FtpDataConnection : public QObject {
    Q_OBJECT
public:
    enum State { ClientSending = 0, ServerSending = 1, Idle = 2, DataReceived = 3 };
    FtpDataConnection(platform::Socket* socket, FtpConnection* connection, std::deque<QByteArray>& queuedData,
                      bool connected);
    ~FtpDataConnection() override;
    void writeData(const QByteArray& data);
    // Sends length bytes of the open file from offset (the kernel copies them); the write holds the file meanwhile.
    void sendFile(const std::shared_ptr<platform::SharedFile>& file, uint64_t offset, uint64_t length);
    // Starts handing received bytes to the connection.
    void startReading();
    void closeConnection();
    // Lets the link go once its bytes are written; the socket that drains them (it frees itself when done).
    platform::Socket* closeAfterWriting();
    qint64 bytesMoved() const;
    int connectionState() const { return m_connectionState; }
    void setConnectionState(int state) { m_connectionState = state; }
    bool isConnected() const { return m_connected; }

private:
    platform::Socket* m_dataSocket;
    FtpConnection* m_ftpConnection;
    int m_connectionState = Idle;
    bool m_connected;
    bool m_rateWatched = false;
    void watchRate();
};

class FtpConnection : public QObject {
    Q_OBJECT
public:
    FtpConnection(platform::Socket* socket, FtpServer* server);
    ~FtpConnection() override;

    void sendMessage(const QString& text);
    void processDataRead(const QByteArray& line);
    void processCommand();
    // Closes every socket and file at once.
    void shutdown();
    // Tells the client the server needs its place, then closes.
    void closeForNewcomer();

    // Paths (relative to the current folder or, starting with "/", to the base folder), confined to the base.
    QString fileNameFromArgs(const QStringList& words) const;
    std::optional<QString> makeFilePathFrom(const QString& argument) const;
    // The entry an argument names, a link in its last component not followed (DELE, RNFR, RNTO).
    std::optional<QString> makeEntryPathFrom(const QString& argument) const;
    std::optional<QString> rootedPath(const QString& argument) const;
    QString visibleCurrentDir() const;
    bool changedCurrentDirectoryTo(const QString& argument);
    QString connectionAddress() const;
    QHostAddress peerAddress() const { return m_peer; }
    // True when the client has closed the control connection already (it only waits to be noticed).
    bool isPeerGone() const;
    // Since when (steadyMs()) the session has been idle: its last command or the end of its last transfer; -1 while a
    // transfer runs on its data link, or its last bytes are still on their way to the client.
    qint64 idleSince() const;
    // The running transfer's pace, bytes a second (transferPace()).
    double pace() const;

    // Data-link events. failed: the link was reset or broke rather than closed.
    void didAcceptDataSocket(platform::Socket* socket);
    void didReceiveDataRead(const QByteArray& data);
    void didReceiveDataWritten();
    void didFinishReading(bool neverConnected, bool failed);
    // The data link moved too little in a window: its transfer ends.
    void didStallData();

    using Handler = void (FtpConnection::*)(const QStringList&);

private:
    // Control commands.
    void doUser(const QStringList& a);
    void doPass(const QStringList& a);
    void doSyst(const QStringList& a);
    void doStat(const QStringList& a);
    void doFeat(const QStringList& a);
    void doNoop(const QStringList& a);
    void doType(const QStringList& a);
    void doOpts(const QStringList& a);
    void doQuit(const QStringList& a);
    // Paths and files.
    void doPwd(const QStringList& a);
    void doCwd(const QStringList& a);
    void doCdUp(const QStringList& a);
    void doMlst(const QStringList& a);
    void doDele(const QStringList& a);
    void doMkdir(const QStringList& a);
    void doRnfr(const QStringList& a);
    void doRnto(const QStringList& a);
    void doSize(const QStringList& a);
    // Data links and transfers.
    void doPasv(const QStringList& a);
    void doEpsv(const QStringList& a);
    void doPort(const QStringList& a);
    void doLprt(const QStringList& a);
    void doEprt(const QStringList& a);
    void doList(const QStringList& a);
    void doNlst(const QStringList& a);
    void doRetr(const QStringList& a);
    void doRest(const QStringList& a);
    void doStor(const QStringList& a);
    void doAppe(const QStringList& a);
    void doAbor(const QStringList& a);

    static const std::vector<std::pair<const char*, Handler>>& handlerTable();
    bool requireLogin();
    bool requireArgument(const QStringList& a);
    void openDataSocket(quint16 port);
    void discardDataLink();
    bool dataLinkReady();
    void sendDataString(const QString& text);
    void sendData(const QByteArray& data);
    bool sendLargeFile();
    void endTransfer(const QString& reply);
    // The finished transfer's link closes once its bytes have gone.
    void releaseDataLink();
    void startUpload(const QStringList& a, bool append);
    void failUpload(int error);
    // Ends the upload in progress: the stored file takes the bytes (commit) or stays as it was before.
    bool commitUpload();
    void abandonUpload();
    // The client has asked to stop, or has gone, while its upload's link closed.
    bool clientAbandoned();
    void armDataWait();
    void onIdle();

    platform::Socket* m_connectionSocket;
    QPointer<FtpServer> m_server;
    QHostAddress m_peer;
    platform::ListeningSocket* m_dataListener = nullptr;
    FtpDataConnection* m_dataConnection = nullptr;
    QStringList m_msgComponents;
    quint16 m_dataPort = 2001;
    int m_transferMode = 0;
    std::deque<QByteArray> m_queuedData;
    QString m_currentUser;
    bool m_loggedIn = false;
    qint64 m_lastActiveAt = 0;
    qint64 m_transferStartedAt = 0;
    QPointer<platform::Socket> m_drainingData; // a finished transfer's link, until the client has taken its bytes
    QString m_currentDir;
    QString m_currentFile;
    int m_currentFileHandle = -1;
    QString m_uploadTemporary;   // where the bytes go while an existing file is being replaced
    bool m_uploadFailed = false; // the upload's bytes are being dropped after a failed write
    QString m_uploadFailReply;
    QString m_rnfrFilename;
    QString m_currentSendFile;
    std::shared_ptr<platform::SharedFile> m_sendFile; // its file, open from RETR to the end of the download
    uint64_t m_currentSendFileOffset = 0;
    bool m_sendStarted = false;
    QByteArray m_bufferSendFile;
    bool m_transferPending = false; // a LIST or RETR waits for its data link
    bool m_closeDataWhenLinked = false;
    bool m_activeFailed = false;
    QTimer* m_dataWait = nullptr;
    bool m_gone = false;
};
