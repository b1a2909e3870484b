#pragma once
// The device database: follows the SSDP cache, fetches the description of each newly announced device on its own
// thread, keeps the described devices and drops those that left the SSDP cache. A device announced under another
// description address too stays where it is while its current address answers, and moves (is described anew from the
// other address) once it does not; one whose description failed is tried again at its next announcement. Devices are
// kept by USN, so a change of the cache costs the same however many devices are known. Lock order: this database's
// lock, then the SSDP bridge's, then the SSDP cache's.
#include "ResourceExplorer/UPNP/BasicUPnPDevice.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPDB_ObjC.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace upnp {

class UPnPDB;
class UPnPManager;

class UPnPDBObserver {
public:
    virtual ~UPnPDBObserver() = default;
    // Both run with the database's lock held: read rootDevices freely, never wait for another thread.
    virtual void UPnPDBWillUpdate(UPnPDB* sender) = 0;
    virtual void UPnPDBUpdated(UPnPDB* sender) = 0;
};

class UPnPDB : public SSDPDB_ObjC_Observer {
public:
    static constexpr int kPollSeconds = 2;
    static constexpr int kProbeTimeoutMs = 3000; // for a connection to a device's current address

    UPnPDB(SSDPDB_ObjC* ssdp, UPnPManager* manager);
    ~UPnPDB() override;

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    int addObserver(UPnPDBObserver* observer);
    int removeObserver(UPnPDBObserver* observer);
    // A copy of the described devices.
    std::vector<std::shared_ptr<BasicUPnPDevice>> rootDevices();
    std::shared_ptr<BasicUPnPDevice> addToDescriptionQueue(const SSDPDBDevice_ObjC& entry);
    size_t descriptionQueueSize();
    std::vector<SSDPDBDevice_ObjC> getSSDPServicesFor(const BasicUPnPDevice& device);
    std::vector<SSDPDBDevice_ObjC> getSSDPServicesForUUID(const std::string& uuid);

    void SSDPDBWillUpdate(SSDPDB_ObjC* sender) override;
    void SSDPDBUpdated(SSDPDB_ObjC* sender) override;

private:
    using DeviceList = std::list<std::shared_ptr<BasicUPnPDevice>>;

    void httpThread();
    // The caller holds the lock.
    std::shared_ptr<BasicUPnPDevice> queue(const SSDPDBDevice_ObjC& entry);
    void follow(const SSDPDBDevice_ObjC& entry, bool removed, std::vector<std::string>& leaving);
    void removeDevices(const std::vector<std::string>& usns);
    // The caller holds the lock: asks the description thread whether the device still answers where it is.
    void probe(const SSDPDBDevice_ObjC& entry);
    void runProbes();

    // The description queue in order of arrival; a device in it that mQueued no longer names was replaced or left
    // the cache while it waited, and is skipped.
    std::deque<std::shared_ptr<BasicUPnPDevice>> mReadyForDescription;
    std::unordered_map<std::string, std::shared_ptr<BasicUPnPDevice>> mQueued; // by USN
    // Devices announced under another address too: the description thread checks that the address they are kept
    // at still answers, and moves them to the other one when it does not. One check per device at a time.
    std::deque<SSDPDBDevice_ObjC> mProbes;
    std::unordered_set<std::string> mProbing; // USNs in mProbes
    DeviceList mRootDevices;
    std::unordered_map<std::string, DeviceList::iterator> mRootByUsn;
    std::recursive_mutex mMutex;
    SSDPDB_ObjC* mSSDP;
    UPnPManager* mManager;
    std::vector<UPnPDBObserver*> mObservers;
    std::mutex mThreadMutex;
    std::condition_variable mThreadCond;
    bool mRunning = true;
    std::thread mHTTPThread;
};

} // namespace upnp
