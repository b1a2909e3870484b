// The device database following the SSDP cache, on loopback: announcements queue one device per device USN, the
// description loads from a fixture, and devices leave in one change when their entries expire.
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/ssdp/SSDP.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"
#include "upnp/ssdp_announce.h"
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

std::string description(const std::string& name) {
    return "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>" + name +
           "</friendlyName><UDN>uuid:mv</UDN></device></root>";
}

std::string nameOf(UPnPDB* db) {
    auto devices = db->rootDevices();
    return devices.size() == 1 ? devices[0]->friendlyName.value_or("?") : std::to_string(devices.size()) + " devices";
}

// A server that comes back on another port is described again from there; a description that failed is fetched
// again at the device's next announcement.
TEST(UPnPDB, FollowsAMovedDescriptionAndRetriesAFailedOne) {
    upnptest::HttpFixture before(
        [](const upnptest::HttpRequestSeen&) { return upnptest::httpReply(200, description("Before")); });
    std::atomic<int> afterAsked{0};
    upnptest::HttpFixture after([&](const upnptest::HttpRequestSeen&) {
        return ++afterAsked == 1 ? upnptest::httpReply(500, "") : upnptest::httpReply(200, description("After"));
    });
    double now = 1000;
    SSDP ssdp([&now] { return now; });
    UPnPManager manager(0, &ssdp);
    SSDPParser parser(manager.SSDP()->cache());
    auto announce = [&](const std::string& usn, const std::string& location) {
        upnptest::announceTo(parser, location, usn);
    };
    const std::string usn = "uuid:mv::urn:schemas-upnp-org:device:MediaServer:1";
    announce(usn, before.url("/desc.xml"));
    ASSERT_TRUE(waitFor([&] { return nameOf(manager.DB()) == "Before"; }, 10)) << nameOf(manager.DB());

    announce(usn, after.url("/desc.xml")); // moved; its first description fails
    ASSERT_TRUE(waitFor([&] { return afterAsked >= 1 && manager.DB()->descriptionQueueSize() == 0; }, 10));
    EXPECT_TRUE(manager.DB()->rootDevices().empty()) << "not kept at the address it left";
    announce(usn, after.url("/desc.xml")); // the same address again: fetched again
    EXPECT_TRUE(waitFor([&] { return nameOf(manager.DB()) == "After"; }, 10)) << nameOf(manager.DB());
    EXPECT_EQ(afterAsked.load(), 2);
    EXPECT_EQ(before.requests().size(), 1u);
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
    auto announce = [&](const std::string& usn) { upnptest::announceTo(parser, server.url("/desc.xml"), usn); };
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
