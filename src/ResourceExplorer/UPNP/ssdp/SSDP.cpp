/*
 * Opens the two group sockets, sends the search request and runs the thread that reads datagrams
 * into the parser, which in turn fills the cache. The socket called multicast has a port picked by
 * the kernel, sends the search and gets the unicast answers to it; the one called unicast is bound
 * to 1900 and hears the announcements. Start, Stop and Search take mStartMutex, while the read
 * thread works on its own copies of the descriptors and so needs no lock for them.
 */
#include "ResourceExplorer/UPNP/ssdp/SSDP.h"

#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "platform/foundation/ThreadPriority.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace upnp {

const char kSSDPSearchDatagram[] = "M-SEARCH * HTTP/1.1\r\n"
                                   "HOST: 239.255.255.250:1900\r\n"
                                   "MAN: \"ssdp:discover\"\r\n"
                                   "MX: 5\r\n"
                                   "ST: ssdp:all\r\n"
                                   "USER-AGENT: Linux/2.6.31-1.0 UPnP/1.0 DLNADOC/1.50 INTEL_NMPR/2.0 "
                                   "LGE_DLNA_SDK/1.5.0\r\n"
                                   "\r\n";
// The minus one leaves out the terminating NUL, which is not sent. The header declares the array
// without a bound, so its users cannot take sizeof and need the constant.
static_assert(sizeof kSSDPSearchDatagram - 1 == kSSDPSearchDatagramLength, "the search datagram is 180 bytes");

// Made before main and never read, as the endpoint's OS and product texts never reach the wire.
std::string mOS;
std::string mProcuct;

namespace {
constexpr const char* kGroup = "239.255.255.250";

// Opens one non-blocking group socket bound to `port`; -1 (logged) or the bind's result on failure.
int openGroupSocket(uint16_t port, bool sender, int* fdOut) {
    *fdOut = -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        UPNP_STAT_ERROR(-1, false, "Start");
        return -1;
    }
    // ReadLoop reads a socket until recvfrom fails, so a blocking socket would hang it after the
    // last queued datagram.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        UPNP_STAT_ERROR(-1, false, "Start");
        ::close(fd);
        return -1;
    }
    // Both reuse options are set before the bind, so that other programs on this host which set
    // them too can share port 1900.
    int one = 1;
    int rc = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rc != 0) {
        UPNP_STAT_ERROR(rc, true, "Start");
        ::close(fd);
        return rc;
    }
    rc = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (rc != 0) {
        UPNP_STAT_ERROR(rc, true, "Start");
        ::close(fd);
        return rc;
    }
    if (sender) {
        // With the loop off this host does not hear its own search; a TTL of 2 lets the datagram
        // pass one router at most.
        int loop = 0, ttl = 2;
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
            UPNP_STAT_ERROR(-1, false, "Start");
            ::close(fd);
            return -1;
        }
    }
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr(kGroup);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
        UPNP_STAT_ERROR(-1, false, "Start");
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0, which Start passes for the sending socket, makes the kernel pick a free port.
    addr.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        if (errno == EACCES || errno == EADDRINUSE) log("address in use");
        UPNP_STAT_ERROR(rc, true, "Start");
        ::close(fd);
        return rc;
    }
    *fdOut = fd;
    return 0;
}
} // namespace

SSDP::SSDP(SSDPDB::Clock clock)
    : mDB(std::make_unique<SSDPDB>(std::move(clock))), mParser(std::make_unique<SSDPParser>(mDB.get())) {
    // The expiry sweep runs for the life of the object, not only between Start and Stop.
    mDB->Start();
}

SSDP::~SSDP() {
    // The read thread has to end first because it uses the parser, and the parser goes before the
    // cache it points to.
    Stop();
    mParser.reset();
    mDB->Stop();
}

int SSDP::Start() {
    std::lock_guard<std::mutex> lock(mStartMutex);
    // An open descriptor is the mark of being started. If the read loop ended on a poll error,
    // Start still gives -9 until Stop has closed the sockets.
    if (mMulticastSocket != -1 || mUnicastSocket != -1) return -9;
    int rc = openGroupSocket(0, true, &mMulticastSocket);
    if (rc == 0) rc = openGroupSocket(1900, false, &mUnicastSocket);
    // rc holds the first failure: the steps after it are skipped, and closeAll frees what was
    // opened before it.
    if (rc == 0 && ::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) rc = errno;
    if (rc != 0) {
        closeAll();
        return rc;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(mMulticastSocket, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        mSearchPort = ntohs(local.sin_port);
    // Set before the thread exists, since ReadLoop returns at once when it finds the flag false.
    mRunning = true;
    try {
        mThread = std::thread([this, m = mMulticastSocket, u = mUnicastSocket, w = mWake[0]] { ReadLoop(m, u, w); });
    } catch (const std::system_error& e) {
        mRunning = false;
        closeAll();
        return e.code().value();
    }
    return 0;
}

void SSDP::closeAll() {
    // Writing -1 back makes a second call do nothing and lets Start pass its check again.
    for (int* fd : {&mMulticastSocket, &mUnicastSocket, &mWake[0], &mWake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    mSearchPort = 0;
}

int SSDP::Stop() {
    // The mutex stays held during the join below, so code run on the read thread, cache observers
    // included, must not call Start, Stop or Search.
    std::lock_guard<std::mutex> lock(mStartMutex);
    mRunning = false;
    // The byte ends a poll that could otherwise wait up to 5 seconds. It is never read, as Start
    // makes a new pipe.
    if (mWake[1] >= 0) {
        char b = 1;
        (void)!::write(mWake[1], &b, 1);
    }
    // The read thread ends before the sockets close, so no descriptor is reused under it.
    if (mThread.joinable()) mThread.join();
    closeAll();
    return 0;
}

int SSDP::Search() {
    std::lock_guard<std::mutex> lock(mStartMutex);
    // A search while stopped is only logged, and a failed send is not reported either: the result
    // is 0 in each case.
    if (mMulticastSocket == -1) {
        log("invalid socket");
        return 0;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = inet_addr(kGroup);
    dest.sin_port = htons(1900);
    (void)::sendto(mMulticastSocket, kSSDPSearchDatagram, kSSDPSearchDatagramLength, 0,
                   reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    return 0;
}

int SSDP::SetOS(const char* os) {
    if (os) mOSText = os;
    return 0;
}

int SSDP::SetProduct(const char* product) {
    if (product) mProductText = product;
    return 0;
}

int SSDP::IncommingMessage(const sockaddr* sender, const uint8_t* buf, uint32_t len) {
    // The parser keeps its state between calls and has no lock, so this must not run on two
    // threads at once. Its headers point into `buf`, which has to stay unchanged until Parse
    // returns.
    mParser->ReInit();
    mParser->Parse(sender, buf, len);
    return 0;
}

void SSDP::ReadLoop(int multicastSocket, int unicastSocket, int wakeFd) {
    // A flood of announcements from the network must not take cores from the window.
    platform::runInBackground("ks-ssdp");
    uint8_t buf[kSSDPReceiveBuffer];
    while (mRunning) {
        pollfd fds[3] = {{multicastSocket, POLLIN, 0}, {unicastSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 3, 5000);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!mRunning) break;
        // Only the two sockets are read; the wake pipe, entry 2, just ends the wait so that
        // mRunning is looked at.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) {
                log(i == 0 ? "Error on Multicast socket, continue" : "Error on Unicast socket, continue");
                continue;
            }
            if (!(fds[i].revents & POLLIN)) continue;
            // Drain what is queued; a datagram longer than the buffer is cut to it.
            for (int k = 0; k < 64; ++k) {
                sockaddr_in from{};
                socklen_t fromlen = sizeof from;
                ssize_t got = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
                // The read fails once the queue is empty, which ends the drain. The limit of 64
                // reads gives the other socket its turn, and the stop flag its check, during a
                // flood.
                if (got < 0) break;
                IncommingMessage(reinterpret_cast<sockaddr*>(&from), buf, static_cast<uint32_t>(got));
            }
        }
    }
}

UPNP::UPNP() : mSSDP(new SSDP()) {}

UPNP* UPNP::GetInstance() {
    // Built once, thread-safely, and never destroyed: the endpoint outlives every manager.
    static UPNP* instance = new UPNP();
    return instance;
}

} // namespace upnp
