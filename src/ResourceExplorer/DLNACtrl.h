#pragma once
// DLNA back-end of the explorer layer (handles of type 4): searches the network for media servers, lists them, and
// browses the chosen server's ContentDirectory folder by folder. Containers become folders, item resources become
// files whose URL is the server's http(s) resource URL. Downloads go by URL through the WebDAV back-end.
//
// The SSDP search and every Browse run on the controller's own worker thread, one request after another, so the
// ContentDirectory wrapper is used by one thread at a time and the main loop never waits for a server. The shared
// UPnP control point is taken and given back on threads of the controller's too: making it looks for a network
// interface, ending it unsubscribes from events and joins its threads. Results and device-database changes are
// applied to the handle on the main loop only; a result for a request that a newer one replaced, or for a released
// controller, is dropped.
#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/UPnPDB.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace upnp {
class UPnPManager;
}

class DLNACtrl : public upnp::UPnPDBObserver {
public:
    // One entry of a listing, before it is copied into the handle.
    struct Entry {
        std::string name, url, id;
        int32_t type = EX_ITEM_FILE;
        int64_t size = 0; // -1: the server gave no size
    };

    // The entries a Browse result gives, in order: a folder per container, a file per usable resource of each item
    // (http or https URL without "?"; an image gives one file). Names carry the URL's extension; "/" in a title
    // becomes "_", and a name shorter than two characters becomes "??".
    static std::vector<Entry> entriesFor(const upnp::MediaObjectList& objects);

    explicit DLNACtrl(ex_handle* handle);
    // Waits for the worker and gives the control point back: run it off the main loop (see release()).
    ~DLNACtrl() override;
    // Main loop: cuts the controller off its handle at once (nothing reaches the handle after this) and ends it on
    // a thread of its own, so leaving DLNA never waits for the network.
    static void release(DLNACtrl* ctrl);

    void list(ex_list_callback cb);

    // Database observer: runs on the database's threads with its lock held; hands the server list to the main loop.
    void UPnPDBWillUpdate(upnp::UPnPDB*) override {}
    void UPnPDBUpdated(upnp::UPnPDB* sender) override;

    ex_handle* exp_handle = nullptr;
    ex_list_callback list_callback = nullptr;
    // Main loop only: the devices as the database last reported them, the server being browsed, the media objects
    // of the last Browse, the object ids from the server's root to the current container.
    std::vector<std::shared_ptr<upnp::BasicUPnPDevice>> mDevices;
    std::shared_ptr<upnp::BasicUPnPDevice> selectedDevice;
    upnp::MediaObjectList m_playList;
    std::vector<std::string> pathStack{"0"};
    std::string current_id;
    bool hasCurrent = false;

private:
    struct Job {
        bool search = false;
        uint64_t serial = 0;
        std::shared_ptr<upnp::BasicUPnPDevice> device;
        std::string objectID;
    };

    std::vector<std::shared_ptr<upnp::BasicUPnPDevice>> servers() const;
    void showServers();
    void browse();
    void deliver(std::vector<Entry> entries);
    void devicesChanged();
    void browseDone(uint64_t serial, bool ok, upnp::MediaObjectList objects, std::vector<Entry> entries);
    void post(Job job);
    void run();

    std::atomic<upnp::UPnPManager*> mManager{nullptr}; // set by the worker once it has the control point
    bool mObserving = false;                           // the worker registered with the database
    uint64_t mSerial = 0;                              // main loop: the newest listing request
    std::shared_ptr<DLNACtrl*> mAlive;                 // main loop; reset when the handle lets go
    const std::weak_ptr<DLNACtrl*> mWeak;              // any thread: whether mAlive still lives
    std::atomic<bool> mDevicesPosted{false};           // a device-list refresh waits on the main loop
    // Main loop: where the entries the handle holds were listed, to go back to when a Browse fails.
    struct Shown {
        int32_t state = 0;
        std::shared_ptr<upnp::BasicUPnPDevice> device;
        std::vector<std::string> pathStack{"0"};
        std::string currentId;
        bool hasCurrent = false;
    } mShown;

    std::mutex mMutex; // the job queue and mStop
    std::condition_variable mCond;
    std::deque<Job> mJobs;
    bool mStop = false;
    std::thread mWorker;
};

void init_dlna(ex_handle* h);
void list_dlna(ex_handle* h, ex_list_callback cb);
void release_dlna(ex_handle* h);
