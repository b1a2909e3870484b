// The device database following the SSDP cache, on loopback: announcements queue one device per device USN, the
// description loads from a fixture, and devices leave in one change when their entries expire.
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/ssdp/SSDP.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"
#include "upnp/upnp_http_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace upnp;

namespace {

struct Counting : UPnPDBObserver {
    std::atomic<int> will{0}, updated{0};
    void UPnPDBWillUpdate(UPnPDB*) override { ++will; }
    void UPnPDBUpdated(UPnPDB*) override { ++updated; }
};

bool waitFor(const std::function<bool()>& pred, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && !pred())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
}

TEST(UPnPDB, FollowsTheCache) {
    upnptest::HttpFixture server([](const upnptest::HttpRequestSeen&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // keeps the device queued for a while
        return upnptest::httpReply(200,
                                   "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                                   "<friendlyName>Loop</friendlyName><UDN>uuid:loop</UDN></device></root>");
    });
    double now = 1000;
    SSDP ssdp([&now] { return now; });
    UPnPManager manager(0, &ssdp); // not started: nothing goes on the network
    Counting observer;
    manager.DB()->addObserver(&observer);
    SSDPDB* cache = manager.SSDP()->cache();
    SSDPParser parser(cache);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto announce = [&](const std::string& usn) {
        std::string d = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=60\r\nLOCATION: " +
                        server.url("/desc.xml") + "\r\nSERVER: s\r\nNT: x\r\nNTS: ssdp:alive\r\nUSN: " + usn +
                        "\r\n\r\n";
        parser.ReInit();
        parser.Parse(reinterpret_cast<sockaddr*>(&from), reinterpret_cast<const uint8_t*>(d.data()),
                     static_cast<uint32_t>(d.size()));
    };
    // Root, device and two services of one device, announced twice before its description loads: one device.
    for (int round = 0; round < 2; ++round) {
        announce("uuid:loop::upnp:rootdevice");
        announce("uuid:loop::urn:schemas-upnp-org:device:MediaServer:1");
        announce("uuid:loop::urn:schemas-upnp-org:service:ContentDirectory:1");
        announce("uuid:loop::urn:schemas-upnp-org:service:ConnectionManager:1");
    }
    EXPECT_LE(manager.DB()->descriptionQueueSize(), 1u);
    ASSERT_TRUE(waitFor([&] { return manager.DB()->rootDevices().size() == 1; }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto devices = manager.DB()->rootDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->friendlyName.value_or(""), "Loop");
    EXPECT_TRUE(std::dynamic_pointer_cast<MediaServer1Device>(devices[0]));
    EXPECT_EQ(observer.will.load(), 1);
    EXPECT_EQ(observer.updated.load(), 1);
    EXPECT_EQ(server.requests().size(), 1u) << "described once";
    EXPECT_EQ(manager.DB()->getSSDPServicesForUUID("uuid:loop").size(), 2u);
    EXPECT_EQ(devices[0]->getServices().size(), 2u);

    // Past their max-age the sweep empties the cache and the device leaves in one change.
    now += 61;
    cache->PurgeExpired();
    EXPECT_TRUE(manager.DB()->rootDevices().empty());
    EXPECT_EQ(observer.will.load(), 2);
    EXPECT_EQ(observer.updated.load(), 2);
    EXPECT_TRUE(devices[0]->getServices().empty()) << "services not announced any more are dropped";
    manager.DB()->removeObserver(&observer);
}

} // namespace
