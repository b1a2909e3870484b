#include "ResourceExplorer/UPNP/MediaServer1Device.h"

#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <cstdlib>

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

int browseAllChildren(SoapActionsContentDirectory1& cd, const std::string& objectID, MediaObjectList& out,
                      unsigned pageSize, const std::function<bool(unsigned, long)>& more) {
    if (pageSize == 0) pageSize = 1000;
    unsigned start = 0;
    for (;;) {
        std::string result, returned, total, update;
        const int rc = cd.BrowseWithObjectID(objectID, "BrowseDirectChildren", "*", std::to_string(start),
                                             std::to_string(pageSize), "+dc:title", result, returned, total, update);
        if (rc != 0) return rc;
        MediaObjectList page;
        if (!result.empty() && MediaServerBasicObjectParser(page).parseFromData(result) != 0)
            log("Browse result of %s unreadable", objectID.c_str());
        out.insert(out.end(), page.begin(), page.end());
        // NumberReturned counts what the server sent, also objects the parser refused.
        long n = std::strtol(returned.c_str(), nullptr, 10);
        const long t = std::strtol(total.c_str(), nullptr, 10);
        if (n <= 0) n = static_cast<long>(page.size());
        start += static_cast<unsigned>(n);
        if (n <= 0) return 0;
        // A server that cannot count its matches says 0: a full page then means more may follow.
        if (t > 0 ? start >= static_cast<unsigned long>(t) : static_cast<unsigned long>(n) < pageSize) return 0;
        if (out.size() >= kMaxBrowseChildren || start >= kMaxBrowseChildren) return 0;
        if (more && !more(start, t)) return 0;
    }
}

} // namespace upnp
