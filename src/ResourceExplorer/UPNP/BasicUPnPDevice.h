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
    // The SOAP wrapper of this device's service of type `urn`, kept in `field` once made; null (and nothing kept,
    // so the next call asks again) while the device has no such service or the service has no wrapper.
    template <class Wrapper>
    std::shared_ptr<Wrapper> cachedWrapper(std::shared_ptr<Wrapper>& field, const std::string& urn) {
        std::lock_guard<std::mutex> lock(mWrapperMutex);
        if (field) return field;
        if (auto service = getServiceForType(urn)) field = std::dynamic_pointer_cast<Wrapper>(service->soap());
        return field;
    }

    UPnPManager* mManager;

private:
    std::mutex mWrapperMutex; // ranks before mServicesMutex
    std::mutex mServicesMutex;
    std::map<std::string, std::shared_ptr<BasicUPnPService>> mServices;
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

} // namespace upnp
