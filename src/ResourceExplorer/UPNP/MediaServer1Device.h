#pragma once
// A media server: cached SOAP wrappers of its ContentDirectory, ConnectionManager and AVTransport services.
#include "ResourceExplorer/UPNP/BasicUPnPDevice.h"
#include "ResourceExplorer/UPNP/SoapActions.h"

#include <memory>

namespace upnp {

class MediaServer1Device : public BasicUPnPDevice {
public:
    using BasicUPnPDevice::BasicUPnPDevice;
    ~MediaServer1Device() override;
    std::shared_ptr<SoapActionsAVTransport1> avTransport();
    std::shared_ptr<SoapActionsConnectionManager1> connectionManager();
    std::shared_ptr<SoapActionsContentDirectory1> contentDirectory();
    std::shared_ptr<BasicUPnPService> contentDirectoryService();
    std::shared_ptr<BasicUPnPService> connectionManagerService();
    std::shared_ptr<BasicUPnPService> avTransportService();

private:
    std::shared_ptr<SoapActionsAVTransport1> mAvTransport;
    std::shared_ptr<SoapActionsConnectionManager1> mConnectionManager;
    std::shared_ptr<SoapActionsContentDirectory1> mContentDirectory;
};

} // namespace upnp
