// Renewals against a real event source (tests/peers/gena_device.py), read in the device's own log: a subscription
// granted 60 s is renewed at half of it; one granted 1 s meanwhile at most once per floor; an infinite one never.
#include "ResourceExplorer/UPNP/UPnPEvents.h"
#include "support/PeerServers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace upnp;

namespace {

struct Renewer : UPnPEvents_Observer, std::enable_shared_from_this<Renewer> {
    UPnPEvents* events = nullptr;
    std::string url;
    std::mutex m;
    std::string sid;
    void UPnPEvent(const StringMap&) override {}
    std::string GetUPnPEventURL() override { return url; }
    // What a service does when the timer asks.
    void SubscriptionTimerExpiresIn(int, int, double) override {
        std::string old;
        {
            std::lock_guard<std::mutex> l(m);
            old = sid;
        }
        std::string renewed = events->Renew(old, shared_from_this());
        std::lock_guard<std::mutex> l(m);
        if (!renewed.empty()) sid = renewed;
    }
};

// Arrival times of the SUBSCRIBEs per path, from the device's log.
std::map<std::string, std::vector<double>> subscribesByPath(const std::string& log) {
    std::map<std::string, std::vector<double>> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double t = 0;
        std::string path;
        if (fields >> t >> path) out[path].push_back(t);
    }
    return out;
}

} // namespace

TEST(UPnPEventsPeer, RenewalsFollowTheGrantWithAFloor) {
    char dir[] = "/tmp/kestrel-gena-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/subscribe.log";
    testsupport::PythonPeer device("gena_device.py", {log});
    const int port = std::atoi(device.firstLine().c_str());
    ASSERT_GT(port, 0);

    UPnPEvents events(0);
    ASSERT_TRUE(events.server()->isRunning());
    std::vector<std::shared_ptr<Renewer>> observers;
    for (const char* path : {"/g1", "/g60", "/ginfinite"}) {
        auto o = std::make_shared<Renewer>();
        o->events = &events;
        o->url = "http://127.0.0.1:" + std::to_string(port) + path;
        o->sid = events.Subscribe(o);
        ASSERT_FALSE(o->sid.empty()) << path;
        observers.push_back(o);
    }
    events.start();

    // Until the 60 s grant has had its first renewal (the 1 s one has had several by then).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::map<std::string, std::vector<double>> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = subscribesByPath(log);
        if (seen["/g60"].size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    events.stop();

    // Read on the device's own clock, against the grants: the 60 s grant is renewed at half of it (45% at least
    // here); over that span the 1 s grant, renewed at the floor, draws no more SUBSCRIBEs than one per floor (a
    // quarter and two to spare), where one after every answer drew thousands; and the infinite grant none at all.
    // A busy machine only spreads them further apart.
    const auto& g1 = seen["/g1"];
    const auto& g60 = seen["/g60"];
    ASSERT_GE(g60.size(), 2u) << "the 60 s grant was not renewed";
    const double span = g60[1] - g60[0];
    EXPECT_GE(span / 60, 0.45) << "renewed " << span << " s into a 60 s grant";
    const long within = std::count_if(g1.begin(), g1.end(), [&](double t) { return t > g60[0] && t <= g60[1]; });
    EXPECT_GE(within, 2) << "the 1 s grant was not kept renewed";
    EXPECT_LE(within, span / UPnPEvents::kMinRenewalGapSeconds * 1.25 + 2)
        << within << " SUBSCRIBEs for the 1 s grant in the " << span << " s before the 60 s grant's renewal";
    EXPECT_EQ(
        std::count_if(seen["/ginfinite"].begin(), seen["/ginfinite"].end(), [&](double t) { return t <= g60[1]; }), 1)
        << "an infinite grant is never renewed";
    std::remove(log.c_str());
    rmdir(dir);
}
