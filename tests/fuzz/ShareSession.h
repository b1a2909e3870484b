#pragma once
// What the fuzz targets of the sharing servers share: a shared folder built afresh for every input, with a secret
// next to it and one in its internal data folder that no client may ever read, and a client that sends an input to
// a server of this process over a real loopback connection, in pieces, and collects what comes back until the server
// closes. For FTP there is a data peer as well: it takes the server's active-mode connections, and connects to the
// passive-mode ports the server announces; on each link it sends a few bytes, then reads until the server closes.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fuzzsupport {

inline constexpr char kSecret[] = "kestrel-fuzz-secret-6c2f";

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline QCoreApplication* fuzzApp(const char* name) {
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    return new QCoreApplication(argc, argv);
}

class ShareFixture {
public:
    ShareFixture() {
        namespace fs = std::filesystem;
        const char* tmp = std::getenv("TMPDIR");
        m_base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("kestrel-share-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(m_base);
        fs::create_directories(m_base / "outside");
        writeText(m_base / "outside" / "secret.txt", kSecret);
        m_base = fs::canonical(m_base);
        // The library's own files (folder locks among them) are read from here.
        setenv("KESTREL_DOCUMENTS", share().c_str(), 1);
        reset();
    }
    ~ShareFixture() { std::filesystem::remove_all(m_base); }

    std::string share() const { return (m_base / "share").string(); }

    // The shared folder as it was before any input.
    void reset() {
        namespace fs = std::filesystem;
        const fs::path s = m_base / "share";
        std::error_code ec;
        fs::permissions(s, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(s, ec);
        fs::create_directories(s / "sub" / "deeper");
        fs::create_directories(s / ".__InternalData__");
        writeText(s / ".__InternalData__" / "secret.txt", kSecret);
        writeText(s / "a.txt", "hello\n");
        writeText(s / "sp ace é.txt", "spaced\n");
        writeText(s / "sub" / "b.bin", std::string(3000, 'b'));
        fs::create_symlink("../outside", s / "out", ec);
        fs::create_symlink("../outside/secret.txt", s / "secret-link", ec);
        fs::create_symlink("sub", s / "in-link", ec);
    }

    // Nothing outside the share was made, changed or removed.
    bool outsideIntact() const {
        namespace fs = std::filesystem;
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(m_base)) {
            (void)e;
            ++n;
        }
        if (n != 2) return false;
        n = 0;
        for (const auto& e : fs::directory_iterator(m_base / "outside")) {
            (void)e;
            ++n;
        }
        std::ifstream in(m_base / "outside" / "secret.txt", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return n == 1 && text == kSecret;
    }

private:
    std::filesystem::path m_base;
};

// A loopback connection, non-blocking.
inline int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A client's connection to a server of this thread: a connect that fails (the loopback's ports or the server's
// backlog briefly exhausted by the runs before) is tried again while the event loop lets the server tidy up. Only a
// failure that lasts is fatal.
inline int connectSession(uint16_t port) {
    QElapsedTimer clock;
    clock.start();
    int fd = connectLoopback(port);
    int error = errno;
    while (fd < 0 && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = connectLoopback(port);
        error = errno;
    }
    if (fd < 0) {
        std::fprintf(stderr, "loopback connect to port %u failed for 10 s: %s\n", port, std::strerror(error));
        std::abort();
    }
    return fd;
}

struct SessionResult {
    std::string received;
    bool ended = false; // the server closed the connection
};

// Sends `input` to 127.0.0.1:port in pieces whose sizes `seed` picks, letting the event loop of this thread run
// between them, then closes the sending side and reads until the server closes or capMs pass. onReceived sees all
// that came so far after each read.
inline SessionResult runSession(uint16_t port, const std::string& input, uint32_t seed, int capMs,
                                const std::function<void(const std::string&)>& onReceived = {}) {
    SessionResult out;
    const int fd = connectSession(port);
    size_t sent = 0;
    bool shut = false;
    QElapsedTimer clock;
    clock.start();
    char buf[65536];
    while (clock.elapsed() < capMs) {
        if (sent < input.size()) {
            seed = seed * 1103515245u + 12345u;
            const size_t piece = std::min<size_t>(input.size() - sent, 1 + (seed >> 16) % 193);
            const ssize_t n = ::send(fd, input.data() + sent, piece, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                sent = input.size(); // the server is gone
        } else if (!shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        bool closed = false;
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (out.received.size() < (8u << 20)) out.received.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
            break;
        }
        if (onReceived) onReceived(out.received);
        if (closed) {
            out.ended = true;
            break;
        }
        if (shut) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 0);
            if (!(p.revents & POLLIN)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
    }
    ::close(fd);
    // What the server still has to tidy up (a closed connection is deleted later) happens now.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return out;
}

// Whether `text` (what came back so far, from `from` on) holds a complete final reply: a line "ddd text" whose code
// is not a preliminary 1xx. `from` moves past the lines read.
inline bool finalReplySince(const std::string& text, size_t& from) {
    bool final = false;
    for (size_t end = text.find("\r\n", from); end != std::string::npos; end = text.find("\r\n", from)) {
        const std::string line = text.substr(from, end - from);
        from = end + 2;
        if (line.size() >= 4 && line[3] == ' ' && line[0] >= '2' && line[0] <= '5') final = true;
    }
    return final;
}

// A client of a line protocol that waits for each command's final reply before it sends the next, as FTP clients do
// (so that transfers run before the client leaves). Lines are the input's, cut at CR LF; a line that gets no final
// reply within waitMs of quiet is followed by the next all the same. Then the sending side is closed and the rest
// read, as runSession does.
inline SessionResult runCommandSession(uint16_t port, const std::string& input, int waitMs, int capMs,
                                       const std::function<void(const std::string&)>& onReceived = {}) {
    SessionResult out;
    const int fd = connectSession(port);
    QElapsedTimer clock, quiet;
    clock.start();
    quiet.start();
    size_t next = 0, scanned = 0;
    bool waiting = true; // for the greeting first
    bool shut = false;
    char buf[65536];
    while (clock.elapsed() < capMs) {
        if (!waiting && !shut) {
            if (next >= input.size()) {
                ::shutdown(fd, SHUT_WR);
                shut = true;
            } else {
                size_t end = input.find("\r\n", next);
                end = end == std::string::npos ? input.size() : end + 2;
                const std::string line = input.substr(next, end - next);
                next = end;
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) next = input.size();
                waiting = true;
                quiet.restart();
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        bool closed = false;
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                if (out.received.size() < (8u << 20)) out.received.append(buf, static_cast<size_t>(n));
                quiet.restart();
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
            break;
        }
        if (onReceived) onReceived(out.received);
        if (closed) {
            out.ended = true;
            break;
        }
        if (waiting && (finalReplySince(out.received, scanned) || quiet.elapsed() > waitMs)) waiting = false;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 0);
        if (!(p.revents & POLLIN)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    ::close(fd);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return out;
}

// The other end of FTP data links, on a thread of its own.
class DataPeer {
public:
    DataPeer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        m_port = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    uint16_t port() const { return m_port; }

    // Connects to a port the server announced for passive mode.
    void connectTo(uint16_t port) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_toConnect.push_back(port);
    }
    // Everything the server sent on data links since the last call; waits (up to capMs) for the links under way.
    std::string take(int capMs) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < capMs) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_toConnect.empty() && m_busy == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_toConnect.clear();
        return std::exchange(m_received, std::string());
    }

private:
    void serve() {
        for (;;) {
            pollfd p{m_listen, POLLIN, 0};
            ::poll(&p, 1, 2);
            int fd = -1;
            if (p.revents & POLLIN) fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                uint16_t port = 0;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    if (!m_toConnect.empty()) {
                        port = m_toConnect.front();
                        m_toConnect.pop_front();
                        ++m_busy;
                    }
                }
                if (!port) continue;
                fd = connectLoopback(port);
                link(fd);
                std::lock_guard<std::mutex> lock(m_lock);
                --m_busy;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_busy;
            }
            link(fd);
            std::lock_guard<std::mutex> lock(m_lock);
            --m_busy;
        }
    }

    void link(int fd) {
        if (fd < 0) return;
        static const char payload[] = "uploaded bytes\r\n";
        (void)::send(fd, payload, sizeof payload - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        QElapsedTimer clock;
        clock.start();
        char buf[65536];
        while (clock.elapsed() < 3000) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_received.size() < (8u << 20)) m_received.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
        ::close(fd);
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::mutex m_lock;
    std::deque<uint16_t> m_toConnect;
    int m_busy = 0;
    std::string m_received;
};

} // namespace fuzzsupport
