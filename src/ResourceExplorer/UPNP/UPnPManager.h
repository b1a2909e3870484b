#pragma once
// The root of the UPnP control point: builds and owns the event subscriber, the factories, the SSDP bridge and the
// device database. One process-wide manager at a time; releasing it lets the next GetInstance build a fresh one
// around the same SSDP endpoint.
#include "ResourceExplorer/UPNP/BasicUPnPDevice.h"
#include "ResourceExplorer/UPNP/BasicUPnPService.h"
#include "ResourceExplorer/UPNP/SoapActions.h"
#include "ResourceExplorer/UPNP/UPnPDB.h"
#include "ResourceExplorer/UPNP/UPnPDevices.h"
#include "ResourceExplorer/UPNP/UPnPEvents.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPDB_ObjC.h"

#include <memory>
#include <mutex>

namespace upnp {

class UPnPManager {
public:
    // Builds the manager on the first call (thread-safe); it is published before SSDP starts.
    static UPnPManager* GetInstance();
    // Ends the process-wide manager, if any.
    static void ReleaseInstance();

    // `ssdp` is the endpoint to use; null takes the process-wide one.
    explicit UPnPManager(uint16_t eventPort = BasicHTTPServer_ObjC::kDefaultPort, upnp::SSDP* ssdp = nullptr);
    ~UPnPManager();
    UPnPManager(const UPnPManager&) = delete;
    UPnPManager& operator=(const UPnPManager&) = delete;
    // Starts SSDP and the subscription timer.
    void start();

    SSDPDB_ObjC* SSDP() { return mSSDP.get(); }
    UPnPDB* DB() { return mDB.get(); }
    ServiceFactory* serviceFactory() { return mServiceFactory.get(); }
    DeviceFactory* deviceFactory() { return mDeviceFactory.get(); }
    SoapActionFactory* soapFactory() { return mSoapFactory.get(); }
    UPnPEvents* upnpEvents() { return mUpnpEvents.get(); }
    MediaPlaylist* defaultPlaylist() { return mDefaultPlaylist.get(); }
    std::shared_ptr<MediaRenderer1Device> defaultMediaRenderer1();
    void setDefaultMediaRenderer1(const std::shared_ptr<MediaRenderer1Device>& renderer);

private:
    std::unique_ptr<UPnPEvents> mUpnpEvents;
    std::unique_ptr<SoapActionFactory> mSoapFactory;
    std::unique_ptr<ServiceFactory> mServiceFactory;
    std::unique_ptr<DeviceFactory> mDeviceFactory;
    std::unique_ptr<SSDPDB_ObjC> mSSDP;
    std::unique_ptr<UPnPDB> mDB;
    std::unique_ptr<MediaPlaylist> mDefaultPlaylist;
    std::mutex mRendererMutex;
    std::shared_ptr<MediaRenderer1Device> mDefaultMediaRenderer1;
};

} // namespace upnp
