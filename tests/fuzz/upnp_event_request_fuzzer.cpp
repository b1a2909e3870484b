// The UPnP event server's request reader, which listens on the local network: bytes of one connection, cut into
// pieces where the input says, assembled into requests (any number, pipelined) and handed to the event subscriber,
// which reads a NOTIFY's body (and its LastChange document) for the subscription its SID names. One subscription
// exists, with the SID "uuid:fuzz-1", made once against a device of this program on loopback.
#include "LoopbackHttp.h"
#include "ResourceExplorer/UPNP/UPnPEvents.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

namespace {

class Subscriber : public upnp::UPnPEvents_Observer {
public:
    explicit Subscriber(std::string url) : m_url(std::move(url)) {}
    void UPnPEvent(const upnp::StringMap& events) override { changed += events.size(); }
    std::string GetUPnPEventURL() override { return m_url; }
    void SubscriptionTimerExpiresIn(int, int, double) override {}
    size_t changed = 0;

private:
    std::string m_url;
};

struct World {
    fuzzsupport::LoopbackHttp device{[](const std::string&, const std::string&, const std::string&) {
        return fuzzsupport::Reply{200, "SID: uuid:fuzz-1\r\nTIMEOUT: Second-1800\r\n", ""};
    }};
    upnp::UPnPEvents events{0};
    std::shared_ptr<Subscriber> subscriber = std::make_shared<Subscriber>(device.base() + "/event");
    upnp::BasicHTTPServer_ObjC front{0}; // never started: the reader below is fed directly
    upnp::BasicHTTPObserver_wrapper reader{&front, 0};
    int connection = 0;

    World() {
        front.addObserver(&events);
        if (events.Subscribe(subscriber) != "uuid:fuzz-1") std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = [] {
        upnp::setLogSink([](const std::string&) {});
        return new World;
    }();
    if (size < 1) return 0;
    uint32_t seed = data[0] * 2654435761u + 3;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t total = size - 1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4242);
    inet_pton(AF_INET, "192.168.1.20", &peer.sin_addr);
    const int connection = ++world->connection;
    upnp::BasicHTTPServer* server = world->reader.server();
    for (size_t at = 0; at < total;) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(total - at, 1 + (seed >> 16) % 600);
        server->DataReceived(connection, &peer, static_cast<int>(n), bytes + at);
        std::string answer;
        bool close = false;
        if (server->DataToSend(connection, &answer, &close) == 0 && !answer.empty() &&
            answer.compare(0, 9, "HTTP/1.1 ") != 0)
            __builtin_trap(); // whatever it answers is a status line
        at += n;
        if (close) break;
    }
    server->ConnectionClosed(connection);
    return 0;
}
