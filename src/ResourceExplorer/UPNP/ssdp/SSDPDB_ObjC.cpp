/*
 * Passes changes of the cache on to the observers of the object layer and gives them copies they
 * can read without the cache's lock. A notice comes through SSDPDB_Observer_wrapper into
 * tellObservers, which calls the observers before and after marking the snapshot stale;
 * SSDPObjCDevices then rebuilds it on demand. The wrapper is shared with the cache and can outlive
 * the bridge, so the destructor detaches it. The cache belongs to the endpoint, which must outlive
 * the bridge.
 */
#include "ResourceExplorer/UPNP/ssdp/SSDPDB_ObjC.h"

#include "ResourceExplorer/UPNP/ssdp/SSDP.h"

#include <algorithm>

namespace upnp {

namespace {
std::string ascii(const std::string& s) {
    // One byte above 0x7f empties the whole text. The loop variable is unsigned because such bytes
    // would be negative as signed chars and pass the test.
    for (unsigned char c : s)
        if (c > 0x7f) return std::string();
    return s;
}
} // namespace

SSDPDBDevice_ObjC::SSDPDBDevice_ObjC(const SSDPDBDevice& d)
    : isdevice(d.isdevice == 1), isroot(d.isroot == 1), isservice(d.isservice == 1), uuid(ascii(d.uuid)),
      urn(ascii(d.urn)), usn(ascii(d.usn)), type(ascii(d.type)), version(ascii(d.version)), host(ascii(d.host)),
      location(ascii(d.location)), ip(d.ip), port(d.port), altLocation(ascii(d.altLocation)) {}

int SSDPDB_Observer_wrapper::SSDPDBChanged(int*) {
    // Held for the whole call into the bridge, which is what makes Detach wait for a running
    // notice.
    std::lock_guard<std::mutex> lock(mCallMutex);
    if (mBridge) mBridge->SSDPDBUpdate();
    return 0;
}

int SSDPDB_Observer_wrapper::SSDPDBChangedEntries(int*, const std::vector<SSDPDBChange>& changes) {
    std::lock_guard<std::mutex> lock(mCallMutex);
    if (mBridge) mBridge->SSDPDBApply(changes);
    return 0;
}

void SSDPDB_Observer_wrapper::Detach() {
    std::lock_guard<std::mutex> lock(mCallMutex);
    mBridge = nullptr;
}

SSDPDB_ObjC::SSDPDB_ObjC(SSDP* ssdp)
    : mSSDP(ssdp ? ssdp : UPNP::GetInstance()->GetSSDP()), mCache(mSSDP->GetDB()),
      mDevices(std::make_shared<const std::vector<SSDPDBDevice_ObjC>>()) {
    // Registered last, since notices from other threads can arrive as soon as the cache knows the
    // wrapper.
    mWrapper = std::make_shared<SSDPDB_Observer_wrapper>(this);
    mCache->AddObserver(mWrapper);
}

SSDPDB_ObjC::~SSDPDB_ObjC() {
    // Removal keeps later notices away, but one under way may already have copied the observer
    // list; Detach waits for it or turns it into a no-op.
    mCache->RemoveObserver(mWrapper);
    mWrapper->Detach();
}

int SSDPDB_ObjC::startSSDP() {
    return mSSDP->Start();
}
int SSDPDB_ObjC::stopSSDP() {
    return mSSDP->Stop();
}
int SSDPDB_ObjC::searchSSDP() {
    return mSSDP->Search();
}

void SSDPDB_ObjC::setUserAgentProduct_andOS(const char* product, const char* os) {
    if (os) mSSDP->SetOS(os);
    if (product) mSSDP->SetProduct(product);
}

int SSDPDB_ObjC::addObserver(SSDPDB_ObjC_Observer* observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // An observer added twice is told twice, while removeObserver takes out both. Adding needs
    // only mMutex, so it does not wait for a whole update.
    mObservers.push_back(observer);
    return static_cast<int>(mObservers.size());
}

int SSDPDB_ObjC::removeObserver(SSDPDB_ObjC_Observer* observer) {
    // This mutex is not recursive and tellObservers holds it throughout, so an observer must not
    // remove itself from inside a callback.
    std::lock_guard<std::mutex> update(mUpdateMutex);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
    return static_cast<int>(mObservers.size());
}

SSDPSnapshot SSDPDB_ObjC::SSDPObjCDevices() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mDirty) {
        // A new vector is built instead of changing the old one, so a reader that still holds the
        // previous snapshot sees it unchanged.
        auto devices = std::make_shared<std::vector<SSDPDBDevice_ObjC>>();
        mCache->Lock();
        for (auto* d : mCache->GetDevices())
            devices->emplace_back(*d);
        mCache->Unlock();
        mDevices = devices;
        mDirty = false;
    }
    return mDevices;
}

std::vector<SSDPDBDevice_ObjC> SSDPDB_ObjC::servicesForUUID(const std::string& uuid) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<SSDPDBDevice_ObjC> out;
    mCache->Lock();
    for (auto* d : mCache->GetServicesOfUuid(uuid)) {
        SSDPDBDevice_ObjC e(*d);
        // The same rule as the snapshot's: a text that is not ASCII is no match.
        if (e.isservice && e.uuid == uuid) out.push_back(std::move(e));
    }
    mCache->Unlock();
    return out;
}

void SSDPDB_ObjC::SSDPDBUpdate() {
    tellObservers(nullptr);
}

void SSDPDB_ObjC::SSDPDBApply(const std::vector<SSDPDBChange>& changes) {
    tellObservers(&changes);
}

void SSDPDB_ObjC::tellObservers(const std::vector<SSDPDBChange>* changes) {
    std::lock_guard<std::mutex> update(mUpdateMutex);
    std::vector<SSDPDB_ObjC_Observer*> observers;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        observers = mObservers;
    }
    // Called without mMutex, so an observer can take a lock that ranks before it here.
    // SSDPDBUpdated below runs with mMutex held.
    for (auto* o : observers)
        o->SSDPDBWillUpdate(this);
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mDirty = true;
        if (!changes) SSDPObjCDevices(); // a full rebuild makes the snapshot now
        // The list belongs to the caller and lives only for this call, so the pointer is set back
        // to null after the last observer.
        mChanges = changes;
        for (auto* o : observers)
            o->SSDPDBUpdated(this);
        mChanges = nullptr;
    }
}

} // namespace upnp
