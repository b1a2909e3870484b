#pragma once
// Run-loop TCP sockets for the sharing servers, over QTcpSocket/QTcpServer on the thread that creates them.
//
// A Socket delivers what its owner asked for, one request at a time: a line up to CR LF (with a length cap), an exact
// number of bytes, or whatever arrives. Writes go out in order and each may report its completion and carry a
// time-out. Closing comes in two forms, now or after the pending writes; both detach the owner, so no event reaches
// it afterwards, and the socket frees itself. onClosed reports only a peer close or a failure.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace platform {

// Loopback, private (RFC 1918, IPv6 unique-local), link-local, or on a subnet of one of this machine's interfaces.
bool isLocalNetworkPeer(const QHostAddress& address);
// "::ffff:a.b.c.d" becomes a.b.c.d; anything else is returned as it is.
QHostAddress plainAddress(const QHostAddress& address);

class Socket : public QObject {
    Q_OBJECT
public:
    // Takes over a connected socket (or one being connected).
    explicit Socket(QTcpSocket* socket, QObject* parent = nullptr);
    ~Socket() override;
    // Starts connecting; onConnected or onClosed(true) follows. Writes made meanwhile wait.
    static Socket* connectTo(const QHostAddress& address, quint16 port, const QHostAddress& from = QHostAddress());

    // --- Reading: one request outstanding at a time; a new one replaces the old. ---
    // The next line without its CR LF. A line that reaches maxLength bytes without CR LF calls onLineTooLong
    // instead; its bytes up to the next CR LF are then dropped when discardLongLine is set, else nothing more is read.
    void readLine(qsizetype maxLength, bool discardLongLine = false);
    // Exactly n bytes (n > 0).
    void readBytes(qint64 n);
    // Whatever is there, at most max bytes, as soon as at least one byte is.
    void readAvailable(qint64 max);
    // Stops delivering reads until the next request.
    void cancelRead();

    // --- Writing ---
    // Queues bytes; done runs once they have all gone to the system. With timeoutMs > 0 the socket is closed as
    // failed (onClosed(true)) when they have not gone by then.
    void write(const QByteArray& data, std::function<void()> done = {}, int timeoutMs = 0);
    qint64 pendingWriteBytes() const;

    // --- Closing ---
    void closeNow();
    void closeAfterWriting();

    // --- Idle time-out: onIdle runs when nothing was read or written for ms milliseconds (0 turns it off). ---
    void setIdleTimeout(int ms);
    // Counts as activity (a transfer on another socket that this one controls).
    void touch();

    bool isConnected() const;
    QHostAddress peerAddress() const; // mapped IPv4 addresses converted
    QHostAddress localAddress() const;
    QString peerAddressText() const { return peerAddress().toString(); }
    QString localAddressText() const { return localAddress().toString(); }
    quint16 localPort() const;
    quint16 peerPort() const;

    std::function<void(QByteArray)> onLine;
    std::function<void()> onLineTooLong;
    std::function<void(QByteArray)> onData;
    std::function<void()> onConnected;
    std::function<void(bool failed)> onClosed; // peer closed (false) or the link failed (true)
    std::function<void()> onIdle;

private:
    enum class Want { Nothing, Line, Bytes, Available };
    struct PendingWrite {
        qint64 remaining;
        std::function<void()> done;
        int timeoutMs;
    };
    void pump();
    bool deliverOne();
    void handleBytesWritten(qint64 n);
    void handleDisconnected();
    void handleError();
    void flushWaitingWrites();
    void armWriteTimer();
    void finish(bool failed);
    void detach();

    QTcpSocket* m_socket;
    QByteArray m_in;
    QByteArray m_readBuffer;
    Want m_want = Want::Nothing;
    qint64 m_wantCount = 0;
    bool m_discardLong = false;
    bool m_discarding = false;
    std::deque<PendingWrite> m_writes;
    QByteArray m_waiting; // written before the connection was up
    std::deque<PendingWrite> m_waitingWrites;
    QTimer* m_writeTimer = nullptr;
    QTimer* m_idleTimer = nullptr;
    bool m_pumping = false;
    bool m_repump = false;
    bool m_closed = false;
    bool m_closing = false;
};

class ListeningSocket : public QObject {
    Q_OBJECT
public:
    explicit ListeningSocket(QObject* parent = nullptr);
    ~ListeningSocket() override;
    // Listens on address:port (port 0 picks a free one). False with errorString() set when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    void close();
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;
    // Accepted connections whose peer this refuses are closed at once.
    std::function<bool(const QHostAddress&)> peerFilter;
    // The new socket; its owner takes it over.
    std::function<void(Socket*)> onAccepted;

private:
    void acceptPending();
    QTcpServer* m_server;
};

} // namespace platform
