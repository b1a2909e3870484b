#include "platform/net/Socket.h"

#include "platform/net/Interfaces.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
// Bytes a socket keeps read ahead of its owner; bounds memory when the owner is slower than the peer.
constexpr qint64 kReadBufferSize = 4 * 1024 * 1024;
// Bytes taken from the system per read.
constexpr qint64 kReadPiece = 256 * 1024;
// Bytes one readiness event may move before the other sockets get their turn.
constexpr qint64 kTurnBytes = 8 * 1024 * 1024;
// How long a close-after-writes may wait for a peer that does not read, or does not close in turn.
constexpr int kLingerMs = 30000;

void ignoreSigpipe() {
    // sendfile() has no MSG_NOSIGNAL: a peer gone in the middle must give EPIPE, not end the process.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
}

bool toSockaddr(const QHostAddress& address, quint16 port, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(address.toIPv4Address());
        len = sizeof *a;
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, &v6, sizeof v6);
        a->sin6_scope_id = address.scopeId().toUInt();
        len = sizeof *a;
        return true;
    }
    return false;
}

quint16 portOf(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// Sockets that were closed after their writes and still hold their descriptor until the peer has read everything and
// closed in turn. They belong to no connection any more, so no server counts them: beyond this many on a thread, the
// oldest lets its descriptor go at once (what it wrote is with the system by then, or given up).
constexpr size_t kMaxClosing = 32;
thread_local std::deque<Socket*> t_closing;

// One descriptor kept free, so that a listener out of descriptors can still take a waiting client off its queue
// (and close it) instead of being woken for it again and again.
int g_spareFd = -1;
void holdSpare() {
    if (g_spareFd < 0) g_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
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

SharedFile::~SharedFile() {
    if (m_fd >= 0) ::close(m_fd);
}

// --- Socket ---

Socket::Socket(int fd, QObject* parent) : QObject(parent), m_fd(fd) {
    ignoreSigpipe();
    if (m_fd < 0) return;
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &Socket::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &Socket::onWritable);
    readAddresses();
}

Socket::~Socket() {
    closeDescriptor();
}

void Socket::readAddresses() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        m_peer = plainAddress(QHostAddress(reinterpret_cast<sockaddr*>(&ss)));
        m_peerPort = portOf(ss);
    }
    len = sizeof ss;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        m_local = plainAddress(QHostAddress(reinterpret_cast<sockaddr*>(&ss)));
        m_localPort = portOf(ss);
    }
}

Socket* Socket::connectTo(const QHostAddress& address, quint16 port, const QHostAddress& from) {
    sockaddr_storage to{};
    socklen_t toLen = 0;
    int fd = -1;
    int error = EAFNOSUPPORT;
    if (toSockaddr(address, port, to, toLen)) {
        fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        error = fd < 0 ? errno : 0;
    }
    if (fd >= 0 && !from.isNull()) {
        sockaddr_storage local{};
        socklen_t localLen = 0;
        if (toSockaddr(from, 0, local, localLen) && local.ss_family == to.ss_family)
            (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen);
    }
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0 && errno != EINPROGRESS) error = errno;
    auto* s = new Socket(fd);
    s->m_connecting = true;
    s->m_connectError = error;
    s->m_peer = plainAddress(address);
    s->m_peerPort = port;
    if (fd >= 0 && !error) {
        // Writable once connected (or failed): finishConnect() tells which.
        s->updateNotifiers();
    } else {
        QMetaObject::invokeMethod(
            s, [s] { s->finishConnect(); }, Qt::QueuedConnection);
    }
    return s;
}

void Socket::finishConnect() {
    if (m_closed) return;
    int error = m_connectError;
    if (!error && m_fd >= 0) {
        socklen_t len = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    }
    if (error || m_fd < 0) {
        finish(true);
        return;
    }
    m_connecting = false;
    readAddresses();
    touch();
    updateNotifiers();
    if (onConnected) onConnected();
}

bool Socket::isConnected() const {
    return m_fd >= 0 && !m_closed && !m_connecting && !m_readFailed;
}

void Socket::touch() {
    if (m_idleTimer) m_idleTimer->start();
}

void Socket::watchRate(qint64 minBytes, int windowMs) {
    if (!m_rateTimer) {
        m_rateTimer = new QTimer(this);
        connect(m_rateTimer, &QTimer::timeout, this, [this] {
            if (m_closed) return;
            if (m_bytesMoved - m_movedAtWindow < m_rateMinBytes) {
                m_rateTimer->stop();
                if (onTooSlow) onTooSlow();
                return;
            }
            m_movedAtWindow = m_bytesMoved;
        });
    }
    m_rateMinBytes = minBytes;
    m_movedAtWindow = m_bytesMoved;
    m_rateTimer->start(std::max(1, windowMs));
}

void Socket::stopRateWatch() {
    if (m_rateTimer) m_rateTimer->stop();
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

void Socket::updateNotifiers() {
    if (m_fd < 0) return;
    const bool wantRead = !m_connecting && !m_eof && !m_readFailed && (m_closed || m_in.size() < kReadBufferSize);
    m_readNotifier->setEnabled(wantRead);
    m_writeNotifier->setEnabled(m_connecting || (!m_out.empty() && !m_lingering));
}

// --- Reading ---

void Socket::readLine(qsizetype maxLength, bool discardLongLine) {
    m_want = Want::Line;
    m_wantCount = maxLength;
    m_discardLong = discardLongLine;
    schedulePump();
}

void Socket::readBytes(qint64 n) {
    m_want = Want::Bytes;
    m_wantCount = n;
    schedulePump();
}

void Socket::readAvailable(qint64 max) {
    m_want = Want::Available;
    m_wantCount = max;
    schedulePump();
}

void Socket::cancelRead() {
    m_want = Want::Nothing;
}

void Socket::schedulePump() {
    // Delivered from the event loop, never from inside the call that asked.
    if (m_pumpQueued || m_closed) return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpQueued = false;
            pump();
        },
        Qt::QueuedConnection);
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
    if (!self || m_closed) return;
    m_pumping = false;
    // The peer is gone: a failure ends it at once; a plain close once the owner asks for more than is left.
    if (m_readFailed || (m_eof && m_want != Want::Nothing)) {
        finish(m_readFailed);
        return;
    }
    updateNotifiers();
}

// Delivers at most one piece from what was read ahead; true when it did (the owner may want the next one at once).
bool Socket::deliverOne() {
    switch (m_want) {
    case Want::Nothing:
        return false;
    case Want::Available: {
        if (m_in.isEmpty()) return false;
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
        if (m_in.size() < m_wantCount) return false;
        QByteArray piece = m_in.left(m_wantCount);
        m_in.remove(0, m_wantCount);
        m_want = Want::Nothing;
        touch();
        if (onData) onData(piece);
        return true;
    }
    case Want::Line: {
        if (m_discarding) {
            const qsizetype end = m_in.indexOf("\r\n");
            if (end < 0) {
                const bool keepCr = m_in.endsWith('\r');
                m_in.clear();
                if (keepCr) m_in.append('\r');
                return false;
            }
            m_in.remove(0, end + 2);
            m_discarding = false;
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
        return false;
    }
    }
    return false;
}

void Socket::onReadable() {
    if (m_fd < 0) return;
    QPointer<Socket> self(this);
    if (m_closed) {
        // Closing: what still comes is not wanted. Once everything is written, the end of it lets the descriptor go.
        char sink[16384];
        for (;;) {
            const ssize_t n = ::read(m_fd, sink, sizeof sink);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && wouldBlock(errno)) return;
            if (n == 0 && !m_lingering) { // the peer may still read what is left to write
                m_eof = true;
                updateNotifiers();
                return;
            }
            closeDescriptor();
            deleteLater();
            return;
        }
    }
    qint64 moved = 0;
    while (moved < kTurnBytes && !m_eof && !m_readFailed) {
        ssize_t n;
        if (m_want == Want::Available && m_in.isEmpty() && !m_closed) {
            // Straight to the owner: one buffer serves every read while the owner does not keep the pieces.
            m_readBuffer.resize(m_wantCount);
            n = ::read(m_fd, m_readBuffer.data(), static_cast<size_t>(m_wantCount));
            if (n > 0) {
                m_readBuffer.resize(n);
                moved += n;
                m_bytesMoved += n;
                touch();
                if (onData) onData(m_readBuffer);
                if (!self || m_closed) return;
                continue;
            }
        } else {
            const qint64 room = std::min<qint64>(kReadBufferSize - m_in.size(), kReadPiece);
            if (room <= 0) break;
            const qsizetype old = m_in.size();
            m_in.resize(old + room);
            n = ::read(m_fd, m_in.data() + old, static_cast<size_t>(room));
            m_in.resize(old + std::max<ssize_t>(n, 0));
            if (n > 0) {
                moved += n;
                m_bytesMoved += n;
                pump();
                if (!self || m_closed) return;
                continue;
            }
        }
        if (n == 0) {
            m_eof = true;
        } else if (errno == EINTR) {
            continue;
        } else if (!wouldBlock(errno)) {
            m_readFailed = true;
        }
        break;
    }
    pump();
}

QByteArray Socket::peekUnread(qsizetype max) {
    QByteArray out = m_in.left(max);
    if (out.size() < max && m_fd >= 0 && !m_eof && !m_readFailed) {
        QByteArray more(max - out.size(), Qt::Uninitialized);
        const ssize_t n = ::recv(m_fd, more.data(), static_cast<size_t>(more.size()), MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) out += more.left(n);
    }
    return out;
}

bool Socket::peerHasClosed() {
    if (m_fd < 0 || m_closed || m_eof || m_readFailed) return true;
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && !wouldBlock(errno) && errno != EINTR);
}

// --- Writing ---

void Socket::write(const QByteArray& data, std::function<void()> done, int timeoutMs) {
    if (m_closed) return;
    touch();
    OutItem item;
    item.data = data;
    item.done = std::move(done);
    item.timeoutMs = timeoutMs;
    m_out.push_back(std::move(item));
    if (m_out.size() == 1) armWriteTimer();
    updateNotifiers();
}

void Socket::sendFile(const SharedFilePtr& file, qint64 offset, qint64 length, std::function<void()> done,
                      std::function<void(qint64)> progress) {
    if (m_closed) return;
    touch();
    OutItem item;
    if (length > 0) item.file = file;
    item.fileOffset = offset;
    item.fileLeft = std::max<qint64>(length, 0);
    item.done = std::move(done);
    item.progress = std::move(progress);
    if (length > 0 && (!file || file->fd() < 0)) {
        QMetaObject::invokeMethod(
            this, [this] { finish(true); }, Qt::QueuedConnection);
        return;
    }
    m_out.push_back(std::move(item));
    if (m_out.size() == 1) armWriteTimer();
    updateNotifiers();
}

qint64 Socket::pendingWriteBytes() const {
    qint64 n = 0;
    for (const OutItem& item : m_out)
        n += item.file ? item.fileLeft : item.data.size() - item.sent;
    return n;
}

void Socket::onWritable() {
    if (m_fd < 0) return;
    if (m_connecting) {
        finishConnect();
        return;
    }
    QPointer<Socket> self(this);
    qint64 moved = 0;
    while (!m_out.empty()) {
        OutItem& item = m_out.front();
        while (!item.file ? item.sent < item.data.size() : item.fileLeft > 0) {
            ssize_t n;
            if (!item.file) {
                n = ::send(m_fd, item.data.constData() + item.sent, static_cast<size_t>(item.data.size() - item.sent),
                           MSG_NOSIGNAL);
                if (n > 0) item.sent += n;
            } else {
                off_t offset = static_cast<off_t>(item.fileOffset);
                n = ::sendfile(m_fd, item.file->fd(), &offset,
                               static_cast<size_t>(std::min(item.fileLeft, kTurnBytes)));
                if (n == 0) errno = EIO; // the file ended before the promised length
                if (n > 0) {
                    item.fileOffset += n;
                    item.fileLeft -= n;
                    if (item.progress) {
                        item.progress(n);
                        if (!self || m_fd < 0) return;
                    }
                }
            }
            if (n > 0) {
                moved += n;
                m_bytesMoved += n;
                touch();
                if (moved >= kTurnBytes) return; // the rest on the next turn
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && wouldBlock(errno)) return;
            if (m_draining) {
                closeDescriptor();
                deleteLater();
            } else {
                finish(true);
            }
            return;
        }
        auto done = std::move(item.done);
        m_out.pop_front();
        armWriteTimer();
        if (done) {
            done();
            if (!self || m_fd < 0) return;
        }
    }
    if (m_draining) {
        startLinger();
        return;
    }
    updateNotifiers();
}

void Socket::armWriteTimer() {
    if (m_out.empty() || m_out.front().timeoutMs <= 0) {
        if (m_writeTimer) m_writeTimer->stop();
        return;
    }
    if (!m_writeTimer) {
        m_writeTimer = new QTimer(this);
        m_writeTimer->setSingleShot(true);
        connect(m_writeTimer, &QTimer::timeout, this, [this] {
            if (!m_draining) {
                finish(true);
                return;
            }
            closeDescriptor();
            deleteLater();
        });
    }
    m_writeTimer->start(m_out.front().timeoutMs);
}

// --- Closing ---

void Socket::closeDescriptor() {
    if (m_draining) {
        const auto it = std::find(t_closing.begin(), t_closing.end(), this);
        if (it != t_closing.end()) t_closing.erase(it);
    }
    if (m_writeTimer) m_writeTimer->stop();
    if (m_idleTimer) m_idleTimer->stop();
    if (m_rateTimer) m_rateTimer->stop();
    m_out.clear();
    if (m_fd < 0) return;
    // The notifiers may be the ones whose signal is being handled: let them go from the event loop.
    for (QSocketNotifier* n : {m_readNotifier, m_writeNotifier}) {
        n->setEnabled(false);
        n->deleteLater();
    }
    m_readNotifier = m_writeNotifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
}

void Socket::detach() {
    onLine = nullptr;
    onLineTooLong = nullptr;
    onData = nullptr;
    onConnected = nullptr;
    onClosed = nullptr;
    onIdle = nullptr;
    onTooSlow = nullptr;
    m_want = Want::Nothing;
    for (OutItem& item : m_out) {
        item.done = nullptr;
        item.progress = nullptr;
    }
    if (m_idleTimer) m_idleTimer->stop();
    if (m_rateTimer) m_rateTimer->stop();
}

void Socket::finish(bool failed) {
    if (m_closed) return;
    m_closed = true;
    auto closed = std::move(onClosed);
    detach();
    closeDescriptor();
    deleteLater();
    if (closed) closed(failed);
}

void Socket::closeNow() {
    if (m_closed) return;
    m_closed = true;
    detach();
    closeDescriptor();
    deleteLater();
}

void Socket::closeWithReply(const QByteArray& reply) {
    if (m_closed) return;
    if (m_fd >= 0 && !m_connecting) {
        (void)::send(m_fd, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        // What the client sent already is taken, so that the close does not reset the connection (and with it the
        // reply) on the client's side.
        char sink[4096];
        while (::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        ::shutdown(m_fd, SHUT_WR);
    }
    closeNow();
}

void Socket::closeAfterWriting() {
    if (m_closed) return;
    m_closed = true;
    detach();
    if (m_fd < 0 || m_connecting || m_readFailed) {
        closeDescriptor();
        deleteLater();
        return;
    }
    m_draining = true;
    t_closing.push_back(this);
    while (t_closing.size() > kMaxClosing) {
        Socket* oldest = t_closing.front();
        oldest->closeDescriptor(); // takes it off the list
        oldest->deleteLater();
    }
    QTimer::singleShot(kLingerMs, this, [this] {
        closeDescriptor();
        deleteLater();
    });
    if (m_out.empty())
        startLinger();
    else
        updateNotifiers();
}

void Socket::startLinger() {
    // Everything is written: end our side and let the peer read it all before the descriptor goes (closing with
    // unread input would reset the connection and could cost the peer the end of what we sent).
    if (m_lingering) return;
    m_lingering = true;
    m_in.clear();
    if (m_eof || m_readFailed || ::shutdown(m_fd, SHUT_WR) != 0) {
        closeDescriptor();
        deleteLater();
        return;
    }
    updateNotifiers();
}

// --- ListeningSocket ---

ListeningSocket::ListeningSocket(QObject* parent) : QObject(parent) {}

ListeningSocket::~ListeningSocket() {
    close();
}

bool ListeningSocket::listen(const QHostAddress& address, quint16 port) {
    close();
    ignoreSigpipe();
    holdSpare();
    QHostAddress bindAddress = address;
    const bool dualStack = address == QHostAddress(QHostAddress::Any);
    if (dualStack) bindAddress = QHostAddress(QHostAddress::AnyIPv6);
    if (address == QHostAddress(QHostAddress::AnyIPv4)) bindAddress = QHostAddress(QStringLiteral("0.0.0.0"));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!toSockaddr(bindAddress, port, ss, len)) {
        m_error = QStringLiteral("Unsupported address");
        return false;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && dualStack) { // no IPv6 here: IPv4 only
        toSockaddr(QHostAddress(QStringLiteral("0.0.0.0")), port, ss, len);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &off : &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    m_port = portOf(bound);
    m_fd = fd;
    m_error.clear();
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ListeningSocket::acceptPending);
    return true;
}

void ListeningSocket::close() {
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
    }
    m_notifier = nullptr;
    if (m_retry) m_retry->stop();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void ListeningSocket::acceptPending() {
    QPointer<ListeningSocket> self(this);
    // A bounded batch per wake-up, so that one busy listener does not hold up the rest of the loop.
    for (int i = 0; i < 64 && self && m_fd >= 0; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (wouldBlock(e)) return;
            if ((e == EMFILE || e == ENFILE) && g_spareFd >= 0) {
                // Out of descriptors: give up the spare for a moment to take the client off the queue and refuse
                // it at once, rather than leave it waiting (and be woken for it forever).
                ::close(g_spareFd);
                g_spareFd = -1;
                const int refused = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (refused >= 0) {
                    if (!busyReply.isEmpty())
                        (void)::send(refused, busyReply.constData(), static_cast<size_t>(busyReply.size()),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                    ::close(refused);
                }
                holdSpare();
                if (refused >= 0) continue;
            }
            // Nothing could be taken now: look again a little later instead of spinning on the wake-ups.
            qWarning("accept: %s", std::strerror(e));
            m_notifier->setEnabled(false);
            if (!m_retry) {
                m_retry = new QTimer(this);
                m_retry->setSingleShot(true);
                connect(m_retry, &QTimer::timeout, this, [this] {
                    if (m_notifier) m_notifier->setEnabled(true);
                });
            }
            m_retry->start(100);
            return;
        }
        const QHostAddress peer = plainAddress(QHostAddress(reinterpret_cast<sockaddr*>(&ss)));
        if (peerFilter && !peerFilter(peer)) {
            ::close(fd);
            continue;
        }
        // Urgent bytes stay in the stream: FTP clients send ABOR as urgent data.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
        auto* s = new Socket(fd);
        if (onAccepted)
            onAccepted(s);
        else
            s->closeNow();
    }
}

} // namespace platform
