/*
 * Keeps the entries in one list in order of insertion, with a hash index by USN and another by
 * uuid whose values are list iterators; these stay valid while other entries come and go. Changes
 * are made under mMutex, gathered as copies and told to the observers once the lock is released.
 * mMutex is recursive, so a caller can hold Lock around InsertDevice or GetDevice, but it must
 * have let go before it calls a method that notifies. The sweep thread waits on a mutex of its
 * own, mRunMutex, and calls PurgeExpired between waits.
 */
#include "ResourceExplorer/UPNP/ssdp/SSDPDB.h"

#include <algorithm>
#include <chrono>

namespace upnp {

namespace {

// The uuid part of a USN: up to (not including) its second ':', or the whole USN when it has one ':' at most.
std::string uuidOfUsn(const std::string& usn) {
    // For "uuid:ab::upnp:rootdevice" the colons are at 4 and 7, which gives "uuid:ab". ParseUSN
    // cuts at the same place, so its uuid can be used as a key of this index.
    const size_t first = usn.find(':');
    if (first == std::string::npos) return usn;
    const size_t second = usn.find(':', first + 1);
    return second == std::string::npos ? usn : usn.substr(0, second);
}

} // namespace

SSDPDB::SSDPDB(Clock clock) : mClock(std::move(clock)) {
    // The default is the steady clock, so setting the system time neither expires entries nor
    // prolongs them.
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
        // The flag changes under the mutex, so the sweep thread cannot miss it between testing its
        // condition and starting to wait.
        std::lock_guard<std::mutex> lock(mRunMutex);
        mRunning = false;
    }
    mRunCond.notify_all();
    // A call from the sweep thread itself, for example by an observer, skips the join, since a
    // thread cannot join itself.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
    return 0;
}

void SSDPDB::CacheControlLoop() {
    std::unique_lock<std::mutex> lock(mRunMutex);
    while (mRunning) {
        // Returns after 30 s or as soon as Stop clears the flag; the condition also absorbs
        // spurious wakeups.
        mRunCond.wait_for(lock, std::chrono::seconds(kSweepSeconds), [this] { return !mRunning; });
        if (!mRunning) break;
        // The sweep calls observers, so it runs unlocked; otherwise Stop could not even set the
        // flag until they had returned.
        lock.unlock();
        PurgeExpired();
        lock.lock();
    }
}

SSDPDBDevice* SSDPDB::InsertDevice(const char* usn, uint32_t len) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto entry = std::make_unique<SSDPDBDevice>();
    // USN and uuid are the index keys by which Erase finds the entry again, so they must not be
    // changed later. The caller fills the other fields, `expires` included, before it unlocks, as
    // a sweep would drop an entry whose expiry is still 0.
    entry->usn.assign(usn, len);
    entry->uuid = uuidOfUsn(entry->usn);
    // One entry per USN: a second insert of the same USN replaces the first.
    auto old = mByUsn.find(entry->usn);
    if (old != mByUsn.end()) Erase(old->second);
    auto it = mDevices.insert(mDevices.end(), std::move(entry));
    mByUsn.emplace((*it)->usn, it);
    mByUuid.emplace((*it)->uuid, it);
    return it->get();
}

SSDPDBDevice* SSDPDB::GetDevice(const char* usn, uint32_t len) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mByUsn.find(std::string(usn, len));
    // The pointer is good only while the caller holds the lock, since a sweep or a byebye may
    // delete the entry afterwards.
    return it == mByUsn.end() ? nullptr : it->second->get();
}

std::vector<SSDPDBDevice*> SSDPDB::GetDevices() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<SSDPDBDevice*> out;
    out.reserve(mDevices.size());
    for (auto& d : mDevices)
        out.push_back(d.get());
    return out;
}

std::vector<SSDPDBDevice*> SSDPDB::GetServicesOfUuid(const std::string& uuid) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<SSDPDBDevice*> out;
    auto range = mByUuid.equal_range(uuid);
    for (auto it = range.first; it != range.second; ++it)
        if ((*it->second)->isservice) out.push_back(it->second->get());
    return out;
}

size_t SSDPDB::Count() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDevices.size();
}

std::unique_ptr<SSDPDBDevice> SSDPDB::Erase(EntryList::iterator it) {
    // The entry is taken out of its node first: its texts are still needed as keys, and the node
    // is destroyed below.
    std::unique_ptr<SSDPDBDevice> entry = std::move(*it);
    mByUsn.erase(entry->usn);
    auto range = mByUuid.equal_range(entry->uuid);
    for (auto u = range.first; u != range.second; ++u)
        if (u->second == it) {
            // Several entries can share a uuid, so the one to unlink is told by its list position.
            // Erasing ends the loop because it invalidates `u`.
            mByUuid.erase(u);
            break;
        }
    mDevices.erase(it);
    return entry;
}

int SSDPDB::DeleteDevicesByUuid(const char* uuid, uint32_t len) {
    std::vector<SSDPDBChange> removed;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Collected first, because Erase removes items from the very index range being walked.
        std::vector<EntryList::iterator> victims;
        auto range = mByUuid.equal_range(std::string(uuid, len));
        for (auto it = range.first; it != range.second; ++it)
            victims.push_back(it->second);
        for (auto it : victims)
            removed.push_back({SSDPDBChange::Removed, std::move(*Erase(it))});
    }
    if (!removed.empty()) Notify(1, removed);
    return 0;
}

int SSDPDB::MoveToAlternate(const std::string& uuid, const std::string& location) {
    std::vector<SSDPDBChange> moved;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto range = mByUuid.equal_range(uuid);
        // The new address is the one the device itself (not one of its services) was announced under.
        const SSDPDBDevice* device = nullptr;
        for (auto it = range.first; it != range.second; ++it) {
            const SSDPDBDevice& e = **it->second;
            // An alternate known only to a service or root entry does not count, and without a
            // device entry that has one nothing moves.
            if (e.isdevice && !e.isroot && e.location == location && !e.altLocation.empty()) device = &e;
        }
        if (!device) return 0;
        // Copied out before the loop, which overwrites and clears the fields of this device entry
        // too.
        const std::string to = device->altLocation, host = device->altHost;
        const uint32_t ip = device->altIp;
        const uint16_t port = device->altPort;
        for (auto it = range.first; it != range.second; ++it) {
            SSDPDBDevice& e = **it->second;
            // Entries of the same uuid at some other address stay there; with location A and
            // alternate B only those at A go to B.
            if (e.location != location) continue;
            e.location = to;
            e.host = host;
            e.ip = ip;
            e.port = port;
            e.altLocation.clear();
            e.altHost.clear();
            e.altIp = 0;
            e.altPort = 0;
            moved.push_back({SSDPDBChange::Moved, e});
        }
    }
    if (!moved.empty()) Notify(1, moved);
    return static_cast<int>(moved.size());
}

int SSDPDB::PurgeExpired() {
    std::vector<SSDPDBChange> removed;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // One reading of the clock serves the whole sweep. An entry announced at second 100 with a
        // max-age of 1800 expires at 1900 and goes with the first sweep at or after that, so it
        // can stay about 30 s longer.
        const double now = Now();
        for (auto it = mDevices.begin(); it != mDevices.end();) {
            // Taken before Erase, which invalidates `it`.
            auto next = std::next(it);
            if ((*it)->expires <= now) removed.push_back({SSDPDBChange::Removed, std::move(*Erase(it))});
            it = next;
        }
    }
    if (!removed.empty()) Notify(1, removed);
    return static_cast<int>(removed.size());
}

int SSDPDB::DeviceUpdate(const SSDPDBChange& change) {
    Notify(1, {change});
    return 0;
}

int SSDPDB::ServiceUpdate(const SSDPDBChange& change) {
    Notify(2, {change});
    return 0;
}

void SSDPDB::Notify(int kind, const std::vector<SSDPDBChange>& changes) {
    std::vector<std::shared_ptr<SSDPDBObserver>> observers;
    {
        // The copied shared pointers keep each observer alive during its call and let it add or
        // remove observers. One removed meanwhile may still get this notice.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        observers = mObservers;
    }
    // Observers take the device database's and the bridge's locks, which rank before ours: never call them locked.
    for (auto& o : observers) {
        // Each observer gets a copy of its own, so a value written by one does not reach the next.
        int k = kind;
        o->SSDPDBChangedEntries(&k, changes);
    }
}

int SSDPDB::AddObserver(const std::shared_ptr<SSDPDBObserver>& observer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Adding a known observer again moves it to the end, so it is still told once per change.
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
