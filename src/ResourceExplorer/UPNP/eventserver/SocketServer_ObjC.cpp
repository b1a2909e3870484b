/*
 * Forwards raw socket data to observers, one way only. SocketServer calls the wrapper on its own
 * thread, which turns the peer address into text and passes the chunk to dataIn.
 */
#include "ResourceExplorer/UPNP/eventserver/SocketServer_ObjC.h"

#include <algorithm>
#include <arpa/inet.h>

namespace upnp {

int SocketServerObserver_wrapper::DataReceived(int, const sockaddr_in* peer, int count, const char* buf) {
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
    return mOwner->dataIn(buf, count, ip, ntohs(peer->sin_port));
}

SocketServer_ObjC::SocketServer_ObjC(uint16_t port)
    : mCppSocketServer(std::make_unique<SocketServer>(port)),
      mCppSocketServerObserverWrapper(std::make_unique<SocketServerObserver_wrapper>(this)) {
    mCppSocketServer->AddObserver(mCppSocketServerObserverWrapper.get());
}

// Stop joins the socket thread before the wrapper is unregistered, so no callback can reach a
// half-destroyed object.
SocketServer_ObjC::~SocketServer_ObjC() {
    mCppSocketServer->Stop();
    mCppSocketServer->RemoveObserver(mCppSocketServerObserverWrapper.get());
}

void SocketServer_ObjC::removeObserver(SocketServer_ObjC_Observer* observer) {
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
}

// The non-zero result makes the server loop skip DataToSend for this chunk.
int SocketServer_ObjC::dataIn(const char* data, int length, const std::string& ip, uint16_t) {
    for (auto* o : mObservers)
        o->DataIn(this, data, length, ip);
    return -1; // nothing is ever answered
}

} // namespace upnp
