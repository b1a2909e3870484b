/*
 * Accepts connections on a background thread and serves them one at a time, one request each. The
 * constructor opens the port and starts the thread; each request is read, stored under the mutex
 * and passed to the handler, whose text goes back before the connection is closed. The handler
 * runs on that thread, so data it shares with the test needs its own protection. A slow reply
 * holds up the next connection. The destructor stops the thread and waits for it.
 */
#pragma once
// A loopback HTTP server for the control point's tests: records every request as received and answers each with
// what the test's handler returns (the whole response, status line included).
#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace upnptest {

struct HttpRequestSeen {
    std::string method, path, head, body; // head: request line and headers as received
    // Searches a lower-case copy but cuts the value from the original, which works because
    // lowering a letter keeps every offset. The line break in front of the name makes it match
    // whole names: "Length" does not find "Content-Length". The first of several equal headers
    // wins; a missing or blank one gives an empty string.
    std::string header(const std::string& name) const {
        std::string lower = head;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n" + name + ":";
        for (auto& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t p = lower.find(key);
        if (p == std::string::npos) return std::string();
        size_t s = p + key.size(), e = head.find("\r\n", s);
        std::string v = head.substr(s, e - s);
        size_t a = v.find_first_not_of(' ');
        return a == std::string::npos ? std::string() : v.substr(a);
    }
};

class HttpFixture {
public:
    using Handler = std::function<std::string(const HttpRequestSeen&)>;
    // `handler` returns the raw response; a response of "STREAM:<n>" sends a 200 header announcing n bytes and then
    // zeros until the peer stops reading.
    // `host`: the loopback address to listen on.
    explicit HttpFixture(Handler handler, const std::string& host = "127.0.0.1")
        : mHandler(std::move(handler)), mHost(host) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one and getsockname reads it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        ::listen(mFd, 16);
        // Started last, because the thread uses the listening socket at once.
        mThread = std::thread([this] { run(); });
    }
    ~HttpFixture() {
        // The flag goes up before the join so the loop can end, and the socket is closed only
        // after the join: the thread may still be polling it. The join also waits for a connection
        // being served.
        mStop = true;
        ::shutdown(mFd, SHUT_RDWR);
        mThread.join();
        ::close(mFd);
    }
    int port() const { return mPort; }
    std::string url(const std::string& path) const { return "http://" + mHost + ":" + std::to_string(mPort) + path; }
    // Connections accepted so far, whether or not a request came on them.
    int accepted() const { return mAccepted; }
    // Hands out a copy, so a test can look through it while the server goes on recording.
    std::vector<HttpRequestSeen> requests() {
        std::lock_guard<std::mutex> l(mMutex);
        return mRequests;
    }

private:
    void run() {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            // The 100 ms limit brings the loop back to the stop flag even when nobody connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(mFd, nullptr, nullptr);
            if (c < 0) continue;
            ++mAccepted;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        std::string data;
        char buf[4096];
        size_t headEnd;
        // The headers may arrive in pieces. A peer that closes before the blank line is counted as
        // accepted but leaves no request.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<size_t>(n));
        }
        HttpRequestSeen r;
        // Keeps the line break of the last header, which header() needs to find that value's end.
        r.head = data.substr(0, headEnd + 2);
        r.method = r.head.substr(0, r.head.find(' '));
        size_t p1 = r.head.find(' ') + 1;
        // For "GET /a.xml HTTP/1.1", p1 is 4 and the next space is at 10, so six characters are
        // taken.
        r.path = r.head.substr(p1, r.head.find(' ', p1) - p1);
        // Without the header this is 0, and the body is whatever came along with the head.
        size_t want = static_cast<size_t>(std::atol(r.header("Content-Length").c_str()));
        r.body = data.substr(headEnd + 4);
        while (r.body.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.body.append(buf, static_cast<size_t>(n));
        }
        {
            // Stored before the reply is sent, so a client that has its answer finds its request
            // in the list. The lock is released before the handler runs, so the handler may call
            // requests().
            std::lock_guard<std::mutex> l(mMutex);
            mRequests.push_back(r);
        }
        std::string out = mHandler(r);
        if (out.rfind("STREAM:", 0) == 0) {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + out.substr(7) +
                               "\r\n\r\n<?xml version=\"1.0\"?><root>";
            ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            std::string chunk(65536, ' ');
            long long left = std::atoll(out.c_str() + 7);
            // Ends when the peer closes or the fixture is stopped. MSG_NOSIGNAL turns a closed
            // connection into an error result instead of a signal that would end the test process.
            while (left > 0 && !mStop) {
                ssize_t n = ::send(c, chunk.data(), std::min<long long>(left, chunk.size()), MSG_NOSIGNAL);
                if (n <= 0) break;
                left -= n;
            }
            return;
        }
        size_t off = 0;
        // One send may take only part of a long reply, so the rest is sent from where it stopped.
        while (off < out.size()) {
            ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    Handler mHandler;
    std::string mHost;
    std::atomic<int> mAccepted{0};
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<HttpRequestSeen> mRequests;
    std::thread mThread;
};

// extraHeaders goes straight in front of Content-Length, so each header in it must end with its
// own line break.
inline std::string httpReply(int code, const std::string& body, const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Error") + "\r\nContent-Type: text/xml\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace upnptest
