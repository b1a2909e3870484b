#include "ResourceExplorer/UPNP/ssdp/SSDPDB.h"

#include <algorithm>
#include <chrono>

namespace upnp {

SSDPDB::SSDPDB(Clock clock) : mClock(std::move(clock)) {
    if (!mClock)
        mClock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
}

SSDPDB::~SSDPDB() {
    Stop();
}

int SSDPDB::Start() {
    std::lock_guard<std::mutex> lock(mRunMutex);
    if (mThread.joinable()) return 0;
    mRunning = true;
    mThread = std::thread([this] { CacheControlLoop(); });
    return 0;
}

int SSDPDB::Stop() {
    {
        std::lock_guard<std::mutex> lock(mRunMutex);
        mRunning = false;
    }
    mRunCond.notify_all();
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
    return 0;
}

void SSDPDB::CacheControlLoop() {
    std::unique_lock<std::mutex> lock(mRunMutex);
    while (mRunning) {
        mRunCond.wait_for(lock, std::chrono::seconds(kSweepSeconds), [this] { return !mRunning; });
        if (!mRunning) break;
        lock.unlock();
        PurgeExpired();
        lock.lock();
    }
}

SSDPDBDevice* SSDPDB::InsertDevice(const char* usn, uint32_t len) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto entry = std::make_unique<SSDPDBDevice>();
    entry->usn.assign(usn, len);
    mDevices.push_back(std::move(entry));
    return mDevices.back().get();
}

SSDPDBDevice* SSDPDB::GetDevice(const char* usn, uint32_t len) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (auto& d : mDevices)
        if (d->usn.size() == len && d->usn.compare(0, len, usn, len) == 0) return d.get();
    return nullptr;
}

std::vector<SSDPDBDevice*> SSDPDB::GetDevices() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<SSDPDBDevice*> out;
    for (auto& d : mDevices)
        out.push_back(d.get());
    return out;
}

int SSDPDB::DeleteDevicesByUuid(const char* uuid, uint32_t len) {
    size_t removed = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        std::string key(uuid, len);
        auto before = mDevices.size();
        mDevices.erase(std::remove_if(mDevices.begin(), mDevices.end(), [&](auto& d) { return d->uuid == key; }),
                       mDevices.end());
        removed = before - mDevices.size();
    }
    if (removed) Notify(1);
    return 0;
}

int SSDPDB::PurgeExpired() {
    size_t removed = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        double now = Now();
        auto before = mDevices.size();
        mDevices.erase(std::remove_if(mDevices.begin(), mDevices.end(), [&](auto& d) { return d->expires <= now; }),
                       mDevices.end());
        removed = before - mDevices.size();
    }
    if (removed) Notify(1);
    return static_cast<int>(removed);
}

int SSDPDB::DeviceUpdate(SSDPDBDevice*) {
    Notify(1);
    return 0;
}

int SSDPDB::ServiceUpdate(SSDPDBDevice*) {
    Notify(2);
    return 0;
}

void SSDPDB::Notify(int kind) {
    std::vector<std::shared_ptr<SSDPDBObserver>> observers;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        observers = mObservers;
    }
    // Observers take the device database's and the bridge's locks, which rank before ours: never call them locked.
    for (auto& o : observers) {
        int k = kind;
        o->SSDPDBChanged(&k);
    }
}

int SSDPDB::AddObserver(const std::shared_ptr<SSDPDBObserver>& observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
    mObservers.push_back(observer);
    return 0;
}

int SSDPDB::RemoveObserver(const std::shared_ptr<SSDPDBObserver>& observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = std::find(mObservers.begin(), mObservers.end(), observer);
    if (it != mObservers.end()) mObservers.erase(it);
    return 0;
}

} // namespace upnp
