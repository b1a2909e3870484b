#pragma once
// A media server: cached SOAP wrappers of its ContentDirectory, ConnectionManager and AVTransport services.
#include "ResourceExplorer/UPNP/BasicUPnPDevice.h"
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/SoapActions.h"

#include <functional>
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

// Every child of a container (BrowseDirectChildren, sorted by title), `pageSize` at a time: pages follow each other
// until the server's TotalMatches is reached, or a page brings nothing or less than the server says it returned. Each
// page moves on by the children that arrived. Before each further page `more(start, total)` is asked whether to go on.
// Returns 0, or the code of the Browse that failed (children read before it stay in `out`). A server that never ends
// its pages is cut off at kMaxBrowseChildren children or kMaxBrowsePages pages.
constexpr size_t kMaxBrowseChildren = 200000;
constexpr unsigned kMaxBrowsePages = 1000;
int browseAllChildren(SoapActionsContentDirectory1& cd, const std::string& objectID, MediaObjectList& out,
                      unsigned pageSize = 1000, const std::function<bool(unsigned start, long total)>& more = nullptr);

} // namespace upnp
