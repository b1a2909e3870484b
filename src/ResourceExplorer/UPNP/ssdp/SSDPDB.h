#pragma once
// The SSDP announcement cache: one entry per announced USN. Each entry lives as long as its announcement's max-age
// says; a repeated announcement refreshes it, a byebye removes it, and a sweep every 30 s drops what has expired.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
};

class SSDPDBObserver {
public:
    virtual ~SSDPDBObserver() = default;
    // kind 1: device entries added or entries removed; kind 2: a service entry added.
    virtual int SSDPDBChanged(int* kind) = 0;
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

    // The caller holds the lock while it fills or reads entries.
    SSDPDBDevice* InsertDevice(const char* usn, uint32_t len);
    SSDPDBDevice* GetDevice(const char* usn, uint32_t len);
    std::vector<SSDPDBDevice*> GetDevices();
    // Removes every entry of the uuid and tells the observers (kind 1) after unlocking when any went.
    int DeleteDevicesByUuid(const char* uuid, uint32_t len);
    // Expiry of an entry from its max-age; the caller holds the lock.
    void SetMaxAge(SSDPDBDevice* entry, int maxAge) { entry->expires = Now() + maxAge; }
    // Removes the entries whose max-age has run out and tells the observers once (kind 1); returns the count.
    int PurgeExpired();
    double Now() const { return mClock(); }

    int DeviceUpdate(SSDPDBDevice* entry);
    int ServiceUpdate(SSDPDBDevice* entry);
    int AddObserver(const std::shared_ptr<SSDPDBObserver>& observer);
    int RemoveObserver(const std::shared_ptr<SSDPDBObserver>& observer);

private:
    void Notify(int kind);
    void CacheControlLoop();

    std::vector<std::unique_ptr<SSDPDBDevice>> mDevices;
    std::vector<std::shared_ptr<SSDPDBObserver>> mObservers;
    std::recursive_mutex mMutex;
    Clock mClock;
    std::mutex mRunMutex;
    std::condition_variable mRunCond;
    bool mRunning = false;
    std::thread mThread;
};

} // namespace upnp
