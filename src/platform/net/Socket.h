#pragma once
// Run-loop TCP sockets for the sharing servers: non-blocking descriptors watched on the thread that creates them.
//
// A Socket delivers what its owner asked for, one request at a time: a line up to CR LF (with a length cap), an exact
// number of bytes, or whatever arrives. Writes go out in order (bytes, or a piece of a file sent by the kernel without
// a copy) and each may report its completion and carry a time-out. Closing comes in two forms, now or after the
// pending writes; both detach the owner, so no event reaches it afterwards, and the socket frees itself. onClosed
// reports only a peer close or a failure.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace platform {

// Loopback, private (RFC 1918, IPv6 unique-local), link-local, or on a subnet of one of this machine's interfaces.
bool isLocalNetworkPeer(const QHostAddress& address);
// "::ffff:a.b.c.d" becomes a.b.c.d; anything else is returned as it is.
QHostAddress plainAddress(const QHostAddress& address);

// An open file shared by its owner and the writes that send from it: the descriptor is closed when the last of them
// lets it go, so a transfer holds one descriptor of its file from start to end, however many pieces it sends.
class SharedFile {
public:
    explicit SharedFile(int fd) : m_fd(fd) {}
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};
using SharedFilePtr = std::shared_ptr<SharedFile>;

class Socket : public QObject {
    Q_OBJECT
public:
    // Takes over a connected, non-blocking descriptor.
    explicit Socket(int fd, QObject* parent = nullptr);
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
    // Stops delivering reads until the next request. What arrives meanwhile is kept for it.
    void cancelRead();

    // --- Writing ---
    // Queues bytes; done runs once they have all gone to the system. With timeoutMs > 0 the socket is closed as
    // failed (onClosed(true)) when they have not gone by then.
    void write(const QByteArray& data, std::function<void()> done = {}, int timeoutMs = 0);
    // Queues length bytes of the open file from offset, in order with the other writes; the write holds the file
    // until its bytes have gone (no descriptor of its own). progress gets each count handed to the system; done runs
    // when all went. A file shorter than promised closes the socket as failed.
    void sendFile(const SharedFilePtr& file, qint64 offset, qint64 length, std::function<void()> done = {},
                  std::function<void(qint64)> progress = {});
    qint64 pendingWriteBytes() const;
    // Bytes read and written on this socket so far.
    qint64 bytesMoved() const { return m_bytesMoved; }

    // --- Closing ---
    void closeNow();
    void closeAfterWriting();
    // Sends a short reply as far as it fits at once and closes at once (a client refused as it comes).
    void closeWithReply(const QByteArray& reply);

    // --- Idle time-out: onIdle runs when nothing was read or written for ms milliseconds (0 turns it off). ---
    void setIdleTimeout(int ms);
    // Counts as activity (a transfer on another socket that this one controls).
    void touch();

    // --- Minimum rate: while watched, onTooSlow runs when fewer than minBytes were read and written together in one
    // window of windowMs (a peer that holds a transfer open by trickling it, or by hardly reading). A call starts a
    // fresh window. ---
    void watchRate(qint64 minBytes, int windowMs);
    void stopRateWatch();

    // --- What the peer has sent or done that the owner has not taken yet ---
    // True once the peer has closed its side (or the connection is gone), even with bytes still unread.
    bool peerHasClosed();
    // Up to max bytes that arrived and were not delivered yet, without taking them.
    QByteArray peekUnread(qsizetype max);

    bool isConnected() const;
    QHostAddress peerAddress() const { return m_peer; } // mapped IPv4 addresses converted
    QHostAddress localAddress() const { return m_local; }
    QString peerAddressText() const { return m_peer.toString(); }
    QString localAddressText() const { return m_local.toString(); }
    quint16 localPort() const { return m_localPort; }
    quint16 peerPort() const { return m_peerPort; }

    std::function<void(QByteArray)> onLine;
    std::function<void()> onLineTooLong;
    std::function<void(QByteArray)> onData;
    std::function<void()> onConnected;
    std::function<void(bool failed)> onClosed; // peer closed (false) or the link failed or was reset (true)
    std::function<void()> onIdle;
    std::function<void()> onTooSlow;

private:
    enum class Want { Nothing, Line, Bytes, Available };
    struct OutItem {
        QByteArray data;
        qsizetype sent = 0;
        SharedFilePtr file;
        qint64 fileOffset = 0;
        qint64 fileLeft = 0;
        std::function<void()> done;
        std::function<void(qint64)> progress;
        int timeoutMs = 0;
    };
    void readAddresses();
    void schedulePump();
    void pump();
    bool deliverOne();
    void onReadable();
    void onWritable();
    void finishConnect();
    void updateNotifiers();
    void armWriteTimer();
    void finish(bool failed);
    void detach();
    void closeDescriptor();
    void startLinger();

    int m_fd;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QByteArray m_in;
    QByteArray m_readBuffer;
    Want m_want = Want::Nothing;
    qint64 m_wantCount = 0;
    bool m_discardLong = false;
    bool m_discarding = false;
    std::deque<OutItem> m_out;
    QTimer* m_writeTimer = nullptr;
    QTimer* m_idleTimer = nullptr;
    QTimer* m_rateTimer = nullptr;
    qint64 m_rateMinBytes = 0;
    qint64 m_bytesMoved = 0; // read and written, in all
    qint64 m_movedAtWindow = 0;
    QHostAddress m_peer, m_local;
    quint16 m_peerPort = 0, m_localPort = 0;
    int m_connectError = 0;
    bool m_connecting = false;
    bool m_eof = false;        // the peer closed its side
    bool m_readFailed = false; // reset or another read error
    bool m_pumping = false;
    bool m_repump = false;
    bool m_pumpQueued = false;
    bool m_closed = false;    // the owner is detached
    bool m_draining = false;  // closing after the pending writes
    bool m_lingering = false; // writes done, reading until the peer closes too
};

class ListeningSocket : public QObject {
    Q_OBJECT
public:
    explicit ListeningSocket(QObject* parent = nullptr);
    ~ListeningSocket() override;
    // Listens on address:port (port 0 picks a free one; QHostAddress::Any takes IPv6 and IPv4). False with
    // errorString() set when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    void close();
    bool isListening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    QString errorString() const { return m_error; }
    // Accepted connections whose peer this refuses are closed at once.
    std::function<bool(const QHostAddress&)> peerFilter;
    // The new socket; its owner takes it over.
    std::function<void(Socket*)> onAccepted;
    // Sent (as far as it fits at once) to a client refused because the process is out of descriptors.
    QByteArray busyReply;

private:
    void acceptPending();

    int m_fd = -1;
    quint16 m_port = 0;
    QString m_error;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_retry = nullptr;
};

} // namespace platform
