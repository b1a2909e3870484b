#include "platform/net/Socket.h"

#include "platform/net/Interfaces.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <arpa/inet.h>
#include <sys/socket.h>

namespace platform {

namespace {
// Bytes a socket keeps read ahead of its owner; bounds memory when the owner is slower than the peer.
constexpr qint64 kReadBufferSize = 4 * 1024 * 1024;
// How long a close-after-writes may wait for a peer that does not read.
constexpr int kLingerMs = 30000;
} // namespace

QHostAddress plainAddress(const QHostAddress& address) {
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (ok && address.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(v4);
    return address;
}

bool isLocalNetworkPeer(const QHostAddress& given) {
    const QHostAddress address = plainAddress(given);
    if (address.isLoopback() || address.isLinkLocal() || address.isUniqueLocalUnicast()) return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 a = address.toIPv4Address();
        if ((a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168)) return true;
        for (const InterfaceAddress& ifa : interfaceAddresses()) {
            if (ifa.family != AF_INET || !ifa.up || ifa.netmask4 == 0) continue;
            const quint32 net = ntohl(ifa.ipv4) & ntohl(ifa.netmask4);
            if ((a & ntohl(ifa.netmask4)) == net) return true;
        }
    }
    return false;
}

// --- Socket ---

Socket::Socket(QTcpSocket* socket, QObject* parent) : QObject(parent), m_socket(socket) {
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kReadBufferSize);
    connect(m_socket, &QTcpSocket::readyRead, this, &Socket::pump);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Socket::handleBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &Socket::handleDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &Socket::handleError);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        flushWaitingWrites();
        touch();
        if (onConnected) onConnected();
    });
}

Socket::~Socket() {
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

Socket* Socket::connectTo(const QHostAddress& address, quint16 port, const QHostAddress& from) {
    auto* tcp = new QTcpSocket;
    if (!from.isNull()) tcp->bind(from, 0);
    auto* s = new Socket(tcp);
    tcp->connectToHost(address, port);
    return s;
}

bool Socket::isConnected() const {
    return !m_closed && m_socket->state() == QAbstractSocket::ConnectedState;
}
QHostAddress Socket::peerAddress() const {
    return plainAddress(m_socket->peerAddress());
}
QHostAddress Socket::localAddress() const {
    return plainAddress(m_socket->localAddress());
}
quint16 Socket::localPort() const {
    return m_socket->localPort();
}
quint16 Socket::peerPort() const {
    return m_socket->peerPort();
}

void Socket::touch() {
    if (m_idleTimer) m_idleTimer->start();
}

void Socket::setIdleTimeout(int ms) {
    if (ms <= 0) {
        delete m_idleTimer;
        m_idleTimer = nullptr;
        return;
    }
    if (!m_idleTimer) {
        m_idleTimer = new QTimer(this);
        m_idleTimer->setSingleShot(true);
        connect(m_idleTimer, &QTimer::timeout, this, [this] {
            if (!m_closed && onIdle) onIdle();
        });
    }
    m_idleTimer->setInterval(ms);
    m_idleTimer->start();
}

// --- Reading ---

void Socket::readLine(qsizetype maxLength, bool discardLongLine) {
    m_want = Want::Line;
    m_wantCount = maxLength;
    m_discardLong = discardLongLine;
    QMetaObject::invokeMethod(this, &Socket::pump, Qt::QueuedConnection);
}

void Socket::readBytes(qint64 n) {
    m_want = Want::Bytes;
    m_wantCount = n;
    QMetaObject::invokeMethod(this, &Socket::pump, Qt::QueuedConnection);
}

void Socket::readAvailable(qint64 max) {
    m_want = Want::Available;
    m_wantCount = max;
    QMetaObject::invokeMethod(this, &Socket::pump, Qt::QueuedConnection);
}

void Socket::cancelRead() {
    m_want = Want::Nothing;
}

void Socket::pump() {
    if (m_closed) return;
    if (m_pumping) {
        m_repump = true;
        return;
    }
    QPointer<Socket> self(this);
    m_pumping = true;
    do {
        m_repump = false;
        while (self && !m_closed && deliverOne()) {
        }
    } while (self && !m_closed && m_repump);
    if (self) m_pumping = false;
}

// Delivers at most one piece; true when it did (the owner may want the next one at once).
bool Socket::deliverOne() {
    switch (m_want) {
    case Want::Nothing:
        return false;
    case Want::Available: {
        if (m_in.isEmpty()) {
            // One buffer serves every read while the owner does not keep the pieces.
            m_readBuffer.resize(m_wantCount);
            const qint64 n = m_socket->read(m_readBuffer.data(), m_wantCount);
            if (n <= 0) return false;
            m_readBuffer.resize(n);
            touch();
            if (onData) onData(m_readBuffer);
            return true;
        }
        QByteArray piece;
        if (m_in.size() > m_wantCount) {
            piece = m_in.left(m_wantCount);
            m_in.remove(0, m_wantCount);
        } else {
            piece.swap(m_in);
        }
        touch();
        if (onData) onData(piece);
        return true;
    }
    case Want::Bytes: {
        if (m_in.size() < m_wantCount) m_in += m_socket->read(m_wantCount - m_in.size());
        if (m_in.size() < m_wantCount) return false;
        QByteArray piece = m_in.left(m_wantCount);
        m_in.remove(0, m_wantCount);
        m_want = Want::Nothing;
        touch();
        if (onData) onData(piece);
        return true;
    }
    case Want::Line: {
        for (;;) {
            if (m_discarding) {
                const qsizetype end = m_in.indexOf("\r\n");
                if (end >= 0) {
                    m_in.remove(0, end + 2);
                    m_discarding = false;
                    continue;
                }
                const bool keepCr = m_in.endsWith('\r');
                m_in.clear();
                if (keepCr) m_in.append('\r');
                const QByteArray more = m_socket->read(64 * 1024);
                if (more.isEmpty()) return false;
                m_in += more;
                continue;
            }
            const qsizetype end = m_in.left(m_wantCount).indexOf("\r\n");
            if (end >= 0) {
                QByteArray line = m_in.left(end);
                m_in.remove(0, end + 2);
                touch();
                if (onLine) onLine(line);
                return true;
            }
            if (m_in.size() >= m_wantCount) {
                touch();
                if (m_discardLong) {
                    m_discarding = true;
                    // Keep the last byte: it may be the CR of the CR LF that ends the long line.
                    m_in.remove(0, m_in.size() - 1);
                } else {
                    m_want = Want::Nothing;
                }
                if (onLineTooLong) onLineTooLong();
                return true;
            }
            const QByteArray more = m_socket->read(m_wantCount - m_in.size());
            if (more.isEmpty()) return false;
            m_in += more;
        }
    }
    }
    return false;
}

// --- Writing ---

void Socket::write(const QByteArray& data, std::function<void()> done, int timeoutMs) {
    if (m_closed) return;
    touch();
    PendingWrite w{data.size(), std::move(done), timeoutMs};
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_waiting += data;
        m_waitingWrites.push_back(std::move(w));
        return;
    }
    const bool idle = m_writes.empty();
    m_writes.push_back(std::move(w));
    if (!data.isEmpty()) m_socket->write(data);
    if (idle) armWriteTimer();
    if (data.isEmpty())
        QMetaObject::invokeMethod(
            this, [this] { handleBytesWritten(0); }, Qt::QueuedConnection);
}

void Socket::flushWaitingWrites() {
    if (m_waitingWrites.empty()) return;
    QByteArray data;
    data.swap(m_waiting);
    const bool idle = m_writes.empty();
    for (auto& w : m_waitingWrites)
        m_writes.push_back(std::move(w));
    m_waitingWrites.clear();
    if (!data.isEmpty()) m_socket->write(data);
    if (idle) armWriteTimer();
    QMetaObject::invokeMethod(
        this, [this] { handleBytesWritten(0); }, Qt::QueuedConnection);
}

qint64 Socket::pendingWriteBytes() const {
    return m_socket->bytesToWrite() + m_waiting.size();
}

void Socket::armWriteTimer() {
    if (m_writes.empty() || m_writes.front().timeoutMs <= 0) {
        if (m_writeTimer) m_writeTimer->stop();
        return;
    }
    if (!m_writeTimer) {
        m_writeTimer = new QTimer(this);
        m_writeTimer->setSingleShot(true);
        connect(m_writeTimer, &QTimer::timeout, this, [this] { finish(true); });
    }
    m_writeTimer->start(m_writes.front().timeoutMs);
}

void Socket::handleBytesWritten(qint64 n) {
    if (m_closed) return;
    touch();
    QPointer<Socket> self(this);
    while (!m_writes.empty()) {
        PendingWrite& head = m_writes.front();
        const qint64 take = std::min(n, head.remaining);
        head.remaining -= take;
        n -= take;
        if (head.remaining > 0) break;
        auto done = std::move(head.done);
        m_writes.pop_front();
        armWriteTimer();
        if (done) {
            done();
            if (!self || m_closed) return;
        }
    }
}

// --- Closing ---

void Socket::detach() {
    onLine = nullptr;
    onLineTooLong = nullptr;
    onData = nullptr;
    onConnected = nullptr;
    onClosed = nullptr;
    onIdle = nullptr;
    m_writes.clear();
    m_waitingWrites.clear();
    m_want = Want::Nothing;
    if (m_writeTimer) m_writeTimer->stop();
    if (m_idleTimer) m_idleTimer->stop();
}

void Socket::finish(bool failed) {
    if (m_closed) return;
    m_closed = true;
    auto closed = std::move(onClosed);
    detach();
    m_socket->disconnect(this);
    m_socket->abort();
    deleteLater();
    if (closed) closed(failed);
}

void Socket::closeNow() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    detach();
    m_socket->disconnect(this);
    m_socket->abort();
    deleteLater();
}

void Socket::closeAfterWriting() {
    if (m_closed) return;
    m_closed = true;
    detach();
    m_socket->disconnect(this);
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_socket->abort();
        deleteLater();
        return;
    }
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &QObject::deleteLater);
    QTimer::singleShot(kLingerMs, this, [this] {
        m_socket->abort();
        deleteLater();
    });
    m_socket->disconnectFromHost();
}

void Socket::handleDisconnected() {
    if (m_closed) return;
    // Hand over what arrived before the close first.
    pump();
    if (!m_closed) finish(false);
}

void Socket::handleError() {
    if (m_closed) return;
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) return; // disconnected follows
    if (m_socket->state() == QAbstractSocket::ConnectedState &&
        m_socket->error() == QAbstractSocket::SocketTimeoutError)
        return;
    pump();
    if (!m_closed) finish(true);
}

// --- ListeningSocket ---

ListeningSocket::ListeningSocket(QObject* parent) : QObject(parent), m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &ListeningSocket::acceptPending);
}

ListeningSocket::~ListeningSocket() {
    m_server->close();
}

bool ListeningSocket::listen(const QHostAddress& address, quint16 port) {
    m_server->setMaxPendingConnections(128);
    return m_server->listen(address, port);
}

void ListeningSocket::close() {
    m_server->close();
}
bool ListeningSocket::isListening() const {
    return m_server->isListening();
}
quint16 ListeningSocket::port() const {
    return m_server->serverPort();
}
QString ListeningSocket::errorString() const {
    return m_server->errorString();
}

void ListeningSocket::acceptPending() {
    QPointer<ListeningSocket> self(this);
    while (self && m_server->hasPendingConnections()) {
        QTcpSocket* tcp = m_server->nextPendingConnection();
        if (!tcp) break;
        if (peerFilter && !peerFilter(plainAddress(tcp->peerAddress()))) {
            tcp->abort();
            tcp->deleteLater();
            continue;
        }
        tcp->setParent(nullptr);
        auto* s = new Socket(tcp);
        if (onAccepted)
            onAccepted(s);
        else
            s->closeNow();
    }
}

} // namespace platform
