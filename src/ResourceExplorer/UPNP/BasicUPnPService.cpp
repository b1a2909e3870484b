/*
 * Takes one service of a UPnP device from its discovery entry to a usable object, then passes its
 * events on. process() runs a BasicServiceParser, which finds the service's URLs in the device
 * description and then fills the table of state variables from the service's own description; the
 * SOAP wrapper and the event subscription follow. Events come in through UPnPEvent and go out to
 * the registered observers. The observers, the subscription ID and the variable table share one
 * recursive mutex. A shared_ptr has to own the service, because subscribing and renewing hand out
 * shared_from_this().
 */
#include "ResourceExplorer/UPNP/BasicUPnPService.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

#include <algorithm>

namespace upnp {

// Sorts a type name by exact, case-sensitive match: "ui4" and "boolean" give 2, "string" gives 1,
// and a name in neither group, such as "uri", gives 0. The class is reset first, so a reused
// object does not keep the class of its previous name.
void StateVariable::setDataTypeString(const std::string& text) {
    dataTypeString = text;
    static const char* numeric[] = {"ui1", "ui2", "ui4",    "i1",        "i2",    "i4",     "int",
                                    "r4",  "r8",  "number", "fixed14.4", "float", "boolean"};
    dataType = 0;
    for (const char* n : numeric)
        if (text == n) dataType = 2;
    if (text == "char" || text == "string") dataType = 1;
}

BasicUPnPService::BasicUPnPService(const SSDPDBDevice_ObjC& ssdpdevice, UPnPManager* manager)
    : urn(ssdpdevice.urn), mSSDPDevice(ssdpdevice), mManager(manager) {}

BasicUPnPService::~BasicUPnPService() {
    std::string sid = eventUUID();
    // The ID is passed instead of the object, because shared_from_this() no longer works once
    // destruction has begun. A service without a subscription has an empty ID and skips the call.
    if (!sid.empty() && mManager && mManager->upnpEvents()) mManager->upnpEvents()->UnSubscribe(sid);
}

std::string BasicUPnPService::eventUUID() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mEventUUID;
}

std::map<std::string, std::shared_ptr<StateVariable>> BasicUPnPService::stateVariables() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mStateVariables;
}

// A failed call may be repeated: mIsProcessed is set only when the parser returns 0, so until then
// each call reads the descriptions again.
int BasicUPnPService::process() {
    if (mIsProcessed) return 1;
    int rc;
    {
        BasicServiceParser parser(this);
        rc = parser.parse();
    }
    if (rc == 0) {
        if (mManager) mSoap = mManager->soapFactory()->allocSoapWithURN(urn, baseURL, controlURL, eventURL);
        mIsProcessed = true;
    }
    // One subscription per service: a service whose description keeps failing must not pile up subscriptions.
    if (!eventURL.empty() && eventUUID().empty() && mManager && mManager->upnpEvents()) {
        // Reached whatever rc is: if the URLs were found but the service's own description could
        // not be read, events can still be had. A parse that refused the URLs has cleared eventURL
        // and does not get here. Subscribe runs without mMutex, which is taken only to store the
        // ID.
        std::string sid = mManager->upnpEvents()->Subscribe(shared_from_this());
        if (!sid.empty()) {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mEventUUID = sid;
            mIsSupportForEvents = true;
        }
    }
    return rc;
}

long BasicUPnPService::addObserver(const std::shared_ptr<BasicUPnPServiceObserver>& observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Duplicates are not filtered: an observer added twice gets each event twice, so callers that
    // may register again ask isObserver first.
    mObservers.push_back(observer);
    return static_cast<long>(mObservers.size());
}

long BasicUPnPService::removeObserver(const std::shared_ptr<BasicUPnPServiceObserver>& observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Erases every entry equal to the pointer. Called from another thread, it waits for a delivery
    // in progress, so after it returns that delivery can no longer reach the observer.
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
    return static_cast<long>(mObservers.size());
}

bool BasicUPnPService::isObserver(const std::shared_ptr<BasicUPnPServiceObserver>& observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return std::find(mObservers.begin(), mObservers.end(), observer) != mObservers.end();
}

std::string BasicUPnPService::GetUPnPEventURL() {
    if (eventURL.empty()) return std::string();
    return resolveUrl(baseURL, eventURL);
}

void BasicUPnPService::UPnPEvent(const StringMap& events) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The loop runs over a copy because an observer may add or remove observers from inside the
    // call (the mutex is recursive), which would invalidate iterators into mObservers. The lock
    // stays held during the calls, so a slow observer holds up other threads that use this
    // service.
    auto observers = mObservers;
    for (auto& o : observers)
        o->UPnPEvent(this, events);
}

void BasicUPnPService::SubscriptionTimerExpiresIn(int, int, double) {
    if (eventURL.empty() || !mManager || !mManager->upnpEvents()) return;
    std::string old = eventUUID();
    // The renewal may return a different ID, so whatever comes back replaces the old one. An empty
    // result leaves the stored ID as it was.
    std::string sid = mManager->upnpEvents()->Renew(old, shared_from_this());
    if (sid.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mEventUUID = sid;
    mIsSupportForEvents = true;
}

BasicServiceParser::BasicServiceParser(BasicUPnPService* service) : BasicParser(false), mService(service) {}

void BasicServiceParser::serviceTag(const std::string& phase) {
    // Waits for the closing tag, when the child elements have been read. A device description can
    // list several services; just the one whose type equals the urn exactly is copied, so a type
    // ending in ":2" does not match a urn ending in ":1".
    if (phase != "ElementStop" || serviceType != mService->urn) return;
    mService->serviceType = serviceType;
    mService->descriptionURL = descriptionURL;
    mService->controlURL = controlURL;
    mService->eventURL = eventURL;
}

void BasicServiceParser::stateVariable(const std::string& phase) {
    if (phase == "ElementStart") {
        mCollectingStateVar = true;
        mCachedType = 1;
        // The caches are reused for each variable, so the previous variable's type, limits and
        // allowed values must go before the next one is read.
        mStatevarCache.empty();
        mStatevarRangeCache.empty();
        mStatevarListCache.empty();
        return;
    }
    mCollectingStateVar = false;
    std::shared_ptr<StateVariable> v;
    // Copies the cache into a new object of the matching class; going through plain StateVariable
    // would slice off the limits or the list. If a variable has both a range and a list, the one
    // opened last decides.
    if (mCachedType == 3)
        v = std::make_shared<StateVariableRange>(mStatevarRangeCache);
    else if (mCachedType == 2)
        v = std::make_shared<StateVariableList>(mStatevarListCache);
    else
        v = std::make_shared<StateVariable>(mStatevarCache);
    if (v->name.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mService->mMutex);
    // A repeated name replaces the earlier entry.
    mService->mStateVariables[v->name] = v;
}

// Reads two documents with one parser: first the device description for the URLs, then the
// service's own description for its variables. The callbacks write to the service or to the caches
// as elements go by. Returns -1 when a URL is missing or refused, otherwise the result of the
// second read.
int BasicServiceParser::parse() {
    BasicUPnPService* s = mService;
    addAsset({"root", "URLBase"}, nullptr, [s](const std::string& v) { s->baseURLString = v; });
    addAsset({"*", "device", "serviceList", "service", "serviceType"}, nullptr,
             [this](const std::string& v) { serviceType = v; });
    addAsset({"*", "device", "serviceList", "service", "SCPDURL"}, nullptr,
             [this](const std::string& v) { descriptionURL = v; });
    addAsset({"*", "device", "serviceList", "service", "controlURL"}, nullptr,
             [this](const std::string& v) { controlURL = v; });
    addAsset({"*", "device", "serviceList", "service", "eventSubURL"}, nullptr,
             [this](const std::string& v) { eventURL = v; });
    addAsset(
        {"*", "device", "serviceList", "service"}, [this](const std::string& p) { serviceTag(p); }, nullptr);
    const std::string& location = s->ssdpdevice().location;
    if (parseFromURL(location) != 0) return -1;
    std::string base = location;
    // URLBase replaces the LOCATION as base only if it belongs to the same device. With the
    // LOCATION on port 49152, a URLBase on port 80 of that host is ignored and the LOCATION stays
    // the base.
    if (!s->baseURLString.empty() && isDeviceURL(location, s->baseURLString)) base = s->baseURLString;
    if (isHttpUrl(base)) s->baseURL = base;
    // Every address the description gives for the service must be on the device's own host; a service that names
    // another is not used at all (no description fetch, no control, no subscription).
    for (const std::string* url : {&s->descriptionURL, &s->controlURL, &s->eventURL}) {
        if (url->empty() || s->baseURL.empty()) continue;
        // A plain path takes the host of baseURL and passes. A URL that cannot be resolved comes
        // back empty, which isDeviceURL refuses, so it counts as a foreign one.
        const std::string resolved = resolveUrl(s->baseURL, *url);
        if (isDeviceURL(location, resolved)) continue;
        log("Service %s names %s, not on the device's host; not used", s->urn.c_str(), resolved.c_str());
        s->descriptionURL.clear();
        s->controlURL.clear();
        s->eventURL.clear();
        return -1;
    }

    // Drops the paths of the first pass, so the second document meets only the callbacks
    // registered below.
    clearAllAssets();
    std::vector<std::string> sv = {"scpd", "serviceStateTable", "stateVariable"};
    auto under = [&sv](std::initializer_list<const char*> rest) {
        std::vector<std::string> p = sv;
        for (const char* r : rest)
            p.push_back(r);
        return p;
    };
    addAsset(
        sv, [this](const std::string& p) { stateVariable(p); }, nullptr);
    addAsset(under({"name"}), nullptr, [this](const std::string& v) { mStatevarCache.name = v; });
    addAsset(under({"dataType"}), nullptr, [this](const std::string& v) { mStatevarCache.setDataTypeString(v); });
    addAsset(
        under({"allowedValueRange"}),
        [this](const std::string& p) {
            if (p != "ElementStart") return;
            // Takes over the name and type read so far, so both must come before the range in the
            // document. The copy also brings variableType 1 along, which is why it is set again on
            // the next line.
            static_cast<StateVariable&>(mStatevarRangeCache) = mStatevarCache;
            mStatevarRangeCache.variableType = 3;
            mCachedType = 3;
        },
        nullptr);
    addAsset(under({"allowedValueRange", "minimum"}), nullptr,
             [this](const std::string& v) { mStatevarRangeCache.min = intValue(v); });
    addAsset(under({"allowedValueRange", "maximum"}), nullptr,
             [this](const std::string& v) { mStatevarRangeCache.max = intValue(v); });
    addAsset(
        under({"allowedValueList"}),
        [this](const std::string& p) {
            if (p != "ElementStart") return;
            static_cast<StateVariable&>(mStatevarListCache) = mStatevarCache;
            mStatevarListCache.variableType = 2;
            mCachedType = 2;
        },
        nullptr);
    addAsset(under({"allowedValueList", "allowedValue"}), nullptr,
             [this](const std::string& v) { mStatevarListCache.list.push_back(v); });
    // Stopping here leaves the control and event URLs in place, so process() can still subscribe.
    if (s->descriptionURL.empty() || s->baseURL.empty()) return -1;
    std::string scpd = resolveUrl(s->baseURL, s->descriptionURL);
    if (scpd.empty()) return -1;
    return parseFromURL(scpd);
}

std::shared_ptr<BasicUPnPService> ServiceFactory::allocServiceForSSDPService(const SSDPDBDevice_ObjC& entry,
                                                                             UPnPManager* manager) {
    // Nothing is fetched yet; the caller has to run process(). make_shared gives the ownership
    // that shared_from_this() needs, without which it throws.
    return std::make_shared<BasicUPnPService>(entry, manager);
}

} // namespace upnp
