#pragma once
// A media renderer: cached SOAP wrappers of its AVTransport, RenderingControl and ConnectionManager services, and a
// playlist of one server container that it plays track after track, moving on when the renderer reports STOPPED.
// SoapActionsRendering reads volume and presets from a RenderingControl service.
#include "ResourceExplorer/UPNP/BasicUPnPDevice.h"
#include "ResourceExplorer/UPNP/MediaServer1Device.h"
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/SoapActions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace upnp {

class MediaPlaylistObserver {
public:
    virtual ~MediaPlaylistObserver() = default;
    virtual void StateChanged(int32_t state) = 0;
};

// The items of one container of a media server, a current track and a state: 0 not loaded, 1 stopped, 2 playing.
class MediaPlaylist {
public:
    enum State : int32_t { NotLoaded = 0, Stopped = 1, Playing = 2 };

    // -1 without a server or a container; otherwise the Browse result (0 when the items were listed). The list is
    // emptied first; the current track becomes 0 and the state stopped in every case.
    int32_t loadWithMediaServer(const std::shared_ptr<MediaServer1Device>& server,
                                const std::shared_ptr<MediaServer1ContainerObject>& container);
    // The number, or -1 (nothing changes) when it is not an index of the list.
    int32_t setTrackByNumber(int32_t track);
    // The current track after selecting the first object with that id; unchanged when there is none.
    int32_t setTrackByID(const std::string& objectID);
    // -1 unless playing and another track follows (precedes); otherwise the new current track.
    int32_t nextTrack();
    int32_t prevTrack();
    int32_t stop() { return changeState(Stopped); }
    int32_t play() { return changeState(Playing); }
    // 0, or -1 when never loaded. Only stopped -> playing and playing -> stopped change anything; a change is told to
    // every observer, in the order they were added.
    int32_t changeState(int32_t state);
    // Null when the current track is past the end.
    std::shared_ptr<MediaServer1BasicObject> GetCurrentTrackItem();
    size_t addObserver(const std::shared_ptr<MediaPlaylistObserver>& observer);
    size_t removeObserver(const std::shared_ptr<MediaPlaylistObserver>& observer);

    MediaObjectList playList();
    int32_t currentTrack();
    std::shared_ptr<MediaServer1Device> mediaServer();
    std::shared_ptr<MediaServer1ContainerObject> container();
    int32_t state();

private:
    std::mutex mMutex; // every field; never held while observers run or while a Browse runs
    MediaObjectList mPlayList;
    int32_t mCurrentTrack = 0;
    std::shared_ptr<MediaServer1Device> mMediaServer;
    std::shared_ptr<MediaServer1ContainerObject> mContainer;
    std::vector<std::shared_ptr<MediaPlaylistObserver>> mObservers;
    int32_t mState = NotLoaded;
};

class MediaRenderer1Device : public BasicUPnPDevice {
public:
    MediaRenderer1Device(const SSDPDBDevice_ObjC& entry, UPnPManager* manager);
    ~MediaRenderer1Device() override;

    std::shared_ptr<SoapActionsAVTransport1> avTransport();
    std::shared_ptr<SoapActionsRenderingControl1> renderingControl();
    std::shared_ptr<SoapActionsConnectionManager1> connectionManager();
    std::shared_ptr<BasicUPnPService> avTransportService();
    std::shared_ptr<BasicUPnPService> renderingControlService();
    std::shared_ptr<BasicUPnPService> connectionManagerService();

    // True always; reads the renderer's sink and source protocol lists first unless `withCache` and both are known.
    bool supportProtocol(const std::string& protocolInfo, bool withCache);
    // Plays the playlist's current track on the renderer: 0, or -1 when the playlist has no current track.
    int32_t play();
    // Selects the track with the object's id and plays it.
    int32_t playWithMedia(const std::shared_ptr<MediaServer1BasicObject>& media);
    MediaPlaylist* playList() { return &mPlayList; }
    std::string protocolInfoSink();
    std::string protocolInfoSource();

private:
    class TransportObserver;
    void transportEvent(BasicUPnPService* service, const StringMap& events);

    std::shared_ptr<SoapActionsAVTransport1> mAvTransport;
    std::shared_ptr<SoapActionsRenderingControl1> mRenderingControl;
    std::shared_ptr<SoapActionsConnectionManager1> mConnectionManager;
    std::mutex mProtocolMutex;
    std::string mProtocolInfoSink, mProtocolInfoSource;
    bool mHasProtocolInfo = false;
    MediaPlaylist mPlayList;
    std::mutex mPlayMutex; // one play at a time (the caller's and the event thread's)
    // Set once the renderer reports PLAYING after a play; a STOPPED before that belongs to the change of track.
    std::atomic<bool> mTrackStarted{false};
    std::shared_ptr<TransportObserver> mObserver;
    std::shared_ptr<BasicUPnPService> mObservedService;
};

class SoapActionsRendering : public SoapAction {
public:
    // For a processed RenderingControl service: its control and event URLs against its base URL.
    explicit SoapActionsRendering(const std::shared_ptr<BasicUPnPService>& service);
    // The integer volume on success, else the action's negative result.
    int32_t getVolumeForInstance(int32_t instance, const std::string& channel);
    int32_t getVolume() { return getVolumeForInstance(0, "Master"); }
    int32_t getVolumeDBForInstance(int32_t instance, const std::string& channel);
    int32_t getVolumeDB() { return getVolumeDBForInstance(0, "Master"); }
    // The action's result; on 0 the preset names go to `presetsOut` when given.
    int32_t listPresetsForInstance(int32_t instance, std::string* presetsOut);
    int32_t listPesets(std::string& presetsOut) { return listPresetsForInstance(0, &presetsOut); }
    std::shared_ptr<BasicUPnPService> upnpservice() const { return mService; }

private:
    int32_t volume(const std::string& action, int32_t instance, const std::string& channel);
    std::shared_ptr<BasicUPnPService> mService;
};

} // namespace upnp
