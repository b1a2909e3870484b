#pragma once
// The bridge between the SSDP cache and the object layer: starts, stops and searches through the endpoint, keeps an
// immutable snapshot of the cache and tells its observers before and after each change. A change of the cache
// reaches the observers as the list of changed entries (`changes()`), and the snapshot is made again only when
// someone reads it, so one datagram costs the same however many devices are cached.
// Lock order of the control point: device database, then this bridge's lock, then the cache's mutex.
#include "ResourceExplorer/UPNP/ssdp/SSDPDB.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace upnp {

class SSDP;
class SSDPDB_ObjC;

// Immutable copy of one cache entry; a text that is not ASCII is left empty.
struct SSDPDBDevice_ObjC {
    explicit SSDPDBDevice_ObjC(const SSDPDBDevice& d);
    SSDPDBDevice_ObjC() = default;
    bool isdevice = false, isroot = false, isservice = false;
    std::string uuid, urn, usn, type, version, host, location;
    uint32_t ip = 0;
    uint16_t port = 0;
    std::string altLocation; // another address the device was announced under; empty when none
};
using SSDPSnapshot = std::shared_ptr<const std::vector<SSDPDBDevice_ObjC>>;

class SSDPDB_ObjC_Observer {
public:
    virtual ~SSDPDB_ObjC_Observer() = default;
    virtual void SSDPDBWillUpdate(SSDPDB_ObjC* sender) = 0;
    virtual void SSDPDBUpdated(SSDPDB_ObjC* sender) = 0;
};

class SSDPDB_Observer_wrapper : public SSDPDBObserver {
public:
    explicit SSDPDB_Observer_wrapper(SSDPDB_ObjC* bridge) : mBridge(bridge) {}
    int SSDPDBChanged(int* kind) override;
    int SSDPDBChangedEntries(int* kind, const std::vector<SSDPDBChange>& changes) override;
    // After this returns no call is in flight and none will come.
    void Detach();

private:
    std::mutex mCallMutex;
    SSDPDB_ObjC* mBridge;
};

class SSDPDB_ObjC {
public:
    // `ssdp` is the endpoint to drive; null takes the process-wide one.
    explicit SSDPDB_ObjC(SSDP* ssdp = nullptr);
    ~SSDPDB_ObjC();
    SSDPDB_ObjC(const SSDPDB_ObjC&) = delete;
    SSDPDB_ObjC& operator=(const SSDPDB_ObjC&) = delete;

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    int startSSDP();
    int stopSSDP();
    int searchSSDP();
    void setUserAgentProduct_andOS(const char* product, const char* os);
    // Observers are not owned; one that goes away removes itself first (removal waits for a rebuild in progress).
    int addObserver(SSDPDB_ObjC_Observer* observer);
    int removeObserver(SSDPDB_ObjC_Observer* observer);
    // A full rebuild: observers see no change list and walk the snapshot.
    void SSDPDBUpdate();
    // The observers' notice of a few changed entries.
    void SSDPDBApply(const std::vector<SSDPDBChange>& changes);
    // Inside SSDPDBUpdated: what changed, or null when the whole snapshot was made again.
    const std::vector<SSDPDBChange>* changes() const { return mChanges; }
    SSDPSnapshot SSDPObjCDevices();
    // The cached service entries of one device uuid (found through the cache's index, not by a walk).
    std::vector<SSDPDBDevice_ObjC> servicesForUUID(const std::string& uuid);
    SSDPDB* cache() { return mCache; }

private:
    // Tells the observers before and after a change; `changes` null for a full rebuild.
    void tellObservers(const std::vector<SSDPDBChange>* changes);

    SSDP* mSSDP;
    SSDPDB* mCache;
    std::shared_ptr<SSDPDB_Observer_wrapper> mWrapper;
    std::mutex mUpdateMutex; // one rebuild at a time; ranks before the database's lock
    std::recursive_mutex mMutex;
    std::vector<SSDPDB_ObjC_Observer*> mObservers;
    SSDPSnapshot mDevices;
    bool mDirty = false; // the cache changed since mDevices was made
    const std::vector<SSDPDBChange>* mChanges = nullptr;
};

} // namespace upnp
