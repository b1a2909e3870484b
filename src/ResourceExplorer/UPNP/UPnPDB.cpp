/*
 * Keeps a list of described devices in step with the SSDP cache. Cache updates decide, under
 * mMutex, which devices leave, which are queued for description and which addresses are probed
 * first. One worker thread fetches descriptions and probes addresses with no lock held, then takes
 * mMutex to publish the outcome. mQueued names the device currently wanted for each usn, so an
 * older object still waiting in mReadyForDescription is recognized and dropped. mThreadMutex
 * guards mRunning and is never taken while mMutex is held.
 */
#include "ResourceExplorer/UPNP/UPnPDB.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "platform/foundation/ThreadPriority.h"

#include <algorithm>

namespace upnp {

UPnPDB::UPnPDB(SSDPDB_ObjC* ssdp, UPnPManager* manager) : mSSDP(ssdp), mManager(manager) {
    mSSDP->addObserver(this);
    mHTTPThread = std::thread([this] { httpThread(); });
}

// The flag is changed under mThreadMutex so that the worker cannot miss it between its check and
// its sleep. That lock is released before the join, because the worker needs it to finish; a
// description load in progress is waited for.
UPnPDB::~UPnPDB() {
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        mRunning = false;
    }
    mThreadCond.notify_all();
    if (mHTTPThread.joinable()) mHTTPThread.join();
    mSSDP->removeObserver(this);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRootByUsn.clear();
    mRootDevices.clear();
    mQueued.clear();
    mReadyForDescription.clear();
}

// Observers are kept as plain pointers and not owned, so each must be removed before it is
// destroyed. The result is the number now registered.
int UPnPDB::addObserver(UPnPDBObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mObservers.push_back(observer);
    return static_cast<int>(mObservers.size());
}

int UPnPDB::removeObserver(UPnPDBObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
    return static_cast<int>(mObservers.size());
}

// The copy shares ownership, so devices in it stay valid for the caller even after they leave the
// database.
std::vector<std::shared_ptr<BasicUPnPDevice>> UPnPDB::rootDevices() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return {mRootDevices.begin(), mRootDevices.end()};
}

size_t UPnPDB::descriptionQueueSize() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mQueued.size();
}

// Returns the device already waiting for this usn, if there is one, so repeated calls do not cause
// repeated fetches. The device returned has not necessarily been described yet.
std::shared_ptr<BasicUPnPDevice> UPnPDB::addToDescriptionQueue(const SSDPDBDevice_ObjC& entry) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mQueued.find(entry.usn);
    if (it != mQueued.end()) return it->second;
    return queue(entry);
}

// Call with mMutex held. A device already queued under the same usn is displaced from mQueued; its
// old place in mReadyForDescription remains, and the worker skips it there.
std::shared_ptr<BasicUPnPDevice> UPnPDB::queue(const SSDPDBDevice_ObjC& entry) {
    auto device = mManager->deviceFactory()->allocDeviceForSSDPDevice(entry, mManager);
    mQueued[entry.usn] = device;
    mReadyForDescription.push_back(device);
    mThreadCond.notify_all();
    return device;
}

std::vector<SSDPDBDevice_ObjC> UPnPDB::getSSDPServicesFor(const BasicUPnPDevice& device) {
    return getSSDPServicesForUUID(device.uuid);
}

std::vector<SSDPDBDevice_ObjC> UPnPDB::getSSDPServicesForUUID(const std::string& uuid) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSSDP->servicesForUUID(uuid);
}

void UPnPDB::SSDPDBWillUpdate(SSDPDB_ObjC*) {
    // Held until the end of SSDPDBUpdated, so readers never see the snapshot half rebuilt.
    mMutex.lock();
}

// Decides what one cache entry means for the tables; call with mMutex held. A device described at
// address A and announced again at A is just marked found, or probed if an alternate exists.
// Announced at B, it is put on the leaving list and queued anew. Usns to drop are only collected,
// because the caller may still be walking the snapshot.
void UPnPDB::follow(const SSDPDBDevice_ObjC& entry, bool removed, std::vector<std::string>& leaving) {
    if (entry.isroot || !entry.isdevice) return;
    auto described = mRootByUsn.find(entry.usn);
    auto queued = mQueued.find(entry.usn);
    if (removed) {
        if (described != mRootByUsn.end()) leaving.push_back(entry.usn);
        // The worker finds no match for the device in mQueued any more and discards it, even if
        // its description is being loaded at that moment.
        if (queued != mQueued.end()) mQueued.erase(queued);
        return;
    }
    if (described != mRootByUsn.end()) {
        (*described->second)->isFound = true;
        if ((*described->second)->xmlLocation == entry.location) {
            if (!entry.altLocation.empty()) probe(entry);
            return;
        }
        // Described from an address the device was moved away from: it goes, and comes back from the new one.
        leaving.push_back(entry.usn);
    }
    if (queued != mQueued.end() && queued->second->xmlLocation == entry.location) return;
    if (described == mRootByUsn.end() && !entry.altLocation.empty()) {
        // Not described, with another address on offer: see first whether this one answers at all.
        probe(entry);
        return;
    }
    queue(entry);
}

void UPnPDB::probe(const SSDPDBDevice_ObjC& entry) {
    // One waiting probe per usn is enough; runProbes clears the mark when it takes the probe, so a
    // later announcement can ask for another.
    if (!mProbing.insert(entry.usn).second) return;
    mProbes.push_back(entry);
    mThreadCond.notify_all();
}

// Runs on the worker thread until no probe is left. A silent address is given up for the
// alternate, and the cache's notification then leads back into follow(). One that answers has its
// device queued for description.
void UPnPDB::runProbes() {
    for (;;) {
        SSDPDBDevice_ObjC entry;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            if (mProbes.empty()) return;
            entry = mProbes.front();
            mProbes.pop_front();
            mProbing.erase(entry.usn);
        }
        {
            std::lock_guard<std::mutex> l(mThreadMutex);
            if (!mRunning) return;
        }
        // No lock is held: the move tells the cache's observers, this database among them.
        if (!addressAnswers(entry.location, kProbeTimeoutMs)) {
            mSSDP->cache()->MoveToAlternate(entry.uuid, entry.location);
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The device may have been described or queued while the probe ran without the lock, and a
        // device under probe may have been described all along; neither needs another fetch.
        if (!mRootByUsn.count(entry.usn) && !mQueued.count(entry.usn)) queue(entry);
    }
}

// Call with mMutex held. With nothing to remove, observers hear nothing.
void UPnPDB::removeDevices(const std::vector<std::string>& usns) {
    if (usns.empty()) return;
    // A copy, because an observer may add or remove observers from its callback. One removed
    // during the round still receives the rest of it.
    auto observers = mObservers;
    for (auto* o : observers)
        o->UPnPDBWillUpdate(this);
    for (const auto& usn : usns) {
        auto it = mRootByUsn.find(usn);
        if (it == mRootByUsn.end()) continue;
        // The map entry holds the list position, so the list element has to go first. Usns listed
        // twice or never described were skipped above.
        mRootDevices.erase(it->second);
        mRootByUsn.erase(it);
    }
    for (auto* o : observers)
        o->UPnPDBUpdated(this);
}

// Entered with mMutex already locked by SSDPDBWillUpdate and unlocks it at the end, so the two
// calls must come in pairs on the same thread. Removals wait until the entries have been looked
// at. Since the worker needs mMutex to publish, a moved device has left the list before its new
// description can enter it.
void UPnPDB::SSDPDBUpdated(SSDPDB_ObjC* sender) {
    std::vector<std::string> leaving;
    if (const auto* changes = sender->changes()) {
        for (const auto& c : *changes)
            follow(SSDPDBDevice_ObjC(c.entry), c.op == SSDPDBChange::Removed, leaving);
    } else {
        // A whole new snapshot: every device entry is looked at, and described devices it lacks have left.
        for (auto& d : mRootDevices)
            d->isFound = false;
        SSDPSnapshot snapshot = sender->SSDPObjCDevices();
        for (const auto& e : *snapshot)
            follow(e, false, leaving);
        for (auto& d : mRootDevices)
            if (!d->isFound) leaving.push_back(d->usn);
    }
    removeDevices(leaving);
    mMutex.unlock();
}

// Alternates between emptying the description queue, running probes and sleeping. threadLock is
// released during the work, so that the destructor can clear mRunning at that time.
void UPnPDB::httpThread() {
    platform::runInBackground("ks-upnp-http");
    std::unique_lock<std::mutex> threadLock(mThreadMutex);
    while (mRunning) {
        threadLock.unlock();
        for (;;) {
            std::shared_ptr<BasicUPnPDevice> device;
            bool wanted = false;
            {
                std::lock_guard<std::recursive_mutex> lock(mMutex);
                if (mReadyForDescription.empty()) break;
                // A wanted device stays at the front while it loads. Others are only appended at
                // the back and only this thread pops, so the pop after the load removes the same
                // device.
                device = mReadyForDescription.front();
                auto q = mQueued.find(device->usn);
                wanted = q != mQueued.end() && q->second == device;
                if (!wanted) mReadyForDescription.pop_front();
            }
            if (!wanted) continue;
            {
                std::lock_guard<std::mutex> l(mThreadMutex);
                if (!mRunning) return;
            }
            // The fetch runs with no lock held.
            int rc = device->loadDeviceDescriptionFromXML();
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mReadyForDescription.pop_front();
            auto q = mQueued.find(device->usn);
            // A device replaced or gone from the cache while its description loaded is dropped.
            if (q == mQueued.end() || q->second != device) continue;
            mQueued.erase(q);
            // A failed load is not repeated here, but the usn has left mQueued, so a later
            // announcement can queue it again.
            if (rc != 0) continue;
            // Observers run with mMutex held. They may call back into the database on this thread
            // because the mutex is recursive, but must not wait for another thread that needs it.
            auto observers = mObservers;
            for (auto* o : observers)
                o->UPnPDBWillUpdate(this);
            // A device can be queued while one with its usn is still listed, as
            // addToDescriptionQueue does not look at the described ones; the new object takes its
            // place.
            auto old = mRootByUsn.find(device->usn);
            if (old != mRootByUsn.end()) {
                mRootDevices.erase(old->second);
                mRootByUsn.erase(old);
            }
            mRootByUsn[device->usn] = mRootDevices.insert(mRootDevices.end(), device);
            for (auto* o : observers)
                o->UPnPDBUpdated(this);
        }
        runProbes();
        threadLock.lock();
        // Work is announced without mThreadMutex, so a notification can fall between the predicate
        // and the sleep; the time limit makes sure such work is still picked up. The predicate
        // locks mMutex inside mThreadMutex, and taking the two in the opposite order elsewhere
        // could deadlock.
        mThreadCond.wait_for(threadLock, std::chrono::seconds(kPollSeconds), [this] {
            if (!mRunning) return true;
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            return !mReadyForDescription.empty() || !mProbes.empty();
        });
    }
}

} // namespace upnp
