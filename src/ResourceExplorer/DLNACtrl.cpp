#include "ResourceExplorer/DLNACtrl.h"

#include "ResourceExplorer/ExTransfer.h"
#include "ResourceExplorer/UPNP/MediaServer1Device.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadPriority.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

using namespace upnp;

namespace {

// Handles share the process-wide control point; the last one to go ends it. Only the controllers' own threads take
// this mutex, so a handle opened while an old one's control point is still being ended waits on its worker.
std::mutex g_controlPointMutex;
int g_users = 0;

UPnPManager* acquireControlPoint() {
    std::lock_guard<std::mutex> lock(g_controlPointMutex);
    ++g_users;
    return UPnPManager::GetInstance();
}

void releaseControlPoint() {
    std::lock_guard<std::mutex> lock(g_controlPointMutex);
    if (--g_users == 0) UPnPManager::ReleaseInstance();
}

DLNACtrl* ctrlOf(ex_handle* h) {
    return h && h->context ? static_cast<DLNACtrl*>(h->context->controller) : nullptr;
}

bool isMediaServer(const BasicUPnPDevice& d) {
    return d.type.find("MediaServer") != std::string::npos;
}

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The last path component of a URL (after the authority), without query or fragment.
std::string urlLastComponent(const std::string& url) {
    std::string path = url;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a file name ("" when there is none; a leading dot starts no extension).
std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

size_t utf8Length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A title is shown as a file or folder name, and may become a local file name: no path separators in it.
std::string plainName(std::string name) {
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

bool usableUrl(const std::string& url) {
    if (url.empty() || url.find('?') != std::string::npos || url.find("rtsp:/") != std::string::npos) return false;
    const std::string l = lowered(url.substr(0, 8));
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

std::string serverName(const BasicUPnPDevice& d) {
    if (d.friendlyName && !d.friendlyName->empty()) return plainName(*d.friendlyName);
    return d.uuid.empty() ? std::string("Media Server") : d.uuid;
}

void fillItems(ex_handle* h, const std::vector<DLNACtrl::Entry>& entries) {
    ex_free_current_items(h);
    h->items = new ex_item[entries.empty() ? 1 : entries.size()];
    int32_t n = 0;
    for (const auto& e : entries) {
        ex_item& it = h->items[n++];
        copy_utf8(&it.name, e.name.c_str());
        if (!e.url.empty()) copy_utf8(&it.url, e.url.c_str());
        if (!e.id.empty()) copy_utf8(&it.id, e.id.c_str());
        it.type = e.type;
        it.size = e.size;
    }
    h->count = n;
}

} // namespace

std::vector<DLNACtrl::Entry> DLNACtrl::entriesFor(const MediaObjectList& objects) {
    std::vector<Entry> out;
    for (const auto& o : objects) {
        if (!o) continue;
        if (o->isContainer) {
            Entry e;
            e.name = plainName(o->title);
            e.id = o->objectID;
            e.type = EX_ITEM_FOLDER;
            out.push_back(std::move(e));
            continue;
        }
        const auto* item = dynamic_cast<const MediaServer1ItemObject*>(o.get());
        if (!item) continue;
        for (const auto& res : item->resources) {
            std::string url = item->uriCollection.get(res.protocolInfo);
            if (item->resources.size() == 1 && !item->uri.empty()) url = item->uri;
            if (!usableUrl(url)) continue;
            Entry e;
            e.url = url;
            e.type = EX_ITEM_FILE;
            e.size = res.size > 0 ? res.size : -1;
            std::string component = urlLastComponent(url);
            std::string name = item->title;
            if (name.empty()) explorer::percentDecode(component, name);
            const std::string ext = extensionOf(component);
            if (!ext.empty() && strcasecmp(extensionOf(name).c_str(), ext.c_str()) != 0) name += "." + ext;
            name = plainName(name);
            e.name = utf8Length(name) < 2 ? "??" : name;
            out.push_back(std::move(e));
            const std::string l = lowered(ext);
            if (l == "jpg" || l == "bmp") break; // an image is listed once
        }
    }
    return out;
}

DLNACtrl::DLNACtrl(ex_handle* handle) : exp_handle(handle), mAlive(std::make_shared<DLNACtrl*>(this)), mWeak(mAlive) {
    mWorker = std::thread([this] { run(); });
}

DLNACtrl::~DLNACtrl() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
        mJobs.clear();
    }
    mCond.notify_all();
    if (mWorker.joinable()) mWorker.join(); // a Browse under way ends within the SOAP time-out
    if (UPnPManager* m = mManager.load()) {
        // After removeObserver no database thread is inside UPnPDBUpdated.
        if (mObserving) m->DB()->removeObserver(this);
        selectedDevice.reset();
        mShown.device.reset();
        mDevices.clear();
        m_playList.clear();
        releaseControlPoint();
    }
}

void DLNACtrl::release(DLNACtrl* ctrl) {
    if (!ctrl) return;
    {
        std::lock_guard<std::mutex> lock(ctrl->mMutex);
        ctrl->mStop = true;
        ctrl->mJobs.clear();
        ctrl->mAlive.reset(); // whatever the worker or the database posted finds it gone
    }
    ctrl->mCond.notify_all();
    ctrl->exp_handle = nullptr;
    ctrl->list_callback = nullptr;
    // The rest (a Browse to time out, UNSUBSCRIBEs, joins) happens off the main loop. A teardown still under way
    // when the program ends is cut short with it.
    std::thread([ctrl] { delete ctrl; }).detach();
}

std::vector<std::shared_ptr<BasicUPnPDevice>> DLNACtrl::servers() const {
    std::vector<std::shared_ptr<BasicUPnPDevice>> out;
    for (const auto& d : mDevices)
        if (d && isMediaServer(*d)) out.push_back(d);
    return out;
}

void DLNACtrl::deliver(std::vector<Entry> entries) {
    mShown = Shown{exp_handle->dlna_state, selectedDevice, pathStack, current_id, hasCurrent};
    ex_listing_done(exp_handle);
    fillItems(exp_handle, entries);
    if (list_callback) list_callback(exp_handle);
}

void DLNACtrl::showServers() {
    std::vector<Entry> entries;
    if (exp_handle->path && exp_handle->path[0] == '\0') {
        for (const auto& d : servers()) {
            Entry e;
            e.name = serverName(*d);
            e.type = EX_ITEM_MEDIA_SERVER;
            entries.push_back(std::move(e));
        }
    }
    ++mSerial; // a Browse still under way is no longer wanted
    deliver(std::move(entries));
}

void DLNACtrl::list(ex_list_callback cb) {
    list_callback = cb;
    ex_handle* h = exp_handle;
    ex_listing_started(h);
    const int32_t i = h->selected;
    // Up from a server's root: the server list again.
    if (hasCurrent && i < 0 && current_id == "0") {
        for (const auto& d : servers())
            upnp::log("%s ", serverName(*d).c_str());
        h->dlna_state = 1;
        showServers();
        return;
    }
    if (i == EX_REFRESH && h->dlna_state == 1) h->dlna_state = 0;
    if (h->dlna_state == 0) {
        post(Job{true, 0, nullptr, {}});
        h->dlna_state = 1;
        showServers(); // the servers known so far, at once; the search adds the others as they are described
        return;
    }
    if (h->dlna_state == 1) {
        if (i < 0) {
            showServers();
            return;
        }
        h->dlna_state = 2;
        const auto found = servers();
        // An index beyond the list takes the last server found; with none nothing is browsed.
        selectedDevice = found.empty() ? nullptr : found[std::min<size_t>(static_cast<size_t>(i), found.size() - 1)];
        current_id = "0";
        hasCurrent = true;
        pathStack.assign(1, "0");
        browse();
        return;
    }
    // Inside a server.
    if (i < 0) {
        if (pathStack.size() > 1) pathStack.pop_back();
        current_id = pathStack.back();
    } else if (i != EX_REFRESH && i < h->count && h->items && h->items[i].id && h->items[i].type == EX_ITEM_FOLDER) {
        current_id = h->items[i].id;
        pathStack.push_back(current_id);
    }
    browse();
}

void DLNACtrl::browse() {
    const uint64_t serial = ++mSerial;
    // A server described anew (it announced another description address) is a new device object: browse that one.
    if (selectedDevice)
        for (const auto& d : mDevices)
            if (d && d != selectedDevice && d->usn == selectedDevice->usn) {
                selectedDevice = d;
                break;
            }
    if (!std::dynamic_pointer_cast<MediaServer1Device>(selectedDevice)) {
        // No server, or one whose type has no ContentDirectory wrapper here: an empty folder.
        m_playList.clear();
        deliver({});
        return;
    }
    post(Job{false, serial, selectedDevice, current_id});
}

void DLNACtrl::browseDone(uint64_t serial, bool ok, MediaObjectList objects, std::vector<Entry> entries) {
    if (serial != mSerial) return; // another listing was asked for meanwhile
    if (!ok) {
        // A server that did not answer: the entries on screen stay, and so does their place, and it is said.
        exp_handle->dlna_state = mShown.state;
        selectedDevice = mShown.device;
        pathStack = mShown.pathStack;
        current_id = mShown.currentId;
        hasCurrent = mShown.hasCurrent;
        ex_listing_failed(exp_handle);
        ex_send_status(exp_handle, "Networkreaderror");
        return;
    }
    m_playList = std::move(objects);
    deliver(std::move(entries));
}

void DLNACtrl::UPnPDBUpdated(UPnPDB*) {
    // Runs with the database's lock held, possibly once per datagram: a flag and at most one waiting hand-off.
    if (mDevicesPosted.exchange(true)) return;
    std::weak_ptr<DLNACtrl*> alive = mWeak;
    platform::dispatchMain([alive] {
        if (auto p = alive.lock()) (*p)->devicesChanged();
    });
}

void DLNACtrl::devicesChanged() {
    mDevicesPosted = false;
    UPnPManager* m = mManager.load();
    if (!m || !exp_handle) return;
    mDevices = m->DB()->rootDevices();
    if (exp_handle->dlna_state == 1) showServers();
}

void DLNACtrl::post(Job job) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!job.search) // only the newest Browse is wanted
            for (auto it = mJobs.begin(); it != mJobs.end();)
                it = it->search ? it + 1 : mJobs.erase(it);
        mJobs.push_back(std::move(job));
    }
    mCond.notify_one();
}

void DLNACtrl::run() {
    platform::runInBackground("ks-dlna");
    {
        UPnPManager* m = acquireControlPoint();
        mManager = m;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStop) return;
        m->DB()->addObserver(this);
        mObserving = true;
    }
    UPnPDBUpdated(nullptr); // the servers the control point already knows
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mCond.wait(lock, [this] { return mStop || !mJobs.empty(); });
            if (mStop) return;
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        if (job.search) {
            SSDPDB_ObjC* ssdp = mManager.load()->SSDP();
            ssdp->setUserAgentProduct_andOS("UPnP/1.0 DLNADOC/1.50 INTEL_NMPR/2.0 LGE_DLNA_SDK/1.5.0",
                                            "Linux/2.6.31-1.0");
            ssdp->startSSDP();
            ssdp->searchSSDP();
            ssdp->SSDPDBUpdate();
            continue;
        }
        MediaObjectList objects;
        bool ok = true;
        auto server = std::dynamic_pointer_cast<MediaServer1Device>(job.device);
        auto cd = server ? server->contentDirectory() : nullptr;
        if (cd) {
            const int rc = browseAllChildren(*cd, job.objectID, objects, 1000, [this](unsigned, long) {
                std::lock_guard<std::mutex> lock(mMutex);
                return !mStop && mJobs.empty(); // a newer request or the release ends the paging
            });
            if (rc != 0) upnp::log("Browse of %s failed: %d", job.objectID.c_str(), rc);
            ok = rc == 0 || !objects.empty(); // a later page that failed still lists what came
        }
        auto entries = entriesFor(objects);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStop) return;
        }
        std::weak_ptr<DLNACtrl*> alive = mWeak;
        platform::dispatchMain(
            [alive, ok, serial = job.serial, objects = std::move(objects), entries = std::move(entries)]() mutable {
                if (auto p = alive.lock()) (*p)->browseDone(serial, ok, std::move(objects), std::move(entries));
            });
    }
}

void init_dlna(ex_handle* h) {
    auto* ctrl = new DLNACtrl(h);
    h->context->controller = ctrl;
    h->context->list = list_dlna;
    h->context->release = release_dlna;
}

void list_dlna(ex_handle* h, ex_list_callback cb) {
    if (DLNACtrl* ctrl = ctrlOf(h)) ctrl->list(cb);
}

void release_dlna(ex_handle* h) {
    DLNACtrl* ctrl = ctrlOf(h);
    if (!ctrl) return;
    h->context->controller = nullptr;
    DLNACtrl::release(ctrl);
}
