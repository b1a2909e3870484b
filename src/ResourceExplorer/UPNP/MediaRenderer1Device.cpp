/*
 * Plays the contents of a media server container on a renderer, track by track. MediaPlaylist
 * holds the items, the current index and a play state; play() looks up the current item's metadata
 * on the server, sends the URI and the play command to the renderer, and listens to its transport
 * events. When a track that has really started stops, transportEvent moves the playlist on and
 * calls play() again. The playlist, the protocol data and a running play each have their own
 * mutex, and events arrive with the service's mutex already held, so the play mutex must not be
 * held while registering with the service.
 */
#include "ResourceExplorer/UPNP/MediaRenderer1Device.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

#include <algorithm>

namespace upnp {

namespace {
// These are matched as whole strings, version number included; transportEvent compares a service's
// urn with the first one.
const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
const char* kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";
const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
} // namespace

// ---- MediaPlaylist

int32_t MediaPlaylist::loadWithMediaServer(const std::shared_ptr<MediaServer1Device>& server,
                                           const std::shared_ptr<MediaServer1ContainerObject>& container) {
    if (!server || !container) return -1;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Emptied before the request, so readers see an empty list instead of the old container's
        // items while the server answers. The lock is not held during the request, which would
        // block every getter.
        mPlayList.clear();
        mMediaServer = server;
        mContainer = container;
    }
    int32_t rc = -1;
    MediaObjectList items;
    if (auto cd = server->contentDirectory()) {
        std::string result, returned, total, updateID;
        // Start index "0" with count "0" asks for all children, sorted by ascending title.
        rc = cd->BrowseWithObjectID(container->objectID, "BrowseDirectChildren", "*", "0", "0", "+dc:title", result,
                                    returned, total, updateID);
        if (rc == 0) {
            MediaServerBasicObjectParser parser(items, true);
            parser.parseFromData(result);
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Runs after a failed Browse too: the list is then empty and the state Stopped, and the return
    // code alone tells the failure. The track index goes back to 0, since the old one belonged to
    // another list.
    mPlayList = std::move(items);
    mCurrentTrack = 0;
    mState = Stopped;
    return rc;
}

int32_t MediaPlaylist::setTrackByNumber(int32_t track) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (track < 0 || static_cast<size_t>(track) >= mPlayList.size()) return -1;
    mCurrentTrack = track;
    return track;
}

// Picks the first item with the ID. An unknown ID leaves the current track alone and returns its
// index, so the result does not prove a match.
int32_t MediaPlaylist::setTrackByID(const std::string& objectID) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = 0; i < mPlayList.size(); ++i)
        if (mPlayList[i]->objectID == objectID) {
            mCurrentTrack = static_cast<int32_t>(i);
            break;
        }
    return mCurrentTrack;
}

int32_t MediaPlaylist::nextTrack() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Moves only while playing and does not wrap: with three tracks, index 1 becomes 2, and index
    // 2 gives -1 because 2 + 1 reaches the size. Adding before comparing also covers an empty
    // list.
    if (mState != Playing || mCurrentTrack < 0 || static_cast<size_t>(mCurrentTrack) + 1 >= mPlayList.size()) return -1;
    return ++mCurrentTrack;
}

int32_t MediaPlaylist::prevTrack() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != Playing || mCurrentTrack <= 0 || static_cast<size_t>(mCurrentTrack) > mPlayList.size()) return -1;
    return --mCurrentTrack;
}

// Accepts only the changes between Playing and Stopped. Any other request returns 0 without
// telling the observers, and a playlist that was never loaded returns -1.
int32_t MediaPlaylist::changeState(int32_t state) {
    std::vector<std::shared_ptr<MediaPlaylistObserver>> observers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState == NotLoaded) return -1;
        bool change = (mState == Playing && state == Stopped) || (mState == Stopped && state == Playing);
        if (!change) return 0;
        mState = state;
        // Copied so that the observers are called after the lock is released. The mutex is not
        // recursive, so an observer that asked the playlist for its track or state would otherwise
        // deadlock.
        observers = mObservers;
    }
    for (const auto& o : observers)
        o->StateChanged(state);
    return 0;
}

std::shared_ptr<MediaServer1BasicObject> MediaPlaylist::GetCurrentTrackItem() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Also covers a loaded but empty list, where the index is 0 and there is no item; callers must
    // expect null.
    if (mCurrentTrack < 0 || static_cast<size_t>(mCurrentTrack) >= mPlayList.size()) return nullptr;
    return mPlayList[static_cast<size_t>(mCurrentTrack)];
}

size_t MediaPlaylist::addObserver(const std::shared_ptr<MediaPlaylistObserver>& observer) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (observer) mObservers.push_back(observer);
    return mObservers.size();
}

size_t MediaPlaylist::removeObserver(const std::shared_ptr<MediaPlaylistObserver>& observer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
    return mObservers.size();
}

MediaObjectList MediaPlaylist::playList() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A copy of the list, which stays valid through a later load; the items themselves are shared.
    return mPlayList;
}

int32_t MediaPlaylist::currentTrack() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrentTrack;
}

std::shared_ptr<MediaServer1Device> MediaPlaylist::mediaServer() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMediaServer;
}

std::shared_ptr<MediaServer1ContainerObject> MediaPlaylist::container() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mContainer;
}

int32_t MediaPlaylist::state() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState;
}

// ---- MediaRenderer1Device

// Passes the AVTransport service's events to the device. The device removes it from the service before it ends; the
// service delivers events under the lock that removal takes, so no event reaches a device that has gone.
class MediaRenderer1Device::TransportObserver : public BasicUPnPServiceObserver {
public:
    explicit TransportObserver(MediaRenderer1Device* device) : mDevice(device) {}
    void UPnPEvent(BasicUPnPService* service, const StringMap& events) override {
        mDevice->transportEvent(service, events);
    }

private:
    MediaRenderer1Device* mDevice;
};

MediaRenderer1Device::MediaRenderer1Device(const SSDPDBDevice_ObjC& entry, UPnPManager* manager)
    : BasicUPnPDevice(entry, manager), mObserver(std::make_shared<TransportObserver>(this)) {}

MediaRenderer1Device::~MediaRenderer1Device() {
    // Null if no play() found the transport service. Holding the service by shared_ptr keeps it
    // alive until the observer is removed.
    if (mObservedService) mObservedService->removeObserver(mObserver);
}

std::shared_ptr<SoapActionsAVTransport1> MediaRenderer1Device::avTransport() {
    return cachedWrapper(mAvTransport, kAVTransport);
}

std::shared_ptr<SoapActionsRenderingControl1> MediaRenderer1Device::renderingControl() {
    return cachedWrapper(mRenderingControl, kRenderingControl);
}

std::shared_ptr<SoapActionsConnectionManager1> MediaRenderer1Device::connectionManager() {
    return cachedWrapper(mConnectionManager, kConnectionManager);
}

std::shared_ptr<BasicUPnPService> MediaRenderer1Device::avTransportService() {
    return getServiceForType(kAVTransport);
}

std::shared_ptr<BasicUPnPService> MediaRenderer1Device::renderingControlService() {
    return getServiceForType(kRenderingControl);
}

std::shared_ptr<BasicUPnPService> MediaRenderer1Device::connectionManagerService() {
    return getServiceForType(kConnectionManager);
}

bool MediaRenderer1Device::supportProtocol(const std::string& /*protocolInfo*/, bool withCache) {
    {
        std::lock_guard<std::mutex> lock(mProtocolMutex);
        // With withCache the renderer is asked until one request succeeds and not after that;
        // without it the request is repeated each time.
        if (withCache && mHasProtocolInfo) return true;
    }
    if (auto cm = connectionManager()) {
        std::string source, sink;
        if (cm->GetProtocolInfoWithOutSource(source, sink) == 0) {
            // The lock is taken only to store the answer, not during the request. Both strings
            // change together, and a failed request leaves the earlier ones in place.
            std::lock_guard<std::mutex> lock(mProtocolMutex);
            mProtocolInfoSource = source;
            mProtocolInfoSink = sink;
            mHasProtocolInfo = true;
        }
    }
    return true;
}

std::string MediaRenderer1Device::protocolInfoSink() {
    std::lock_guard<std::mutex> lock(mProtocolMutex);
    return mProtocolInfoSink;
}

std::string MediaRenderer1Device::protocolInfoSource() {
    std::lock_guard<std::mutex> lock(mProtocolMutex);
    return mProtocolInfoSource;
}

// Starts the current track from the beginning, whether called directly or by transportEvent at the
// end of the previous one. It first makes sure events will arrive, then sends the commands under
// mPlayMutex, so two plays cannot mix their commands.
int32_t MediaRenderer1Device::play() {
    mPlayList.stop();
    // Registered before the play lock is taken: events arrive under the service's lock and then take the play lock.
    // Once known, the service is not looked up again, so a play started by an event (under the service's lock)
    // never waits for the device database.
    std::shared_ptr<BasicUPnPService> service;
    {
        std::lock_guard<std::mutex> lock(mPlayMutex);
        service = mObservedService;
    }
    if (!service) service = avTransportService();
    if (service) {
        // The service accepts duplicates, and a second registration would deliver each STOPPED
        // twice and could skip a track.
        if (!service->isObserver(mObserver)) service->addObserver(mObserver);
        std::lock_guard<std::mutex> lock(mPlayMutex);
        // Kept for the next play() and for the destructor, which removes the observer from this
        // same service.
        mObservedService = service;
    }
    // Held to the end of the method, network calls included. transportEvent tries this mutex to
    // find out whether a play is under way.
    std::lock_guard<std::mutex> lock(mPlayMutex);
    // A container in the list fails the cast and gives null, so only items are playable.
    auto track = std::dynamic_pointer_cast<MediaServer1ItemObject>(mPlayList.GetCurrentTrackItem());
    auto server = mPlayList.mediaServer();
    // Without a current track there is nothing to ask the server about.
    if (!track || track->objectID.empty() || !server) return -1;
    std::string metadata, returned, total, updateID;
    // Asks for the one object itself, not its children. If this fails, metadata stays empty and
    // the track is still sent with its URI alone.
    if (auto cd = server->contentDirectory())
        cd->BrowseWithObjectID(track->objectID, "BrowseMetadata", "*", "0", "1", "+dc:title", metadata, returned, total,
                               updateID);
    supportProtocol(track->protocolInfo, true);
    // Must come before the new URI is sent: the STOPPED caused by replacing the old track would
    // otherwise count as the end of the new one.
    mTrackStarted = false;
    if (auto avt = avTransport()) {
        // The SOAP layer escapes every value, the metadata document included.
        avt->SetPlayModeWithInstanceID("0", "NORMAL");
        // The URI has to be set before Play, which acts on whatever URI the renderer holds. "0" is
        // the transport instance and the "1" given to Play is normal speed.
        avt->SetAVTransportURIWithInstanceID("0", track->uri, metadata);
        avt->PlayWithInstanceID("0", "1");
    }
    // nextTrack() refuses to move unless the state is Playing, so the automatic step to the next
    // track depends on this call.
    mPlayList.play();
    return 0;
}

int32_t MediaRenderer1Device::playWithMedia(const std::shared_ptr<MediaServer1BasicObject>& media) {
    // Null media, or an object that is not in the playlist, leaves the current track selected, and
    // that one is played.
    if (media) mPlayList.setTrackByID(media->objectID);
    return play();
}

// Runs on the event thread with the service's mutex held. A typical sequence is STOPPED while the
// URI is replaced (ignored), PLAYING (mTrackStarted becomes true), then STOPPED at the end of the
// track, which starts the next one.
void MediaRenderer1Device::transportEvent(BasicUPnPService* service, const StringMap& events) {
    if (!service || service->urn != kAVTransport) return;
    auto state = events.find("TransportState");
    if (state == events.end()) return;
    if (state->second == "PLAYING") mTrackStarted = true;
    // Only the end of a track that played moves on: the renderer may report STOPPED while it takes the new URI.
    if (state->second != "STOPPED" || !mTrackStarted) return;
    {
        // A play running now decides the track itself.
        std::unique_lock<std::mutex> busy(mPlayMutex, std::try_to_lock);
        // Trying instead of waiting keeps the service's mutex from being held for the length of
        // another play's network calls. The lock ends with this block, because play() takes the
        // same non-recursive mutex itself.
        if (!busy.owns_lock()) return;
    }
    // Gives -1 after the last track and also when the playlist was stopped on purpose, so neither
    // case starts a new play.
    if (mPlayList.nextTrack() >= 0) play();
}

// ---- SoapActionsRendering

SoapActionsRendering::SoapActionsRendering(const std::shared_ptr<BasicUPnPService>& service)
    : SoapAction(service ? resolveUrl(service->baseURL, service->controlURL) : std::string(),
                 service && !service->eventURL.empty() ? resolveUrl(service->baseURL, service->eventURL)
                                                       : std::string(),
                 kRenderingControl),
      mService(service) {}

// Serves both volume actions, since each returns its value under the name CurrentVolume. action()
// writes the reply text into current through the pointer in out. A non-zero result code is
// returned in place of the volume.
int32_t SoapActionsRendering::volume(const std::string& name, int32_t instance, const std::string& channel) {
    std::string current;
    Inputs in{{"InstanceID", std::to_string(instance)}, {"Channel", channel}};
    Outputs out{{"CurrentVolume", &current}};
    int rc = action(name, &in, &out);
    return rc == 0 ? intValue(current) : rc;
}

int32_t SoapActionsRendering::getVolumeForInstance(int32_t instance, const std::string& channel) {
    return volume("GetVolume", instance, channel);
}

int32_t SoapActionsRendering::getVolumeDBForInstance(int32_t instance, const std::string& channel) {
    return volume("GetVolumeDB", instance, channel);
}

int32_t SoapActionsRendering::listPresetsForInstance(int32_t instance, std::string* presetsOut) {
    std::string presets;
    Inputs in{{"InstanceID", std::to_string(instance)}};
    Outputs out{{"CurrentPresetNameList", &presets}};
    int rc = action("ListPresets", &in, &out);
    // The reply is first read into a local string, so the caller's string is untouched on failure.
    // A null presetsOut is allowed when only the result code matters.
    if (rc == 0 && presetsOut) *presetsOut = presets;
    return rc;
}

} // namespace upnp
