/*
 * Subscribes observers to device events over HTTP, receives the NOTIFY requests on its own event
 * server and hands the parsed variables to the matching observer. Subscribe and Renew send
 * SUBSCRIBE and end in storeGrant, which files the SID in mEventSubscribers; request() looks up
 * that SID for an incoming NOTIFY. A timer thread sends the queued UNSUBSCRIBE requests and tells
 * observers when a renewal is due. mMutex guards the subscriptions and early events, mTimerMutex
 * the timer's flags and queue; the two are taken one after the other, never nested, and neither is
 * held during an HTTP request or observer callback.
 */
#include "ResourceExplorer/UPNP/UPnPEvents.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

#include <QUrl>
#include <arpa/inet.h>
#include <chrono>
#include <strings.h>
#include <unistd.h>

namespace upnp {

// Sent as USER-AGENT with every request made here. The header's extern declaration gives it
// external linkage, which a const at namespace scope would otherwise lack.
const char kUPnPUserAgent[] = "Linux/2.6.31-1.0 UPnP/1.0 DLNADOC/1.50 INTEL_NMPR/2.0 LGE_DLNA_SDK/1.5.0";

// Values sit in the "val" attribute, not in element text, so they are read when an element starts:
// <Volume val="12"/> inside InstanceID yields Volume = 12. A name that occurs again overwrites the
// earlier value. The map belongs to the caller and must outlive this parser.
LastChangeParser::LastChangeParser(StringMap& events) : BasicParser(false), mEvents(events) {
    auto propertyName = [this](const std::string& phase) {
        if (phase != "ElementStart") return;
        auto val = elementAttributeDict().find("val");
        if (val != elementAttributeDict().end() && !elementStack().empty())
            mEvents[elementStack().back()] = val->second;
    };
    addAsset({"Event", "InstanceID"}, propertyName, nullptr);
    addAsset({"Event", "InstanceID", "*"}, propertyName, nullptr);
}

// Collects one variable per property element, taking the text kept in mElementValue once the
// element stops. LastChange carries a whole XML document as its text, so that text is parsed a
// second time.
UPnPEventParser::UPnPEventParser() : BasicParser(true) {
    auto setElementValue = [this](const std::string& v) { mElementValue = v; };
    addAsset(
        {"propertyset", "property", "LastChange"},
        [this](const std::string& phase) {
            if (phase != "ElementStop") return;
            // Built at the first LastChange and then reused. It writes straight into mEvents, so
            // inner variables land beside the plain ones and reinit() clears both.
            if (!mLastChangeParser) mLastChangeParser = std::make_unique<LastChangeParser>(mEvents);
            if (mLastChangeParser->parseFromData(mElementValue) != 0)
                log("Something went wrong during LastChange parsing");
        },
        setElementValue);
    addAsset(
        {"propertyset", "property", "*"},
        [this](const std::string& phase) {
            if (phase == "ElementStop") mEvents[currentElementName()] = mElementValue;
        },
        setElementValue);
}

UPnPEvents::UPnPEvents(uint16_t port, Clock clock)
    : mServer(std::make_unique<BasicHTTPServer_ObjC>(port)), mClock(std::move(clock)) {
    if (!mClock) mClock = nowSince1970;
    // Registered before the server starts, so that no request can arrive without its handler. A
    // failed start leaves the object usable: Subscribe checks isRunning() and returns an empty
    // SID.
    mServer->addObserver(this);
    int rc = mServer->start();
    if (rc != 0) log("Event server did not start (%d); events are not subscribed", rc);
}

UPnPEvents::~UPnPEvents() {
    // The timer thread ends first, then whatever is still queued is sent from this thread. The
    // server stops before its observer is removed, while the members its callbacks use still
    // exist.
    stop();
    flushUnsubscribes();
    mServer->stop();
    mServer->removeObserver(this);
}

int UPnPEvents::start() {
    std::lock_guard<std::mutex> lock(mTimerMutex);
    // A second start while the thread exists does nothing; after stop() has joined it, the timer
    // can be started again.
    if (mTimer.joinable()) return 0;
    mTimerRunning = true;
    mTimer = std::thread([this] { TimerLoop(); });
    return 0;
}

void UPnPEvents::stop() {
    {
        // The flag changes under the mutex so that the timer cannot miss it between testing its
        // condition and going to sleep. The join comes after the lock is released because
        // TimerLoop needs the mutex to leave its wait. Never call this from the timer thread,
        // which cannot join itself.
        std::lock_guard<std::mutex> lock(mTimerMutex);
        mTimerRunning = false;
    }
    mTimerCond.notify_all();
    if (mTimer.joinable()) mTimer.join();
}

void UPnPEvents::TimerLoop() {
    std::unique_lock<std::mutex> lock(mTimerMutex);
    double wait = 60;
    while (mTimerRunning) {
        mTimerCond.wait_for(lock, std::chrono::duration<double>(wait),
                            [this] { return !mTimerRunning || !mUnsubscribeQueue.empty() || mGrantStored; });
        if (!mTimerRunning) break;
        // Cleared before the tick, not after it: a grant stored while the tick runs sets it again,
        // and the next wait returns at once with a fresh calculation.
        mGrantStored = false;
        // Released for the work: flushUnsubscribes takes this non-recursive mutex itself, and
        // observers called from the tick may reach UnSubscribe or storeGrant, which take it too.
        lock.unlock();
        flushUnsubscribes();
        wait = ManageSubscriptionTimeouts();
        lock.lock();
    }
}

std::string UPnPEvents::callbackAddressFor(const std::string& eventURL) {
    QUrl url(QString::fromStdString(eventURL));
    std::string host = url.host().toStdString();
    int port = url.port(80);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    // Only a literal IPv4 address gets the route lookup; a host name or an IPv6 address falls
    // through to the server's own address.
    if (!host.empty() && inet_pton(AF_INET, host.c_str(), &dest.sin_addr) == 1) {
        // Connecting a UDP socket sends nothing; it only asks the kernel which local address routes there.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
            ::close(fd);
            char text[INET_ADDRSTRLEN] = {0};
            if (ok && local.sin_addr.s_addr != 0 && inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return text;
        }
    }
    return mServer->getIPAddress();
}

namespace {
// The SID a device granted, as we may send it back in a header line of its own: empty when the reply has none, or one
// with a control character (a carriage return in it would start a line of the device's choosing).
std::string grantedSid(const HttpResponse& reply) {
    const std::string sid = reply.header("SID");
    for (unsigned char c : sid)
        if (c < 0x20 || c == 0x7f) return std::string();
    return sid;
}
} // namespace

void UPnPEvents::storeGrant(const std::string& sid, const std::string& timeoutText,
                            const std::shared_ptr<UPnPEvents_Observer>& observer, const std::string& eventURL) {
    ObserverEntry entry;
    entry.observer = observer;
    entry.subscriptiontime = mClock();
    entry.eventURL = eventURL;
    // Finds the number behind "Second-" in any letter case: "Second-1800" matches at 0, so pos is
    // 7 and the timeout 1800. Writing the bound as i + 7 keeps a text shorter than seven
    // characters from wrapping the unsigned size. Without a match the timeout stays 0.
    size_t pos = std::string::npos;
    for (size_t i = 0; i + 7 <= timeoutText.size(); ++i)
        if (strncasecmp(timeoutText.c_str() + i, "Second-", 7) == 0) {
            pos = i + 7;
            break;
        }
    if (pos != std::string::npos) {
        std::string v = timeoutText.substr(pos);
        if (equalsIgnoreCase(v, "infinite"))
            entry.infinite = true;
        else
            entry.timeout = std::max(0, intValue(v));
    }
    std::vector<std::string> early;
    {
        // Storing the SID and collecting its early events happen under one lock, so a NOTIFY
        // either was kept before and is picked up here, or finds the subscription afterwards.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mEventSubscribers[sid] = entry;
        for (auto it = mEarlyEvents.begin(); it != mEarlyEvents.end();) {
            if (it->first == sid) {
                early.push_back(it->second);
                it = mEarlyEvents.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Must follow the collection above, since ending the last exchange clears mEarlyEvents.
    endExchange();
    {
        // The timer may be asleep for longer than this grant lasts: it works out its next tick again.
        std::lock_guard<std::mutex> lock(mTimerMutex);
        mGrantStored = true;
    }
    mTimerCond.notify_all();
    deliver(observer, early);
}

void UPnPEvents::endExchange() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Early events outlive one exchange while another is in flight: with two running, the first
    // end takes the count to 1 and keeps them, the second takes it to 0 and drops what no grant
    // claimed.
    if (mExchanges > 0 && --mExchanges == 0) mEarlyEvents.clear();
}

void UPnPEvents::deliver(const std::shared_ptr<UPnPEvents_Observer>& observer, const std::vector<std::string>& bodies) {
    for (const auto& body : bodies) {
        // A new parser for each body keeps variables of one event out of the next, and leaves
        // mParser to the event-server thread. A body that does not parse is skipped.
        UPnPEventParser parser;
        if (parser.parseFromData(body) == 0) observer->UPnPEvent(parser.events());
    }
}

std::string UPnPEvents::Subscribe(const std::shared_ptr<UPnPEvents_Observer>& observer) {
    if (!observer) return std::string();
    std::string url = observer->GetUPnPEventURL();
    if (!mServer->isRunning()) {
        log("Cannot subscribe for events, the event server is not running");
        return std::string();
    }
    std::string address = callbackAddressFor(url);
    if (address.empty()) {
        log("Cannot subscribe for events, no local address toward %s", url.c_str());
        return std::string();
    }
    HttpRequest r;
    r.method = "SUBSCRIBE";
    r.url = url;
    r.timeoutMs = 15000;
    r.maxBody = 64u << 10;
    r.headers = {{"USER-AGENT", kUPnPUserAgent},
                 {"CALLBACK", "<http://" + address + ":" + std::to_string(mServer->getPort()) + "/Event>"},
                 {"NT", "upnp:event"},
                 {"TIMEOUT", "Second-1800"}};
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Counted before the request goes out, because the device's first NOTIFY may overtake its
        // answer. Both ways out below end the exchange once: directly on failure, through
        // storeGrant on success.
        ++mExchanges;
    }
    HttpResponse reply = httpPerform(r);
    std::string sid = reply.status == 200 ? grantedSid(reply) : std::string();
    if (sid.empty()) {
        endExchange();
        log("Cannot subscribe for events, server return code : %ld", reply.status);
        return std::string();
    }
    storeGrant(sid, reply.header("TIMEOUT"), observer, url);
    return sid;
}

// Tries the known SID first and falls back to a new subscription when the SID is not stored, the
// device refuses, or its answer carries an unusable SID.
std::string UPnPEvents::Renew(const std::string& sid, const std::shared_ptr<UPnPEvents_Observer>& observer) {
    std::string url;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mEventSubscribers.find(sid);
        if (it != mEventSubscribers.end()) url = it->second.eventURL;
    }
    if (!url.empty()) {
        HttpRequest r;
        r.method = "SUBSCRIBE";
        r.url = url;
        r.timeoutMs = 15000;
        r.maxBody = 64u << 10;
        r.headers = {{"USER-AGENT", kUPnPUserAgent}, {"SID", sid}, {"TIMEOUT", "Second-1800"}};
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            ++mExchanges;
        }
        HttpResponse reply = httpPerform(r);
        // Separates a SID that was sent but cannot be used from one that was left out; an answer
        // without a SID renews the old one.
        const bool unusable = reply.status == 200 && !reply.header("SID").empty() && grantedSid(reply).empty();
        if (reply.status != 200 || unusable) endExchange();
        if (reply.status == 200 && !unusable) {
            std::string granted = grantedSid(reply);
            if (granted.empty()) granted = sid;
            if (granted != sid) UnSubscribe(sid);
            storeGrant(granted, reply.header("TIMEOUT"), observer, url);
            return granted;
        }
    }
    // The old SID is given up only once a new one is held. If this fails too, it stays stored, and
    // later ticks can ask for a renewal until it lapses.
    std::string fresh = Subscribe(observer);
    if (!fresh.empty()) UnSubscribe(sid);
    return fresh;
}

void UPnPEvents::UnSubscribe(const std::string& sid) {
    std::string url;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mEventSubscribers.find(sid);
        // An unknown SID ends here, so a repeated call queues no second UNSUBSCRIBE.
        if (it == mEventSubscribers.end()) return;
        url = it->second.eventURL;
        mEventSubscribers.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(mTimerMutex);
        mUnsubscribeQueue.emplace_back(url, sid);
    }
    mTimerCond.notify_all();
}

void UPnPEvents::flushUnsubscribes() {
    for (;;) {
        std::pair<std::string, std::string> job;
        {
            std::lock_guard<std::mutex> lock(mTimerMutex);
            if (mUnsubscribeQueue.empty()) return;
            // Each job leaves the queue before it is sent, and its answer is ignored, so an
            // unreachable device is not tried again. The short timeouts bound what each job can
            // cost the timer thread or the destructor.
            job = mUnsubscribeQueue.front();
            mUnsubscribeQueue.pop_front();
        }
        HttpRequest r;
        r.method = "UNSUBSCRIBE";
        r.url = job.first;
        r.timeoutMs = 3000;
        r.connectTimeoutMs = 2000;
        r.maxBody = 64u << 10;
        r.headers = {{"USER-AGENT", kUPnPUserAgent}, {"SID", job.second}};
        httpPerform(r);
    }
}

bool UPnPEvents::hasSubscription(const std::string& sid) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mEventSubscribers.count(sid) > 0;
}

double UPnPEvents::renewalDue(const ObserverEntry& e) {
    // Half the grant, but never sooner than the floor: a device that grants a second or two must not draw a
    // SUBSCRIBE after every answer.
    return std::max(e.timeout / 2.0, kMinRenewalGapSeconds);
}

double UPnPEvents::ManageSubscriptionTimeouts() {
    double now = mClock();
    double next = 60;
    std::vector<std::string> renew, expired;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        for (auto& [sid, e] : mEventSubscribers) {
            if (e.infinite) continue;
            double elapsed = now - e.subscriptiontime;
            const double due = renewalDue(e);
            // A short grant stays ours until its renewal had its chance; nothing granted readably goes at once.
            const double lapse = e.timeout > 0 ? std::max<double>(e.timeout, due + kMinRenewalGapSeconds) : 0;
            // A grant of 1800 s is due at 900 and lapses at 1800. A grant of 1 s is due at 1 (the
            // floor, not 0.5) and lapses at 2, which leaves a second for its renewal. With a
            // timeout of 0 the lapse is 0, so the entry goes at the first tick.
            if (e.observer.expired() || elapsed >= lapse) {
                expired.push_back(sid);
            } else if (elapsed >= due) {
                renew.push_back(sid);
            } else {
                next = std::min(next, due - elapsed);
            }
        }
        // Erased only after the loop, as erasing the current entry inside it would invalidate the
        // iterator.
        for (const auto& sid : expired)
            mEventSubscribers.erase(sid);
    }
    // Runs without the lock because an observer may answer with Renew, which waits for the device.
    // Each SID is looked up again, since an earlier callback may have removed it.
    for (const auto& sid : renew) {
        std::shared_ptr<UPnPEvents_Observer> observer;
        ObserverEntry e;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            auto it = mEventSubscribers.find(sid);
            if (it == mEventSubscribers.end()) continue;
            e = it->second;
            observer = e.observer.lock();
        }
        if (observer)
            observer->SubscriptionTimerExpiresIn(static_cast<int>(now - e.subscriptiontime), e.timeout,
                                                 e.subscriptiontime);
    }
    if (!renew.empty()) next = std::min(next, 5.0); // a failed renewal is tried again
    // At least a second between timed ticks, even when a renewal is due in 0.2 s, so the loop
    // cannot spin.
    return std::max(1.0, next);
}

bool UPnPEvents::canProcessMethod(BasicHTTPServer_ObjC*, const std::string& method) {
    return equalsIgnoreCase(method, "NOTIFY");
}

// Leaves the status in mLastCode for response() to send: 412 without a SID or a live observer,
// otherwise 200, even when the body does not parse.
bool UPnPEvents::request(BasicHTTPServer_ObjC*, const std::string&, const std::string&, const std::string&,
                         const std::map<std::string, std::string>& headers, const std::string& body) {
    mLastCode = 200;
    auto sidIt = headers.find("SID");
    if (sidIt == headers.end()) {
        mLastCode = 412;
        return false;
    }
    size_t len = body.size();
    // Drops up to ten NUL bytes from the end: a body of 300 bytes ending in two is parsed as 298.
    // The minimum of 11 leaves at least one byte.
    if (len >= 11)
        for (int i = 0; i < 10 && len > 0 && body[len - 1] == '\0'; ++i)
            --len;
    std::shared_ptr<UPnPEvents_Observer> observer;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mEventSubscribers.find(sidIt->second);
        if (it != mEventSubscribers.end()) {
            observer = it->second.observer.lock();
        } else if (mExchanges > 0 && mEarlyEvents.size() < 16 && body.size() <= (256u << 10)) {
            // Kept for storeGrant and answered with 200. The limits of 16 events and 256 KiB each
            // bound the memory that unknown SIDs can take up.
            mEarlyEvents.emplace_back(sidIt->second, body.substr(0, len));
            return false;
        }
    }
    if (!observer) {
        // A NOTIFY must name a live subscription of ours; anything else is refused unread.
        log("Refused event for unknown SID %s", sidIt->second.c_str());
        mLastCode = 412;
        return false;
    }
    // The parser is reused and its map only grows during a parse, so the previous event's
    // variables must go first.
    mParser.reinit();
    if (mParser.parseFromData(body.substr(0, len)) != 0) return false;
    observer->UPnPEvent(mParser.events());
    return false;
}

// Answers with the status request() left, without headers or body, and resets it to 200 for the
// next exchange.
bool UPnPEvents::response(BasicHTTPServer_ObjC*, int* returncode, std::map<std::string, std::string>* headers,
                          std::string* body) {
    *returncode = mLastCode;
    headers->clear();
    body->clear();
    mLastCode = 200;
    return true;
}

} // namespace upnp
