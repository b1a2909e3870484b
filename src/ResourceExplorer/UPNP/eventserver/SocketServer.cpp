/*
 * Runs a poll-driven TCP server on one thread. Start binds, listens and launches ReadLoop, which
 * accepts connections, reads them until empty, passes each chunk to the observers and sends their
 * answers; Stop wakes and joins it. Observer callbacks run on that thread without a lock, so a
 * slow one delays every connection. A connection that is to end is only marked during a round and
 * closed at its end.
 */
#include "ResourceExplorer/UPNP/eventserver/SocketServer.h"

#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "platform/foundation/ThreadPriority.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

namespace upnp {

SocketServer::SocketServer(uint16_t port) : mPort(port) {}

SocketServer::~SocketServer() {
    Stop();
}

// An observer is listed at most once; adding it again moves it to the end of the calling order.
int SocketServer::AddObserver(SocketServerObserver* observer) {
    RemoveObserver(observer);
    mObservers.push_back(observer);
    return 0;
}

int SocketServer::RemoveObserver(SocketServerObserver* observer) {
    auto it = std::find(mObservers.begin(), mObservers.end(), observer);
    if (it != mObservers.end()) mObservers.erase(it);
    return 0;
}

// Takes one pass over the interfaces. With lo, eth0 and en1 up and the prefix "en", lo is skipped,
// eth0 becomes the fallback and en1 is returned. A null prefix leaves only the fallback.
std::string SocketServer::getLocalIPAddress(const char* prefix) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string preferred, fallback;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface entry may have no address at all, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        unsigned flags = i->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (preferred.empty() && prefix && std::strncmp(i->ifa_name, prefix, std::strlen(prefix)) == 0)
            preferred = text;
        if (fallback.empty()) fallback = text;
    }
    freeifaddrs(list);
    return preferred.empty() ? fallback : preferred;
}

std::string SocketServer::getServerIPAddress() {
    return getLocalIPAddress("en");
}

int SocketServer::Start() {
    // A second Start without a Stop in between changes nothing and reports success.
    if (mThread.joinable()) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The listener is non-blocking so that accept cannot hang the loop when a pending connection
    // disappears after poll reported it.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        UPNP_STAT_ERROR(-1, false, "Start");
        ::close(fd);
        return -1;
    }
    bool bound = false;
    uint16_t port = mPort;
    // Any bind failure moves on to the next port: from 52809 the tries run up to 53308.
    for (int tries = 0; tries < 500; ++tries, ++port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bound = true;
            break;
        }
        // Stops at the top of the range, as the 16-bit port would otherwise wrap to 0.
        if (port == 65535) break;
    }
    if (!bound) {
        ::close(fd);
        return -2;
    }
    // Port 0 lets the system choose, so the real number has to be read back from the socket.
    if (mPort == 0 || port == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        port = ntohs(local.sin_port);
    }
    if (::listen(fd, kBacklog) != 0 || ::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        UPNP_STAT_ERROR(-1, false, "Start");
        ::close(fd);
        return -1;
    }
    mPort = port;
    mListen = fd;
    // Set before the thread exists, because ReadLoop would leave at once if it found the flag
    // false.
    mRunning = true;
    try {
        mThread = std::thread([this] { ReadLoop(); });
    } catch (const std::system_error& e) {
        mRunning = false;
        ::close(mListen);
        mListen = -1;
        return e.code().value();
    }
    return 0;
}

// The order matters: clear the flag, wake poll through the pipe, join, and only then close the
// descriptors the thread was using. Repeated calls are harmless since closed descriptors become
// -1. It must not be called from an observer callback, where the thread would try to join itself.
int SocketServer::Stop() {
    mRunning = false;
    if (mWake[1] >= 0) {
        char b = 1;
        (void)!::write(mWake[1], &b, 1);
    }
    if (mThread.joinable()) mThread.join();
    for (int* fd : {&mListen, &mWake[0], &mWake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    return 0;
}

namespace {
struct Connection {
    // Observers are given this running number instead of the descriptor, because the system reuses
    // descriptors after a close.
    int id;
    int fd;
    sockaddr_in peer;
    std::chrono::steady_clock::time_point lastActive;
    bool drop = false;
};

// Handles partial sends and a full send buffer. It waits at most 19 times 100 ms per call, about
// 1.9 seconds, during which the server thread serves no other connection; after that the remaining
// data is dropped. MSG_NOSIGNAL turns a vanished peer into an error result instead of a
// process-ending signal.
void sendAll(int fd, const std::string& data) {
    size_t off = 0;
    int waits = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++waits < 20) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return; // send errors are not fatal to the server
    }
}
} // namespace

void SocketServer::ReadLoop() {
    platform::runInBackground("ks-upnp-events");
    std::vector<std::unique_ptr<Connection>> conns;
    int nextId = 1;
    char buf[kReadChunk];
    // Tells the observers about the end, so that they can release what they keep under this
    // number.
    auto closeConn = [&](Connection& c) {
        ::close(c.fd);
        for (auto* o : mObservers)
            o->ConnectionClosed(c.id);
    };
    while (mRunning) {
        std::vector<pollfd> fds;
        // The wake pipe is always entry 0. Its byte need not be read, since only Stop writes it
        // and the loop then ends.
        fds.push_back({mWake[0], POLLIN, 0});
        // With a full pool the listener leaves the poll set, so pending connections wait without a busy loop.
        bool listening = static_cast<int>(conns.size()) < kPoolLimit;
        if (listening) fds.push_back({mListen, POLLIN, 0});
        // Index of the first connection in the poll set: 2 with the listener, 1 without.
        size_t first = fds.size();
        for (auto& c : conns)
            fds.push_back({c->fd, POLLIN, 0});
        // The one-second timeout lets the idle check below run even without traffic.
        int n = ::poll(fds.data(), fds.size(), 1000);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!mRunning) break;
        auto now = std::chrono::steady_clock::now();
        if (listening && (fds[1].revents & POLLIN)) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(mListen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // Appended behind the polled connections, so the index mapping below still holds; the
            // new one is first polled in the next round.
            if (fd >= 0) conns.push_back(std::make_unique<Connection>(Connection{nextId++, fd, peer, now}));
        } else if (!listening) {
            static std::atomic<bool> once{false};
            if (!once.exchange(true)) log("New Connection Refused because connection pool is full!");
        }
        for (size_t i = first; i < fds.size(); ++i) {
            Connection& c = *conns[i - first];
            if (fds[i].revents & (POLLERR | POLLNVAL)) {
                c.drop = true;
                continue;
            }
            // A hang-up is read like data, so bytes sent before the peer closed are still
            // delivered; recv then reports the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            // Read until the socket is empty: a request larger than one chunk is appended piece by piece.
            for (;;) {
                ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    c.drop = true;
                    break;
                }
                // Nothing more to read for now; poll reports the connection again if data remains.
                if (got < 0) break;
                c.lastActive = now;
                for (auto* o : mObservers) {
                    // A non-zero result means this observer has no answer yet; the next one still
                    // gets the chunk.
                    if (o->DataReceived(c.id, &c.peer, static_cast<int>(got), buf) != 0) continue;
                    std::string out;
                    bool close = false;
                    if (o->DataToSend(c.id, &out, &close) >= 0 && !out.empty()) sendAll(c.fd, out);
                    if (close) c.drop = true;
                }
                if (c.drop) break;
            }
        }
        // Only received data counts as activity, and closing starts once more than 30 seconds have
        // passed.
        for (auto& c : conns)
            if (now - c->lastActive > std::chrono::seconds(kIdleSeconds)) c->drop = true;
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->drop) {
                closeConn(**it);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Connections still open when the loop ends are closed here, on the same thread, so observers
    // get their notice before Stop returns.
    for (auto& c : conns)
        closeConn(*c);
}

} // namespace upnp
