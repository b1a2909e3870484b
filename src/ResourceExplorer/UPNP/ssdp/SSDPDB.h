#pragma once
// The SSDP announcement cache: one entry per announced USN. Each entry lives as long as its announcement's max-age
// says; a repeated announcement refreshes it, a byebye removes it, and a sweep every 30 s drops what has expired.
// Entries are indexed by USN and by uuid, and every change is told to the observers as what changed, so the work of
// one datagram does not grow with the number of cached entries.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace upnp {

struct SSDPDBDevice {
    uint8_t isdevice = 0;
    uint8_t isroot = 0;
    uint8_t isservice = 0;
    std::string uuid;
    std::string urn;
    std::string usn;
    std::string type;
    std::string version;
    std::string host;
    std::string location;
    uint32_t ip = 0;    // network byte order
    uint16_t port = 0;  // host byte order
    double expires = 0; // on the cache's clock
    // Another description address the device was announced under lately. The entry stays at `location` while that
    // still answers (a device on two interfaces is announced from both); the device database moves it otherwise.
    std::string altLocation, altHost;
    uint32_t altIp = 0;
    uint16_t altPort = 0;
};

// One change of the cache, with a copy of the entry as it is (or was, for a removal).
struct SSDPDBChange {
    enum Op {
        Added,   // a new entry
        Moved,   // an entry moved to another description address (its old one stopped answering)
        Seen,    // a device entry announced again (at its address, or at another one kept as its alternate)
        Removed, // byebye or expiry
    };
    Op op = Added;
    SSDPDBDevice entry;
};

class SSDPDBObserver {
public:
    virtual ~SSDPDBObserver() = default;
    // kind 1: device entries added or entries removed; kind 2: a service entry added.
    virtual int SSDPDBChanged(int* kind) = 0;
    // The same notice with what changed; observers that follow changes one by one take this one.
    virtual int SSDPDBChangedEntries(int* kind, const std::vector<SSDPDBChange>&) { return SSDPDBChanged(kind); }
};

class SSDPDB {
public:
    using Clock = std::function<double()>; // seconds, monotonic
    static constexpr int kSweepSeconds = 30;

    explicit SSDPDB(Clock clock = {});
    ~SSDPDB();
    SSDPDB(const SSDPDB&) = delete;
    SSDPDB& operator=(const SSDPDB&) = delete;

    // The sweep thread (joinable); Stop wakes and joins it.
    int Start();
    int Stop();
    void Lock() { mMutex.lock(); }
    void Unlock() { mMutex.unlock(); }

    // The caller holds the lock while it fills or reads entries. InsertDevice takes the entry's uuid from its USN.
    SSDPDBDevice* InsertDevice(const char* usn, uint32_t len);
    SSDPDBDevice* GetDevice(const char* usn, uint32_t len);
    // Every entry in the order of insertion (a walk of the whole cache).
    std::vector<SSDPDBDevice*> GetDevices();
    // The service entries of one uuid (the caller holds the lock).
    std::vector<SSDPDBDevice*> GetServicesOfUuid(const std::string& uuid);
    size_t Count();
    // Removes every entry of the uuid and tells the observers (kind 1) after unlocking when any went.
    int DeleteDevicesByUuid(const char* uuid, uint32_t len);
    // Expiry of an entry from its max-age; the caller holds the lock.
    void SetMaxAge(SSDPDBDevice* entry, int maxAge) { entry->expires = Now() + maxAge; }
    // The device of `uuid` no longer answers at `location`: every entry of it there moves to the alternate address
    // its device entry was announced under, and the observers are told (kind 1). Returns the number moved.
    int MoveToAlternate(const std::string& uuid, const std::string& location);
    // Removes the entries whose max-age has run out and tells the observers once (kind 1); returns the count.
    int PurgeExpired();
    double Now() const { return mClock(); }

    // Notices for a changed entry, sent by the announcement handlers after they released the lock.
    int DeviceUpdate(const SSDPDBChange& change);
    int ServiceUpdate(const SSDPDBChange& change);
    int AddObserver(const std::shared_ptr<SSDPDBObserver>& observer);
    int RemoveObserver(const std::shared_ptr<SSDPDBObserver>& observer);

private:
    using EntryList = std::list<std::unique_ptr<SSDPDBDevice>>;

    void Notify(int kind, const std::vector<SSDPDBChange>& changes);
    void CacheControlLoop();
    // Unlinks one entry from the list and both indexes; the caller holds the lock.
    std::unique_ptr<SSDPDBDevice> Erase(EntryList::iterator it);

    EntryList mDevices;
    std::unordered_map<std::string, EntryList::iterator> mByUsn;
    std::unordered_multimap<std::string, EntryList::iterator> mByUuid;
    std::vector<std::shared_ptr<SSDPDBObserver>> mObservers;
    std::recursive_mutex mMutex;
    Clock mClock;
    std::mutex mRunMutex;
    std::condition_variable mRunCond;
    bool mRunning = false;
    std::thread mThread;
};

} // namespace upnp
