#pragma once
// The GENA subscriber: subscribes services to their events with a callback into the event server, turns each NOTIFY
// into a map of changed state variables for the subscribing service, renews subscriptions when half of the granted
// time has passed and ends them with UNSUBSCRIBE. Renewals and unsubscriptions run on the subscriber's own timer
// thread, never on the caller's.
#include "ResourceExplorer/UPNP/BasicParser.h"
#include "ResourceExplorer/UPNP/eventserver/BasicHTTPServer.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace upnp {

extern const char kUPnPUserAgent[];

class UPnPEvents_Observer {
public:
    virtual ~UPnPEvents_Observer() = default;
    // One event for this observer's subscription: changed variable names to value texts.
    virtual void UPnPEvent(const StringMap& events) = 0;
    // The absolute event subscription URL; empty when none.
    virtual std::string GetUPnPEventURL() = 0;
    // Half of the subscription's time has passed: renew it.
    virtual void SubscriptionTimerExpiresIn(int seconds, int timeout, double subscriptionTime) = 0;
};

class LastChangeParser : public BasicParser {
public:
    explicit LastChangeParser(StringMap& events);

private:
    StringMap& mEvents;
};

class UPnPEventParser : public BasicParser {
public:
    UPnPEventParser();
    void reinit() { mEvents.clear(); }
    const StringMap& events() const { return mEvents; }

private:
    StringMap mEvents;
    std::string mElementValue;
    std::unique_ptr<LastChangeParser> mLastChangeParser;
};

struct ObserverEntry {
    std::weak_ptr<UPnPEvents_Observer> observer; // a subscription never keeps its service alive
    int timeout = 0;                             // granted seconds; 0: none granted in a readable form
    bool infinite = false;
    double subscriptiontime = 0; // seconds since 1970 (on the subscriber's clock)
    std::string eventURL;
};

class UPnPEvents : public BasicHTTPServer_ObjC_Observer {
public:
    using Clock = std::function<double()>;
    // Seconds at least between a grant and its renewal: a grant of 2 s or more is renewed at its half, a shorter one
    // (a device that grants 1 s) once a second rather than after every answer.
    static constexpr double kMinRenewalGapSeconds = 1;
    explicit UPnPEvents(uint16_t port = BasicHTTPServer_ObjC::kDefaultPort, Clock clock = {});
    ~UPnPEvents() override;

    // The timer thread (renewals, expiry, unsubscriptions).
    int start();
    void stop();
    // The SID, or empty when the subscription failed (or no event server runs).
    std::string Subscribe(const std::shared_ptr<UPnPEvents_Observer>& observer);
    // Renews with the SID; when the device no longer knows it, subscribes afresh. The SID to use from now on, or
    // empty when both failed (the old one is kept then).
    std::string Renew(const std::string& sid, const std::shared_ptr<UPnPEvents_Observer>& observer);
    // Forgets the SID at once and sends UNSUBSCRIBE from the timer thread.
    void UnSubscribe(const std::string& sid);
    // One tick: renewal requests to the observers, expired SIDs dropped. Returns the seconds to the next due tick.
    double ManageSubscriptionTimeouts();
    // Sends the queued UNSUBSCRIBE requests now.
    void flushUnsubscribes();

    BasicHTTPServer_ObjC* server() { return mServer.get(); }
    bool hasSubscription(const std::string& sid);
    // The callback host for a device: the local address of the route toward it, else the interface rule.
    std::string callbackAddressFor(const std::string& eventURL);

    bool canProcessMethod(BasicHTTPServer_ObjC* sender, const std::string& method) override;
    bool request(BasicHTTPServer_ObjC* sender, const std::string& method, const std::string& path,
                 const std::string& version, const std::map<std::string, std::string>& headers,
                 const std::string& body) override;
    bool response(BasicHTTPServer_ObjC* sender, int* returncode, std::map<std::string, std::string>* headers,
                  std::string* body) override;

private:
    void TimerLoop();
    // Seconds after its grant at which a subscription is renewed.
    static double renewalDue(const ObserverEntry& e);
    // Stores a granted subscription and ends the exchange; hands over what the device sent before its answer.
    void storeGrant(const std::string& sid, const std::string& timeoutText,
                    const std::shared_ptr<UPnPEvents_Observer>& observer, const std::string& eventURL);
    void endExchange();
    void deliver(const std::shared_ptr<UPnPEvents_Observer>& observer, const std::vector<std::string>& bodies);

    std::recursive_mutex mMutex; // guards mEventSubscribers only; never held during a request or a callback
    std::map<std::string, ObserverEntry> mEventSubscribers;
    // A device may send its first NOTIFY before its SUBSCRIBE answer reaches us. While an exchange is in flight,
    // events for an unknown SID are kept (a few, briefly) and handed over once the SID is granted.
    int mExchanges = 0;
    std::vector<std::pair<std::string, std::string>> mEarlyEvents; // (SID, body)
    std::unique_ptr<BasicHTTPServer_ObjC> mServer;
    UPnPEventParser mParser; // event-server thread only
    int mLastCode = 200;     // event-server thread only
    Clock mClock;

    std::mutex mTimerMutex;
    std::condition_variable mTimerCond;
    bool mTimerRunning = false;
    bool mGrantStored = false;                                         // a grant came in since the timer last looked
    std::deque<std::pair<std::string, std::string>> mUnsubscribeQueue; // (event URL, SID)
    std::thread mTimer;
};

} // namespace upnp
