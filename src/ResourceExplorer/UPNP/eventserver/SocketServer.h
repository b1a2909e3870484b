#pragma once
// A small TCP server: one joinable thread polls the listening socket and a bounded pool of connections, hands every
// received chunk to its observers and sends what they answer. A full pool stops accepting (no busy loop), idle
// connections are closed, and Stop wakes and joins the thread before any socket is closed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace upnp {

class SocketServerObserver {
public:
    virtual ~SocketServerObserver() = default;
    // 0 when an answer is ready (then DataToSend is asked); anything else: nothing to send yet.
    virtual int DataReceived(int connection, const sockaddr_in* peer, int count, const char* buf) = 0;
    // Bytes to send; `close` set when the connection is to be closed after them. Result < 0: nothing.
    virtual int DataToSend(int connection, std::string* out, bool* close) = 0;
    virtual void ConnectionClosed(int connection) {}
};

class SocketServer {
public:
    static constexpr int kBacklog = 20;
    static constexpr int kPoolLimit = 21;
    static constexpr int kReadChunk = 2048;
    static constexpr int kIdleSeconds = 30;

    explicit SocketServer(uint16_t port);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // 0 listening; -1 no socket; -2 no port bound in 500 tries from the given one; else the thread error.
    int Start();
    int Stop();
    // The local IPv4 address to hand out when no better one is known: the first up, running, non-loopback IPv4
    // interface whose name begins with `prefix`, else the first such interface of any name. Empty when none.
    static std::string getLocalIPAddress(const char* prefix = "en");
    std::string getServerIPAddress();
    uint16_t getServerPort() const { return mPort; }
    bool isRunning() const { return mRunning; }
    int AddObserver(SocketServerObserver* observer);
    int RemoveObserver(SocketServerObserver* observer);

private:
    void ReadLoop();

    std::vector<SocketServerObserver*> mObservers; // registered before Start, removed after Stop
    std::atomic<bool> mRunning{false};
    int mListen = -1;
    int mWake[2] = {-1, -1};
    uint16_t mPort;
    std::thread mThread;
};

} // namespace upnp
