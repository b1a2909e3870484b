// The SSDP endpoint on a private link: the search on the wire, multicast loop off, start/stop rules, a busy port,
// and a burst of announcements read concurrently through the bridge and the device database.
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/ssdp/SSDP.h"
#include "upnp/upnp_netns.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <thread>

using namespace upnp;

namespace {

upnptest::Netns* gNet = nullptr;

struct Captured {
    std::string bytes;
    int ttl = -1;
};

// A group member on port 1900 in the given namespace ("" = this thread's): the first M-SEARCH that arrives, read
// until one does or, with a `marker`, until a datagram holding the marker does (up to a minute).
Captured listen1900(const std::string& ns, std::atomic<bool>* ready, const std::string& marker = "") {
    Captured c;
    if (!ns.empty()) {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return c;
        ::close(fd);
    }
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(s, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    *ready = true;
    pollfd p{s, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0) {
        char buf[8192], ctl[256];
        iovec iov{buf, sizeof buf};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = ctl;
        h.msg_controllen = sizeof ctl;
        ssize_t n = ::recvmsg(s, &h, 0);
        if (n <= 0) break;
        std::string got(buf, static_cast<size_t>(n));
        if (!marker.empty() && got.find(marker) != std::string::npos) break;
        if (got.rfind("M-SEARCH", 0) != 0 || !c.bytes.empty()) continue; // announcements of others are not ours
        c.bytes = got;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm))
            if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TTL) c.ttl = *reinterpret_cast<int*>(CMSG_DATA(cm));
        if (marker.empty()) break;
    }
    ::close(s);
    return c;
}

struct Logs {
    std::mutex m;
    std::string text;
    Logs() {
        setLogSink([this](const std::string& l) {
            std::lock_guard<std::mutex> g(m);
            text += l;
        });
    }
    ~Logs() { setLogSink(nullptr); }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        return text.find(s) != std::string::npos;
    }
};

class SSDPEndpoint : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gNet = new upnptest::Netns(); }
    static void TearDownTestSuite() {
        UPnPManager::ReleaseInstance();
        delete gNet;
    }
    void SetUp() override {
        if (!gNet->error().empty()) GTEST_SKIP() << gNet->error();
    }
};

TEST_F(SSDPEndpoint, SearchGoesOutOnceAsTheFixedDatagram) {
    Logs logs;
    SSDP ssdp;
    ssdp.SetOS("Other/1.0");
    ssdp.SetProduct("Product/2.0");
    EXPECT_EQ(ssdp.Search(), 0);
    EXPECT_TRUE(logs.has("invalid socket"));
    ASSERT_EQ(ssdp.Start(), 0);
    EXPECT_EQ(ssdp.Start(), -9);
    std::atomic<bool> remoteReady{false}, localReady{false};
    Captured remote, local;
    const std::string marker = "kestrel-test-after-the-search";
    std::thread r([&] { remote = listen1900(gNet->srv, &remoteReady); });
    std::thread l([&] { local = listen1900("", &localReady, marker); });
    // Each listener has joined the group when it says it is ready.
    while (!remoteReady || !localReady)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ssdp.Search(), 0);
    r.join();
    // Once the search has crossed the link, a datagram of another socket here, with multicast loop on, comes back
    // to the local listener: our own search, had it been looped back, came before it.
    {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_TRUE(upnptest::Netns::sendToGroup(s, "NOTIFY * HTTP/1.1\r\nX-MARK: " + marker + "\r\n\r\n"));
        ::close(s);
    }
    l.join();
    EXPECT_EQ(remote.bytes, std::string(kSSDPSearchDatagram, kSSDPSearchDatagramLength));
    EXPECT_EQ(remote.bytes.size(), 180u);
    EXPECT_EQ(remote.ttl, 2);
    EXPECT_EQ(local.bytes, "") << "our own search is not delivered back to this namespace";
    EXPECT_EQ(ssdp.Stop(), 0);
    EXPECT_EQ(ssdp.Start(), 0) << "a stopped endpoint starts again with fresh sockets";
    EXPECT_NE(ssdp.SearchPort(), 0);
    ssdp.Stop();
}

TEST_F(SSDPEndpoint, ABusyPortIsReported) {
    Logs logs;
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0); // no reuse options: nobody may share the port
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SSDP ssdp;
    EXPECT_EQ(ssdp.Start(), -1);
    EXPECT_TRUE(logs.has("address in use"));
    EXPECT_TRUE(logs.has("stat error, ret=-1, excepted=0, errno=98"));
    EXPECT_EQ(ssdp.SearchPort(), 0);
    ::close(holder);
    EXPECT_EQ(ssdp.Start(), 0);
    ssdp.Stop();
}

struct CountingObserver : UPnPDBObserver {
    std::atomic<int> calls{0};
    void UPnPDBWillUpdate(UPnPDB*) override { ++calls; }
    void UPnPDBUpdated(UPnPDB*) override { ++calls; }
};

TEST_F(SSDPEndpoint, AnnouncementBurstWithReadersAndUnreachableDescriptions) {
    UPnPManager* m = UPnPManager::GetInstance();
    CountingObserver observer;
    m->DB()->addObserver(&observer);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done) {
            m->SSDP()->lock();
            auto snap = m->SSDP()->SSDPObjCDevices();
            m->SSDP()->unlock();
            m->DB()->lock();
            for (auto& d : m->DB()->rootDevices())
                (void)d->usn.size();
            m->DB()->unlock();
            m->DB()->getSSDPServicesForUUID("uuid:stress-1");
            reads += static_cast<long>(snap->size()) + 1;
        }
    });
    std::thread announcer([&] {
        const int s = gNet->udpSocketInServer();
        for (int i = 0; i < 2000; ++i) {
            std::string uuid = "uuid:stress-" + std::to_string(i % 40);
            std::string msg;
            if (i % 5 == 4)
                msg = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: x\r\nNTS: ssdp:byebye\r\nUSN: " + uuid +
                      "::upnp:rootdevice\r\n\r\n";
            else
                msg = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=60\r\n"
                      "LOCATION: http://10.77.0.2:1/desc.xml\r\nSERVER: s\r\nNT: x\r\nNTS: ssdp:alive\r\nUSN: " +
                      uuid +
                      (i % 2 ? "::urn:schemas-upnp-org:device:MediaServer:1"
                             : "::urn:schemas-upnp-org:service:ContentDirectory:1") +
                      "\r\n\r\n";
            upnptest::Netns::sendToGroup(s, msg);
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (s >= 0) ::close(s);
    });
    announcer.join();
    // Readers keep reading until the announcements are in and every description fetch they queued has been tried:
    // a service's announcement sent after the burst (again while it does not show: the burst may have filled the
    // socket's buffer) is in the cache once everything before it has been read.
    const std::string last = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=60\r\n"
                             "LOCATION: http://10.77.0.2:1/desc.xml\r\nSERVER: s\r\nNT: x\r\nNTS: ssdp:alive\r\n"
                             "USN: uuid:stress-end::urn:schemas-upnp-org:service:ContentDirectory:1\r\n\r\n";
    auto lastSent = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto settled = [m] {
        m->SSDP()->lock();
        bool in = false;
        for (auto& e : *m->SSDP()->SSDPObjCDevices())
            in = in || e.uuid == "uuid:stress-end";
        m->SSDP()->unlock();
        return in && m->DB()->descriptionQueueSize() == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() - lastSent >= std::chrono::seconds(1)) {
            gNet->sendToGroupFromServer(last);
            lastSent = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    reader.join();
    ASSERT_TRUE(settled()) << "the burst's last announcement never came in";
    EXPECT_GT(reads.load(), 0);
    // Announced devices whose description cannot be fetched never enter the database, and nobody is told.
    EXPECT_GT(m->SSDP()->SSDPObjCDevices()->size(), 0u);
    EXPECT_TRUE(m->DB()->rootDevices().empty());
    EXPECT_EQ(observer.calls.load(), 0);
    m->DB()->removeObserver(&observer);
    // A released manager leaves nothing running; the next one starts empty around the same endpoint.
    UPnPManager::ReleaseInstance();
    m = UPnPManager::GetInstance();
    EXPECT_TRUE(m->DB()->rootDevices().empty());
    EXPECT_TRUE(m->SSDP()->SSDPObjCDevices()->empty()) << "no snapshot until the cache next changes";
}

} // namespace
