#pragma once
// A device announced over SSDP: its description (name, identity, icon), and its services, made on demand from the
// services SSDP announced for the same device identifier.
#include "ResourceExplorer/UPNP/BasicParser.h"
#include "ResourceExplorer/UPNP/BasicUPnPService.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPDB_ObjC.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace upnp {

class UPnPManager;

class BasicUPnPDevice {
public:
    BasicUPnPDevice(const SSDPDBDevice_ObjC& entry, UPnPManager* manager);
    virtual ~BasicUPnPDevice();

    // 0 when the description was read; -1 without a usable URL or when the fetch or the parse failed.
    int loadDeviceDescriptionFromXML();
    void syncServices();
    std::map<std::string, std::shared_ptr<BasicUPnPService>> getServices();
    // The service of that type, processed; null when the device has none.
    std::shared_ptr<BasicUPnPService> getServiceForType(const std::string& urn);

    bool isRoot = false;
    bool isFound = false;
    double lastUpdated = 0; // seconds since 2001-01-01
    std::string uuid, type, xmlLocation, baseURL, baseURLString, usn, urn;
    std::optional<std::string> friendlyName, udn;
    std::string smallIcon; // the icon's encoded bytes (decoded where a screen shows them)
    int32_t smallIconHeight = 0, smallIconWidth = 0, smallIconDepth = 0;
    std::string smallIconURL;

protected:
    UPnPManager* mManager;

private:
    std::mutex mServicesMutex;
    std::map<std::string, std::shared_ptr<BasicUPnPService>> mServices;
};

class MediaServer1Device : public BasicUPnPDevice {
public:
    using BasicUPnPDevice::BasicUPnPDevice;
    ~MediaServer1Device() override;
    std::shared_ptr<SoapActionsContentDirectory1> contentDirectory();
    std::shared_ptr<BasicUPnPService> contentDirectoryService();
    std::shared_ptr<BasicUPnPService> connectionManagerService();
    std::shared_ptr<BasicUPnPService> avTransportService();

private:
    std::mutex mWrapperMutex;
    std::shared_ptr<SoapActionsContentDirectory1> mContentDirectory;
};

class BasicDeviceParser : public BasicParser {
public:
    explicit BasicDeviceParser(BasicUPnPDevice* device);
    int parse();

private:
    void iconFound(const std::string& phase);

    BasicUPnPDevice* device;
    std::vector<std::optional<std::string>> friendlyNameStack, udnStack;
    std::string iconURL, iconWidth, iconHeight, iconMime, iconDepth;
    std::optional<std::string> udn, friendlyName;
};

class DeviceFactory {
public:
    std::shared_ptr<BasicUPnPDevice> allocDeviceForSSDPDevice(const SSDPDBDevice_ObjC& entry, UPnPManager* manager);
};

} // namespace upnp
