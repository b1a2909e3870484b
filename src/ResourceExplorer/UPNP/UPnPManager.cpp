#include "ResourceExplorer/UPNP/UPnPManager.h"

#include <mutex>

namespace upnp {

namespace {
std::mutex instanceMutex;
UPnPManager* instance = nullptr;
} // namespace

UPnPManager* UPnPManager::GetInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!instance) {
        instance = new UPnPManager();
        instance->start();
    }
    return instance;
}

void UPnPManager::ReleaseInstance() {
    UPnPManager* m;
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        m = instance;
        instance = nullptr;
    }
    delete m;
}

UPnPManager::UPnPManager(uint16_t eventPort, upnp::SSDP* ssdp)
    : mUpnpEvents(std::make_unique<UPnPEvents>(eventPort)), mSoapFactory(std::make_unique<SoapActionFactory>()),
      mServiceFactory(std::make_unique<ServiceFactory>()), mDeviceFactory(std::make_unique<DeviceFactory>()),
      mSSDP(std::make_unique<SSDPDB_ObjC>(ssdp)), mDB(std::make_unique<UPnPDB>(mSSDP.get(), this)),
      mDefaultPlaylist(std::make_unique<MediaPlaylist>()) {}

std::shared_ptr<MediaRenderer1Device> UPnPManager::defaultMediaRenderer1() {
    std::lock_guard<std::mutex> lock(mRendererMutex);
    return mDefaultMediaRenderer1;
}

void UPnPManager::setDefaultMediaRenderer1(const std::shared_ptr<MediaRenderer1Device>& renderer) {
    std::lock_guard<std::mutex> lock(mRendererMutex);
    mDefaultMediaRenderer1 = renderer;
}

void UPnPManager::start() {
    mSSDP->startSSDP();
    mUpnpEvents->start();
}

UPnPManager::~UPnPManager() {
    mUpnpEvents->stop();
    mSSDP->stopSSDP();
    // Devices held here end while the services they observe still exist.
    setDefaultMediaRenderer1(nullptr);
    mDefaultPlaylist.reset();
    // The database goes first (its thread joined, its devices and services gone, their SIDs handed back), then the
    // bridge, then the subscriber that sends the UNSUBSCRIBE requests.
    mDB.reset();
    mSSDP.reset();
    mUpnpEvents.reset();
}

} // namespace upnp
