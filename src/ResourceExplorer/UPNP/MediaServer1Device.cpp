#include "ResourceExplorer/UPNP/MediaServer1Device.h"

#include "ResourceExplorer/UPNP/UPnPLog.h"

namespace upnp {

MediaServer1Device::~MediaServer1Device() {
    if (mContentDirectory) log("[mContentDirectory retainCount]=%ld", mContentDirectory.use_count());
}

std::shared_ptr<SoapActionsAVTransport1> MediaServer1Device::avTransport() {
    return cachedWrapper(mAvTransport, "urn:schemas-upnp-org:service:AVTransport:1");
}

std::shared_ptr<SoapActionsConnectionManager1> MediaServer1Device::connectionManager() {
    return cachedWrapper(mConnectionManager, "urn:schemas-upnp-org:service:ConnectionManager:1");
}

std::shared_ptr<SoapActionsContentDirectory1> MediaServer1Device::contentDirectory() {
    return cachedWrapper(mContentDirectory, "urn:schemas-upnp-org:service:ContentDirectory:1");
}

std::shared_ptr<BasicUPnPService> MediaServer1Device::contentDirectoryService() {
    return getServiceForType("urn:schemas-upnp-org:service:ContentDirectory:1");
}

std::shared_ptr<BasicUPnPService> MediaServer1Device::connectionManagerService() {
    return getServiceForType("urn:schemas-upnp-org:service:ConnectionManager:1");
}

std::shared_ptr<BasicUPnPService> MediaServer1Device::avTransportService() {
    return getServiceForType("urn:schemas-upnp-org:service:AVTransport:1");
}

} // namespace upnp
