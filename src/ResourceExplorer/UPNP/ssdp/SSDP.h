#pragma once
// The SSDP endpoint: two UDP sockets on the group 239.255.255.250:1900, a read thread that feeds the parser, and the
// one search request the program sends. One endpoint per process, held by the UPNP singleton.
#include "ResourceExplorer/UPNP/ssdp/SSDPDB.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace upnp {

extern const char kSSDPSearchDatagram[];
constexpr int kSSDPSearchDatagramLength = 180;
constexpr int kSSDPReceiveBuffer = 4096;

class SSDP {
public:
    // `clock` drives the cache's expiry (tests inject one).
    explicit SSDP(SSDPDB::Clock clock = {});
    virtual ~SSDP();
    SSDP(const SSDP&) = delete;
    SSDP& operator=(const SSDP&) = delete;

    // 0 when both sockets are open and the read thread runs; -9 when already started; else the failing call's result.
    int Start();
    int Stop();
    int Search();
    int SetOS(const char* os);
    int SetProduct(const char* product);
    SSDPDB* GetDB() { return mDB.get(); }
    int IncommingMessage(const sockaddr* sender, const uint8_t* buf, uint32_t len);
    // The multicast socket's bound port (0 while stopped); lets tests answer a search by unicast.
    uint16_t SearchPort() const { return mSearchPort.load(); }

private:
    void ReadLoop(int multicastSocket, int unicastSocket, int wakeFd);
    void closeAll();

    std::mutex mStartMutex; // Start/Stop/Search from several callers
    int mMulticastSocket = -1;
    int mUnicastSocket = -1;
    int mWake[2] = {-1, -1};
    std::atomic<bool> mRunning{false};
    std::atomic<uint16_t> mSearchPort{0};
    std::thread mThread;
    std::string mOSText;
    std::string mProductText;
    std::unique_ptr<SSDPDB> mDB;
    std::unique_ptr<SSDPParser> mParser;
};

class UPNP {
public:
    static UPNP* GetInstance();
    SSDP* GetSSDP() { return mSSDP; }

private:
    UPNP();
    SSDP* mSSDP;
};

} // namespace upnp
