#include "ResourceExplorer/UPNP/UPnPDB.h"

#include "ResourceExplorer/UPNP/UPnPManager.h"

#include <algorithm>

namespace upnp {

UPnPDB::UPnPDB(SSDPDB_ObjC* ssdp, UPnPManager* manager) : mSSDP(ssdp), mManager(manager) {
    mSSDP->addObserver(this);
    mHTTPThread = std::thread([this] { httpThread(); });
}

UPnPDB::~UPnPDB() {
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        mRunning = false;
    }
    mThreadCond.notify_all();
    if (mHTTPThread.joinable()) mHTTPThread.join();
    mSSDP->removeObserver(this);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRootDevices.clear();
    mReadyForDescription.clear();
}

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

std::vector<std::shared_ptr<BasicUPnPDevice>> UPnPDB::rootDevices() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRootDevices;
}

size_t UPnPDB::descriptionQueueSize() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mReadyForDescription.size();
}

std::shared_ptr<BasicUPnPDevice> UPnPDB::addToDescriptionQueue(const SSDPDBDevice_ObjC& entry) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (auto& d : mReadyForDescription)
        if (d->usn == entry.usn) return d;
    auto device = mManager->deviceFactory()->allocDeviceForSSDPDevice(entry, mManager);
    mReadyForDescription.push_back(device);
    mThreadCond.notify_all();
    return device;
}

std::vector<SSDPDBDevice_ObjC> UPnPDB::getSSDPServicesFor(const BasicUPnPDevice& device) {
    return getSSDPServicesForUUID(device.uuid);
}

std::vector<SSDPDBDevice_ObjC> UPnPDB::getSSDPServicesForUUID(const std::string& uuid) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSSDP->lock();
    SSDPSnapshot snapshot = mSSDP->SSDPObjCDevices();
    mSSDP->unlock();
    std::vector<SSDPDBDevice_ObjC> out;
    for (const auto& e : *snapshot)
        if (e.isservice && e.uuid == uuid) out.push_back(e);
    return out;
}

void UPnPDB::SSDPDBWillUpdate(SSDPDB_ObjC*) {
    // Held until the end of SSDPDBUpdated, so readers never see the snapshot half rebuilt.
    mMutex.lock();
}

void UPnPDB::SSDPDBUpdated(SSDPDB_ObjC* sender) {
    for (auto& d : mRootDevices)
        d->isFound = false;
    SSDPSnapshot snapshot = sender->SSDPObjCDevices();
    for (const auto& e : *snapshot) {
        if (e.isroot || !e.isdevice) continue;
        auto it = std::find_if(mRootDevices.begin(), mRootDevices.end(), [&](auto& d) { return d->usn == e.usn; });
        if (it != mRootDevices.end())
            (*it)->isFound = true;
        else
            addToDescriptionQueue(e);
    }
    bool gone = std::any_of(mRootDevices.begin(), mRootDevices.end(), [](auto& d) { return !d->isFound; });
    if (gone) {
        auto observers = mObservers;
        for (auto* o : observers)
            o->UPnPDBWillUpdate(this);
        mRootDevices.erase(
            std::remove_if(mRootDevices.begin(), mRootDevices.end(), [](auto& d) { return !d->isFound; }),
            mRootDevices.end());
        for (auto* o : observers)
            o->UPnPDBUpdated(this);
    }
    mMutex.unlock();
}

void UPnPDB::httpThread() {
    std::unique_lock<std::mutex> threadLock(mThreadMutex);
    while (mRunning) {
        threadLock.unlock();
        for (;;) {
            std::shared_ptr<BasicUPnPDevice> device;
            {
                std::lock_guard<std::recursive_mutex> lock(mMutex);
                if (!mReadyForDescription.empty()) device = mReadyForDescription.front();
            }
            if (!device) break;
            {
                std::lock_guard<std::mutex> l(mThreadMutex);
                if (!mRunning) return;
            }
            // The fetch runs with no lock held.
            int rc = device->loadDeviceDescriptionFromXML();
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            if (rc == 0) {
                auto observers = mObservers;
                for (auto* o : observers)
                    o->UPnPDBWillUpdate(this);
                mRootDevices.push_back(device);
                for (auto* o : observers)
                    o->UPnPDBUpdated(this);
            }
            if (!mReadyForDescription.empty() && mReadyForDescription.front() == device)
                mReadyForDescription.erase(mReadyForDescription.begin());
        }
        threadLock.lock();
        mThreadCond.wait_for(threadLock, std::chrono::seconds(kPollSeconds), [this] {
            if (!mRunning) return true;
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            return !mReadyForDescription.empty();
        });
    }
}

} // namespace upnp
