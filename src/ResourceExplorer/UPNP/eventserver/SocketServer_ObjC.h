#pragma once
// A bare TCP server whose received bytes go to observers and which never answers (port 42809 or the next free one).
#include "ResourceExplorer/UPNP/eventserver/SocketServer.h"

#include <memory>
#include <string>
#include <vector>

namespace upnp {

class SocketServer_ObjC;

class SocketServer_ObjC_Observer {
public:
    virtual ~SocketServer_ObjC_Observer() = default;
    // Called on the server's thread with each received chunk and the sender's dotted address.
    virtual void DataIn(SocketServer_ObjC* sender, const char* data, int len, const std::string& source) = 0;
};

class SocketServerObserver_wrapper : public SocketServerObserver {
public:
    explicit SocketServerObserver_wrapper(SocketServer_ObjC* owner) : mOwner(owner) {}
    int DataReceived(int connection, const sockaddr_in* peer, int count, const char* buf) override;
    int DataToSend(int, std::string*, bool*) override { return -1; }

private:
    SocketServer_ObjC* mOwner;
};

class SocketServer_ObjC {
public:
    static constexpr uint16_t kDefaultPort = 42809;
    explicit SocketServer_ObjC(uint16_t port = kDefaultPort);
    ~SocketServer_ObjC();
    int start() { return mCppSocketServer->Start(); }
    int stop() { return mCppSocketServer->Stop(); }
    std::string getIPAddress() { return mCppSocketServer->getServerIPAddress(); }
    uint16_t getPort() { return mCppSocketServer->getServerPort(); }
    // Observers are registered before start and removed after stop.
    void addObserver(SocketServer_ObjC_Observer* observer) { mObservers.push_back(observer); }
    void removeObserver(SocketServer_ObjC_Observer* observer);
    int dataIn(const char* data, int length, const std::string& ip, uint16_t port);

private:
    std::vector<SocketServer_ObjC_Observer*> mObservers;
    std::unique_ptr<SocketServer> mCppSocketServer;
    std::unique_ptr<SocketServerObserver_wrapper> mCppSocketServerObserverWrapper;
};

} // namespace upnp
