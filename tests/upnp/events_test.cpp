// Event subscriptions and the event server on loopback: SUBSCRIBE/renew/UNSUBSCRIBE against a fixture device,
// NOTIFY requests in pieces, large, forged or oversized, and the subscription clock.
#include "ResourceExplorer/UPNP/UPnPEvents.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/eventserver/SocketServer_ObjC.h"
#include "upnp/minidlna_fixture.h"
#include "upnp/upnp_http_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <thread>

using namespace upnp;
using upnptest::HttpFixture;

namespace {

struct Device {
    std::string timeout = "Second-120";
    std::string sid = "uuid:sub-1";
    HttpFixture http{[this](const upnptest::HttpRequestSeen& r) {
        if (r.method == "SUBSCRIBE" || r.method == "UNSUBSCRIBE")
            return std::string("HTTP/1.1 200 OK\r\nsid: ") + sid + "\r\nTIMEOUT: " + timeout +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return upnptest::httpReply(404, "");
    }};
};

struct Observer : UPnPEvents_Observer, std::enable_shared_from_this<Observer> {
    UPnPEvents* events = nullptr;
    std::string url;
    std::string sid;
    bool renew = true;
    std::mutex sidLock; // the SID and the renewals, where the timer's thread renews
    std::mutex m;
    std::vector<StringMap> got;
    int renewals = 0;
    void UPnPEvent(const StringMap& e) override {
        std::lock_guard<std::mutex> l(m);
        got.push_back(e);
    }
    std::string GetUPnPEventURL() override { return url; }
    void SubscriptionTimerExpiresIn(int, int, double) override {
        std::lock_guard<std::mutex> l(sidLock);
        ++renewals;
        if (renew) sid = events->Renew(sid, shared_from_this());
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return got.size();
    }
};

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server answers within `ms` (empty when nothing).
std::string readAnswer(int fd, int ms) {
    std::string out;
    char buf[512];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.find("\r\n\r\n") != std::string::npos) break;
    }
    return out;
}

// The queues of a loopback TCP socket as the kernel shows them in /proc/net/tcp: the one with local port `local`
// and remote port `remote`, or the listening one when `remote` is 0. Of a listening socket, rx counts the
// connections waiting to be accepted; of a connection, tx the bytes sent and not yet taken in by the other end, rx
// the bytes received and not yet read.
struct TcpQueues {
    long tx = -1, rx = -1;
};
TcpQueues tcpQueues(int local, int remote = 0) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, here, there, state, queues;
        row >> slot >> here >> there >> state >> queues;
        const int localPort = std::stoi(here.substr(here.find(':') + 1), nullptr, 16);
        const int remotePort = std::stoi(there.substr(there.find(':') + 1), nullptr, 16);
        if (localPort != local || remotePort != remote || (remote == 0) != (state == "0A")) continue;
        const size_t colon = queues.find(':');
        return {std::stol(queues.substr(0, colon), nullptr, 16), std::stol(queues.substr(colon + 1), nullptr, 16)};
    }
    return {};
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool waitUntil(const std::function<bool()>& pred) {
    return upnptest::waitFor(pred, 120);
}

// Waits until the server has read what was sent on `fd` (the bytes reached its end and left its queue).
bool serverHasRead(int fd, int serverPort) {
    const int client = localPort(fd);
    return waitUntil([&] { return tcpQueues(client, serverPort).tx == 0 && tcpQueues(serverPort, client).rx == 0; });
}

// True when nothing has come back on `fd` and it is still open.
bool nothingAnswered(int fd) {
    char none;
    return ::recv(fd, &none, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string notify(const std::string& sidHeader, const std::string& body) {
    return "NOTIFY /Event HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml\r\nNT: upnp:event\r\nNTS: "
           "upnp:propchange\r\n" +
           sidHeader + "\r\nSEQ: 0\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string propertyset(const std::string& inner) {
    return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>" + inner +
           "</e:property></e:propertyset>";
}

struct Rig {
    double now = 100000;
    Device device;
    UPnPEvents events{0, [this] { return now; }};
    std::shared_ptr<Observer> observer = std::make_shared<Observer>();
    int port = events.server()->getPort();
    Rig() {
        observer->events = &events;
        observer->url = device.http.url("/evt/cd");
    }
};

TEST(UPnPEvents, SubscribeRenewAndUnsubscribe) {
    Rig rig;
    ASSERT_TRUE(rig.events.server()->isRunning());
    rig.observer->sid = rig.events.Subscribe(rig.observer);
    ASSERT_EQ(rig.observer->sid, "uuid:sub-1") << "the SID header is found whatever its case";
    auto req = rig.device.http.requests().at(0);
    EXPECT_EQ(req.method, "SUBSCRIBE");
    EXPECT_EQ(req.path, "/evt/cd");
    // The callback names the local address of the route to the device.
    EXPECT_EQ(req.header("CALLBACK"), "<http://127.0.0.1:" + std::to_string(rig.port) + "/Event>");
    EXPECT_EQ(req.header("NT"), "upnp:event");
    EXPECT_EQ(req.header("TIMEOUT"), "Second-1800");
    EXPECT_EQ(req.header("USER-AGENT"), kUPnPUserAgent);

    // Renewal at half of the granted 120 s, with the SID and without a new callback.
    rig.now += 59;
    rig.events.ManageSubscriptionTimeouts();
    EXPECT_EQ(rig.observer->renewals, 0);
    rig.now += 2;
    rig.events.ManageSubscriptionTimeouts();
    EXPECT_EQ(rig.observer->renewals, 1);
    auto renew = rig.device.http.requests().back();
    EXPECT_EQ(renew.method, "SUBSCRIBE");
    EXPECT_EQ(renew.header("SID"), "uuid:sub-1");
    EXPECT_EQ(renew.header("CALLBACK"), "");
    EXPECT_EQ(renew.header("NT"), "");
    rig.now += 100; // 100 s after the renewal: still alive
    rig.events.ManageSubscriptionTimeouts();
    EXPECT_TRUE(rig.events.hasSubscription("uuid:sub-1"));

    rig.events.UnSubscribe("uuid:sub-1");
    EXPECT_FALSE(rig.events.hasSubscription("uuid:sub-1"));
    rig.events.flushUnsubscribes();
    auto bye = rig.device.http.requests().back();
    EXPECT_EQ(bye.method, "UNSUBSCRIBE");
    EXPECT_EQ(bye.header("SID"), "uuid:sub-1");
}

TEST(UPnPEvents, GrantedTimeouts) {
    struct Case {
        const char* timeout;
        double aliveAt; // still subscribed this long after subscribing, without renewal
        double goneAt;  // dropped by then (0: never)
    } cases[] = {
        {"Second-120", 119, 121},
        {"second-1800", 1799, 1801},
        {"Second-infinite", 1e7, 0},
        {"1800", 0, 1}, // no "Second-": nothing granted in a readable form
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.device.timeout = c.timeout;
        rig.observer->renew = false;
        ASSERT_FALSE(rig.events.Subscribe(rig.observer).empty());
        double start = rig.now;
        rig.now = start + c.aliveAt;
        rig.events.ManageSubscriptionTimeouts();
        if (c.aliveAt > 0) {
            EXPECT_TRUE(rig.events.hasSubscription("uuid:sub-1")) << c.timeout;
        }
        if (c.goneAt > 0) {
            rig.now = start + c.goneAt;
            rig.events.ManageSubscriptionTimeouts();
            EXPECT_FALSE(rig.events.hasSubscription("uuid:sub-1")) << c.timeout;
        }
    }
    // A subscriber that went away leaves its subscription behind at the next tick.
    Rig rig;
    ASSERT_FALSE(rig.events.Subscribe(rig.observer).empty());
    rig.observer.reset();
    rig.events.ManageSubscriptionTimeouts();
    EXPECT_FALSE(rig.events.hasSubscription("uuid:sub-1"));
}

TEST(UPnPEvents, RenewalAtHalfTheGrantButNotSoonerThanTheFloor) {
    const double floor = UPnPEvents::kMinRenewalGapSeconds;
    struct Case {
        const char* timeout;
        double due; // seconds after the grant
    } cases[] = {{"Second-1", floor}, {"Second-3", 1.5}, {"Second-60", 30}, {"Second-1800", 900}};
    for (const auto& c : cases) {
        Rig rig;
        rig.device.timeout = c.timeout;
        ASSERT_FALSE((rig.observer->sid = rig.events.Subscribe(rig.observer)).empty());
        const double start = rig.now;
        rig.now = start + c.due - 0.05;
        rig.events.ManageSubscriptionTimeouts();
        EXPECT_EQ(rig.observer->renewals, 0) << c.timeout;
        rig.now = start + c.due;
        rig.events.ManageSubscriptionTimeouts();
        EXPECT_EQ(rig.observer->renewals, 1) << c.timeout;
        // The renewed grant starts its own time: the tick its storing brings asks nothing more.
        rig.events.ManageSubscriptionTimeouts();
        EXPECT_EQ(rig.observer->renewals, 1) << c.timeout;
        EXPECT_TRUE(rig.events.hasSubscription("uuid:sub-1")) << c.timeout;
    }
}

TEST(EventServer, NotifyInPiecesLargeForgedAndOversized) {

    std::string logs;
    std::mutex logMutex;
    setLogSink([&](const std::string& l) {
        std::lock_guard<std::mutex> g(logMutex);
        logs += l;
    });
    Rig rig;
    rig.observer->sid = rig.events.Subscribe(rig.observer);
    ASSERT_FALSE(rig.observer->sid.empty());

    // Body in a second segment: no answer until it is complete, one event after.
    std::string msg = notify("SID: uuid:sub-1", propertyset("<SystemUpdateID>7</SystemUpdateID>"));
    int fd = connectTo(rig.port);
    size_t cut = msg.find("\r\n\r\n") + 10;
    ASSERT_EQ(::send(fd, msg.data(), cut, 0), static_cast<ssize_t>(cut));
    // The server takes the piece in and waits for the rest: the first answer is the whole request's.
    ASSERT_TRUE(serverHasRead(fd, rig.port));
    EXPECT_TRUE(nothingAnswered(fd));
    ::send(fd, msg.data() + cut, msg.size() - cut, 0);
    EXPECT_EQ(readAnswer(fd, 60000).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(rig.observer->count(), 1u);
    EXPECT_EQ(rig.observer->got[0].at("SystemUpdateID"), "7");

    // A LastChange of 8 KB in one write, header name in lower case, NUL bytes after the body.
    std::string meta(8000, 'm');
    std::string lastChange = "&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;&lt;InstanceID "
                             "val=&quot;0&quot;&gt;&lt;TransportState val=&quot;STOPPED&quot;/&gt;&lt;"
                             "AVTransportURIMetaData val=&quot;" +
                             meta + "&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;";
    std::string big =
        notify("sid: uuid:sub-1", propertyset("<LastChange>" + lastChange + "</LastChange>") + std::string(10, '\0'));
    ::send(fd, big.data(), big.size(), 0);
    EXPECT_EQ(readAnswer(fd, 60000).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(rig.observer->count(), 2u);
    EXPECT_EQ(rig.observer->got[1].at("TransportState"), "STOPPED");
    EXPECT_EQ(rig.observer->got[1].at("InstanceID"), "0");
    EXPECT_EQ(rig.observer->got[1].at("AVTransportURIMetaData"), meta);

    // A forged SID is refused and reaches nobody; a GET is answered.
    std::string forged = notify("SID: uuid:forged", propertyset("<SystemUpdateID>9</SystemUpdateID>"));
    ::send(fd, forged.data(), forged.size(), 0);
    EXPECT_EQ(readAnswer(fd, 60000).rfind("HTTP/1.1 412 ", 0), 0u);
    std::string get = "GET /Event HTTP/1.1\r\nHOST: x\r\n\r\n";
    ::send(fd, get.data(), get.size(), 0);
    EXPECT_EQ(readAnswer(fd, 60000).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(rig.observer->count(), 2u);
    ::close(fd);

    // More than the request limit: answered 413 and closed, never buffered without bound.
    fd = connectTo(rig.port);
    std::string head = "NOTIFY /Event HTTP/1.1\r\nSID: uuid:sub-1\r\nCONTENT-LENGTH: 5000000\r\n\r\n";
    ::send(fd, head.data(), head.size(), 0);
    EXPECT_EQ(readAnswer(fd, 60000).rfind("HTTP/1.1 413 ", 0), 0u);
    ::close(fd);
    fd = connectTo(rig.port);
    std::string negative = "NOTIFY /Event HTTP/1.1\r\nSID: uuid:sub-1\r\nCONTENT-LENGTH: -5\r\n\r\n";
    ::send(fd, negative.data(), negative.size(), 0);
    EXPECT_EQ(readAnswer(fd, 60000).rfind("HTTP/1.1 400 ", 0), 0u);
    ::close(fd);
    EXPECT_EQ(rig.observer->count(), 2u);
    setLogSink(nullptr);
    EXPECT_NE(logs.find("Refused event for unknown SID uuid:forged"), std::string::npos);
}

TEST(EventServer, AnEventSentBeforeTheSubscribeAnswerIsKept) {
    // Devices often send the first NOTIFY before their SUBSCRIBE answer has reached us.
    std::atomic<int> callbackPort{0};
    std::mutex earlyLock;
    std::string early;
    HttpFixture device([&](const upnptest::HttpRequestSeen& r) {
        int fd = connectTo(callbackPort);
        std::string msg = notify("SID: uuid:early", propertyset("<SystemUpdateID>3</SystemUpdateID>"));
        ::send(fd, msg.data(), msg.size(), 0);
        const std::string answer = readAnswer(fd, 60000);
        std::lock_guard<std::mutex> l(earlyLock);
        early = answer;
        ::close(fd);
        return std::string("HTTP/1.1 200 OK\r\nSID: uuid:early\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\n\r\n");
    });
    UPnPEvents events(0);
    callbackPort = events.server()->getPort();
    auto observer = std::make_shared<Observer>();
    observer->url = device.url("/evt");
    EXPECT_EQ(events.Subscribe(observer), "uuid:early");
    std::lock_guard<std::mutex> l(earlyLock);
    EXPECT_EQ(early.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(observer->count(), 1u);
    EXPECT_EQ(observer->got[0].at("SystemUpdateID"), "3");
}

TEST(EventServer, AFullPoolWaitsForAFreeSlot) {
    Rig rig;
    rig.observer->sid = rig.events.Subscribe(rig.observer);
    std::vector<int> idle;
    for (int i = 0; i < 21; ++i)
        idle.push_back(connectTo(rig.port));
    // The server has taken all 21 (none waits in the listening socket's queue).
    ASSERT_TRUE(waitUntil([&] { return tcpQueues(rig.port).rx == 0; })) << tcpQueues(rig.port).rx;
    int fd = connectTo(rig.port);
    ASSERT_GE(fd, 0);
    std::string msg = notify("SID: uuid:sub-1", propertyset("<A>1</A>"));
    ::send(fd, msg.data(), msg.size(), 0);
    // A few bytes on a held connection: once the server has read them, it has gone round its loop since the new
    // connection came, and it left that one waiting in the queue.
    const std::string start = "NOTIFY /Event HTTP/1.1\r\n";
    ASSERT_EQ(::send(idle.front(), start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    ASSERT_TRUE(serverHasRead(idle.front(), rig.port)) << "the server never read from a connection it holds";
    EXPECT_EQ(tcpQueues(rig.port).rx, 1) << "no slot while 21 connections are open";
    EXPECT_TRUE(nothingAnswered(fd));
    ::close(idle.back());
    idle.pop_back();
    EXPECT_EQ(readAnswer(fd, 60000).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(rig.observer->count(), 1u);
    for (int i : idle)
        ::close(i);
    ::close(fd);
}

TEST(EventServer, BareSocketServerHandsBytesOnAndNeverAnswers) {
    struct Sink : SocketServer_ObjC_Observer {
        std::mutex m;
        std::string bytes, source;
        void DataIn(SocketServer_ObjC*, const char* data, int len, const std::string& from) override {
            std::lock_guard<std::mutex> l(m);
            bytes.append(data, static_cast<size_t>(len));
            source = from;
        }
    } sink;
    SocketServer_ObjC server(0);
    server.addObserver(&sink);
    ASSERT_EQ(server.start(), 0);
    int fd = connectTo(server.getPort());
    std::string big(5000, 'x');
    ::send(fd, big.data(), big.size(), 0);
    // It has taken it all in, then a second batch, and answered neither (an answer goes out before the next read).
    auto received = [&] {
        std::lock_guard<std::mutex> l(sink.m);
        return sink.bytes.size();
    };
    ASSERT_TRUE(waitUntil([&] { return received() == big.size(); }));
    ::send(fd, "y", 1, 0);
    ASSERT_TRUE(waitUntil([&] { return received() == big.size() + 1; }));
    EXPECT_TRUE(nothingAnswered(fd));
    big += "y";
    ::close(fd);
    server.stop();
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.bytes, big);
    EXPECT_EQ(sink.source, "127.0.0.1");
}

} // namespace

TEST(UPnPEvents, AShortGrantIsRenewedOnTheRealClock) {
    // The timer may sleep a minute when idle; a grant of a few seconds must still be renewed before it runs out.
    Device device;
    device.timeout = "Second-4";
    UPnPEvents events(0);
    events.start();
    auto observer = std::make_shared<Observer>();
    observer->events = &events;
    observer->url = device.http.url("/evt/cd");
    const std::string sid = events.Subscribe(observer);
    {
        // The timer's thread may renew from here on.
        std::lock_guard<std::mutex> l(observer->sidLock);
        observer->sid = sid;
    }
    ASSERT_EQ(sid, "uuid:sub-1");
    auto renewals = [&] {
        int n = 0;
        for (const auto& r : device.http.requests())
            if (r.method == "SUBSCRIBE" && r.header("SID") == "uuid:sub-1") ++n;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (renewals() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(renewals(), 2) << "renewal SUBSCRIBEs seen at the device";
    EXPECT_TRUE(events.hasSubscription("uuid:sub-1"));
    events.stop();
}
