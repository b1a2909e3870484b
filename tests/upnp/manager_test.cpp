// The device database following the SSDP cache, on loopback: announcements queue one device per device USN, the
// description loads from a fixture, and devices leave in one change when their entries expire.
#include "ResourceExplorer/UPNP/MediaServer1Device.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/ssdp/SSDP.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"
#include "upnp/ssdp_announce.h"
#include "upnp/upnp_http_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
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

// A server that comes back on another port (its old one closed) is described again from there; a description that
// failed is fetched again at the device's next announcement.
TEST(UPnPDB, FollowsAMovedDescriptionAndRetriesAFailedOne) {
    std::optional<upnptest::HttpFixture> before;
    before.emplace([](const upnptest::HttpRequestSeen&) { return upnptest::httpReply(200, description("Before")); });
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
    announce(usn, before->url("/desc.xml"));
    ASSERT_TRUE(waitFor([&] { return nameOf(manager.DB()) == "Before"; }, 10)) << nameOf(manager.DB());
    EXPECT_EQ(before->requests().size(), 1u);
    before.reset();

    announce(usn, after.url("/desc.xml")); // moved; its first description fails
    ASSERT_TRUE(waitFor([&] { return afterAsked >= 1 && manager.DB()->descriptionQueueSize() == 0; }, 10));
    EXPECT_TRUE(manager.DB()->rootDevices().empty()) << "not kept at the address it left";
    announce(usn, after.url("/desc.xml")); // the same address again: fetched again
    EXPECT_TRUE(waitFor([&] { return nameOf(manager.DB()) == "After"; }, 10)) << nameOf(manager.DB());
    EXPECT_EQ(afterAsked.load(), 2);
}

// One device served and announced on two addresses: it stays described from the first while that answers, however
// often the second is announced, and moves to the second once the first stops.
TEST(UPnPDB, ADeviceOnTwoAddressesStaysWhereItAnswers) {
    auto describe = [](const std::string& name) {
        return [name](const upnptest::HttpRequestSeen&) { return upnptest::httpReply(200, description(name)); };
    };
    std::optional<upnptest::HttpFixture> first;
    first.emplace(describe("First"), "127.0.0.2");
    upnptest::HttpFixture second(describe("Second"), "127.0.0.3");
    double now = 1000;
    SSDP ssdp([&now] { return now; });
    UPnPManager manager(0, &ssdp);
    Counting observer;
    manager.DB()->addObserver(&observer);
    SSDPParser parser(manager.SSDP()->cache());
    const std::string usn = "uuid:mv::urn:schemas-upnp-org:device:MediaServer:1";
    upnptest::announceTo(parser, first->url("/desc.xml"), usn, "127.0.0.2");
    ASSERT_TRUE(waitFor([&] { return nameOf(manager.DB()) == "First"; }, 10)) << nameOf(manager.DB());
    auto device = manager.DB()->rootDevices().at(0);

    for (int round = 0; round < 6; ++round) {
        // Each announcement from the second address makes the database look at the first: a connection there.
        const int looked = first->accepted();
        upnptest::announceTo(parser, second.url("/desc.xml"), usn, "127.0.0.3");
        ASSERT_TRUE(waitFor([&] { return first->accepted() > looked; }, 10)) << round;
        upnptest::announceTo(parser, first->url("/desc.xml"), usn, "127.0.0.2");
    }
    // Whatever is still in flight is done once the queue is empty and a last look at the first address was made.
    const int looked = first->accepted();
    upnptest::announceTo(parser, second.url("/desc.xml"), usn, "127.0.0.3");
    ASSERT_TRUE(waitFor([&] { return first->accepted() > looked && manager.DB()->descriptionQueueSize() == 0; }, 10));
    EXPECT_EQ(first->requests().size(), 1u) << "described once";
    EXPECT_EQ(second.accepted(), 0) << "the second address is never fetched while the first answers";
    EXPECT_EQ(manager.DB()->rootDevices().at(0), device);
    EXPECT_EQ(observer.updated.load(), 1) << "the list did not change";

    first.reset(); // the first address stops answering
    upnptest::announceTo(parser, second.url("/desc.xml"), usn, "127.0.0.3");
    EXPECT_TRUE(waitFor([&] { return nameOf(manager.DB()) == "Second"; }, 20)) << nameOf(manager.DB());
    EXPECT_EQ(second.requests().size(), 1u);
    manager.DB()->removeObserver(&observer);
}

TEST(UPnPDB, FollowsTheCache) {
    upnptest::HttpFixture server([](const upnptest::HttpRequestSeen& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // keeps the device queued for a while
        if (r.path == "/gone.xml") return upnptest::httpReply(404, "");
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
    ASSERT_TRUE(waitFor(
        [&] {
            return manager.DB()->rootDevices().size() == 1 && manager.DB()->descriptionQueueSize() == 0 &&
                   observer.updated.load() >= 1;
        },
        60));
    // Another device announced now is fetched after anything still queued; its description fails, so it changes
    // nothing. Once it has been tried, a second fetch or change for the first would have come.
    upnptest::announceTo(parser, server.url("/gone.xml"), "uuid:later::urn:schemas-upnp-org:device:MediaServer:1");
    ASSERT_TRUE(waitFor(
        [&] {
            const auto seen = server.requests();
            return manager.DB()->descriptionQueueSize() == 0 &&
                   std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/gone.xml"; });
        },
        60));
    auto devices = manager.DB()->rootDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->friendlyName.value_or(""), "Loop");
    EXPECT_TRUE(std::dynamic_pointer_cast<MediaServer1Device>(devices[0]));
    EXPECT_EQ(observer.will.load(), 1);
    EXPECT_EQ(observer.updated.load(), 1);
    EXPECT_EQ(server.requests().size(), 2u) << "described once (and the later device tried once)";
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

// A device lives at the host its LOCATION names. Whatever its description says (a redirect, a URLBase, absolute icon,
// SCPD, control or event URLs, on the same machine or another), nothing of it makes us connect anywhere else.
TEST(UPnPDB, ADeviceIsOnlyReachedOnItsOwnHost) {
    upnptest::HttpFixture elsewhere([](const upnptest::HttpRequestSeen&) { return upnptest::httpReply(404, ""); },
                                    "127.0.0.3");
    upnptest::HttpFixture loopback([](const upnptest::HttpRequestSeen&) { return upnptest::httpReply(404, ""); });
    struct Case {
        const char* name;
        std::string far; // where the hostile parts point
        bool redirect = false;
        std::string base, icon = "/icon.png", scpd = "/scpd.xml", control = "/ctl", event = "/evt";
    };
    const std::string e = elsewhere.url(""), l = loopback.url("");
    const std::string eNet = "//127.0.0.3:" + std::to_string(elsewhere.port());
    std::vector<Case> cases = {
        {"well-behaved", e},
        {"redirected description", e, true},
        {"URLBase elsewhere", e, false, e},
        {"URLBase on 127.0.0.1", l, false, l},
        {"icon elsewhere", e, false, "", e + "/icon.png"},
        {"SCPD elsewhere", e, false, "", "/icon.png", e + "/scpd.xml"},
        {"control elsewhere", e, false, "", "/icon.png", "/scpd.xml", e + "/ctl"},
        {"control by a network-path reference", e, false, "", "/icon.png", "/scpd.xml", eNet + "/ctl"},
        {"event URL on 127.0.0.1", l, false, "", "/icon.png", "/scpd.xml", "/ctl", l + "/evt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upnptest::HttpFixture device(
            [&](const upnptest::HttpRequestSeen& r) {
                if (r.path == "/desc.xml") {
                    if (c.redirect)
                        return "HTTP/1.1 302 Found\r\nLocation: " + c.far + "/desc.xml\r\nContent-Length: 0\r\n\r\n";
                    return upnptest::httpReply(
                        200, "<root>" + (c.base.empty() ? std::string() : "<URLBase>" + c.base + "</URLBase>") +
                                 "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                                 "<friendlyName>Far</friendlyName><UDN>uuid:far</UDN><iconList><icon>"
                                 "<mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth>"
                                 "<url>" +
                                 c.icon +
                                 "</url></icon></iconList><serviceList><service>"
                                 "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
                                 "<SCPDURL>" +
                                 c.scpd + "</SCPDURL><controlURL>" + c.control +
                                 "</controlURL>"
                                 "<eventSubURL>" +
                                 c.event + "</eventSubURL></service></serviceList></device></root>");
                }
                if (r.path == "/scpd.xml")
                    return upnptest::httpReply(200, "<scpd><serviceStateTable></serviceStateTable></scpd>");
                if (r.method == "SUBSCRIBE")
                    return std::string("HTTP/1.1 200 OK\r\nSID: uuid:s\r\nTIMEOUT: Second-1800\r\n"
                                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
                return upnptest::httpReply(500, "");
            },
            "127.0.0.2");
        double now = 1000;
        SSDP ssdp([&now] { return now; });
        UPnPManager manager(0, &ssdp);
        SSDPParser parser(manager.SSDP()->cache());
        for (const char* usn : {"uuid:far::urn:schemas-upnp-org:device:MediaServer:1",
                                "uuid:far::urn:schemas-upnp-org:service:ContentDirectory:1"})
            upnptest::announceTo(parser, device.url("/desc.xml"), usn, "127.0.0.2");
        ASSERT_TRUE(
            waitFor([&] { return !device.requests().empty() && manager.DB()->descriptionQueueSize() == 0; }, 20));
        auto devices = manager.DB()->rootDevices();
        if (c.redirect) {
            EXPECT_TRUE(devices.empty()) << "a redirected description is no description";
        } else {
            ASSERT_EQ(devices.size(), 1u);
            auto server = std::dynamic_pointer_cast<MediaServer1Device>(devices[0]);
            ASSERT_TRUE(server);
            if (auto cd = server->contentDirectory()) {
                MediaObjectList out;
                browseAllChildren(*cd, "0", out);
            }
        }
        std::vector<std::string> seen;
        for (const auto& r : device.requests())
            seen.push_back(r.method + " " + r.path);
        if (std::string(c.name) == "well-behaved" || std::string(c.name).rfind("URLBase", 0) == 0) {
            // The device itself is used in full, at its own address.
            for (const char* want : {"GET /icon.png", "GET /scpd.xml", "SUBSCRIBE /evt", "POST /ctl"})
                EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
        }
        EXPECT_EQ(elsewhere.accepted(), 0);
        EXPECT_EQ(loopback.accepted(), 0);
    }
}

} // namespace
