// The SUBSCRIBE reply's SID and TIMEOUT, through a real subscription against a loopback device that answers with the
// input, then the subscription's clock over its grant (renewal asked, expiry) and its end (UNSUBSCRIBE with the SID).
// Input: byte 0 picks the status; then the reply's header lines.
#include "LoopbackHttp.h"
#include "ResourceExplorer/UPNP/UPnPEvents.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

double g_now = 1e6;

fuzzsupport::LoopbackHttp& device() {
    static fuzzsupport::LoopbackHttp s({});
    return s;
}

struct Observer : upnp::UPnPEvents_Observer {
    std::string url;
    int renewals = 0;
    void UPnPEvent(const upnp::StringMap&) override {}
    std::string GetUPnPEventURL() override { return url; }
    void SubscriptionTimerExpiresIn(int, int, double) override { ++renewals; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The timer thread is never started: the clock is driven here.
    static upnp::UPnPEvents* events = new upnp::UPnPEvents(0, [] { return g_now; });
    if (size < 1) return 0;
    static const int statuses[] = {200, 200, 200, 412, 500, 100};
    fuzzsupport::Reply reply{
        statuses[data[0] % 6],
        fuzzsupport::replyHeaderLines(std::string(reinterpret_cast<const char*>(data + 1), size - 1)), ""};
    device().setHandler([reply](const std::string&, const std::string&, const std::string&) { return reply; });

    auto observer = std::make_shared<Observer>();
    observer->url = device().base() + "/evt";
    const std::string sid = events->Subscribe(observer);
    if (!sid.empty() && !events->hasSubscription(sid)) __builtin_trap();
    // The SID goes back to the device in a header line of its own.
    for (unsigned char c : sid)
        if (c < 0x20 || c == 0x7f) __builtin_trap();
    for (double step : {0.4, 0.7, 1.0, 2.0, 30.0, 300.0, 1800.0, 1e7}) {
        g_now += step;
        const double next = events->ManageSubscriptionTimeouts();
        if (!(next >= 1.0 && next <= 60.0)) __builtin_trap();
    }
    events->UnSubscribe(sid);
    events->flushUnsubscribes();
    if (events->hasSubscription(sid)) __builtin_trap();
    // Renewals are asked once per tick at most.
    if (observer->renewals > 8) __builtin_trap();
    return 0;
}
