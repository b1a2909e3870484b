#pragma once
// A tiny HTTP server on a loopback port for fuzz targets whose reader sits behind a network request: every request
// is answered with what `reply` gives for its method and path (status, extra header lines, body), then the
// connection is closed. One connection at a time on a thread of its own; it lives as long as the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzzsupport {

struct Reply {
    int status = 200;
    std::string headers; // extra header lines, each ending in "\r\n"
    std::string body;
};

class LoopbackHttp {
public:
    using Handler = std::function<Reply(const std::string& method, const std::string& path, const std::string& body)>;

    explicit LoopbackHttp(Handler handler) : m_handler(std::move(handler)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        m_port = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // The handler for the requests from now on (the fuzz input changes with every run).
    void setHandler(Handler handler) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_handler = std::move(handler);
    }

private:
    void serve() {
        for (;;) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }

    void answer(int c) {
        std::string in;
        char buf[8192];
        size_t headEnd = std::string::npos;
        while (headEnd == std::string::npos && in.size() < (1u << 20)) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            headEnd = in.find("\r\n\r\n");
        }
        if (headEnd == std::string::npos) return;
        const std::string head = in.substr(0, headEnd);
        size_t length = 0;
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
                length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        std::string body = in.substr(headEnd + 4);
        while (body.size() < length && body.size() < (16u << 20)) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = head.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
        const std::string method = head.substr(0, sp1);
        const std::string path = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply r;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_handler) r = m_handler(method, path, body);
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                          " Fuzz\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n" +
                          r.headers + "\r\n";
        if (method != "HEAD") out += r.body;
        for (size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    Handler m_handler;
    std::mutex m_lock;
    int m_fd = -1;
    int m_port = 0;
};

// Header lines for a reply from fuzz input, each ending in CR LF: lines cut at LF, empty and overlong ones dropped, and
// no "Location" (a redirect would leave loopback).
inline std::string replyHeaderLines(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.size() > 4096 || strncasecmp(line.c_str(), "location", 8) == 0) continue;
        out += line + "\r\n";
    }
    return out;
}

// The parts of an input cut at each NUL byte (at most `count`; missing parts are empty).
inline std::vector<std::string> splitInput(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> parts(count);
    size_t at = 0;
    for (size_t i = 0; i < count && at <= size; ++i) {
        const void* nul = i + 1 < count ? std::memchr(data + at, 0, size - at) : nullptr;
        const size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
        parts[i].assign(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }
    return parts;
}

} // namespace fuzzsupport
