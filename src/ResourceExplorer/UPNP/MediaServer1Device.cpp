/*
 * Gives access to a media server's services through cached SOAP wrappers and lists a container's
 * children page by page. The service accessors are lookups by service type. browseAllChildren runs
 * on a ContentDirectory wrapper: each Browse reply is parsed into a page, appended to the caller's
 * list, and its size decides where the next request starts. The numbers sent by the server only
 * help to decide when to stop, so a wrong count cannot make the loop endless.
 */
#include "ResourceExplorer/UPNP/MediaServer1Device.h"

#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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

// With 2500 children and a page size of 1000 the requests start at 0, 1000 and 2000; the last page
// brings 500, start becomes 2500 and reaches the total, so the result is 0. A return of 0 can also
// mean that a limit or `more` ended the listing early.
int browseAllChildren(SoapActionsContentDirectory1& cd, const std::string& objectID, MediaObjectList& out,
                      unsigned pageSize, const std::function<bool(unsigned, long)>& more) {
    if (pageSize == 0) pageSize = 1000;
    // The counts come from the server: read them as numbers of at most 64 bits, never negative.
    auto count = [](const std::string& text) -> unsigned long long {
        const char* p = text.c_str();
        while (*p == ' ')
            ++p;
        // strtoull accepts a minus sign and wraps the value round, so text that does not begin
        // with a digit after its spaces counts as 0.
        if (*p < '0' || *p > '9') return 0;
        errno = 0;
        const unsigned long long v = std::strtoull(p, nullptr, 10);
        return errno == ERANGE ? ULLONG_MAX : v;
    };
    unsigned start = 0;
    for (unsigned pages = 1;; ++pages) {
        std::string result, returned, total, update;
        const int rc = cd.BrowseWithObjectID(objectID, "BrowseDirectChildren", "*", std::to_string(start),
                                             std::to_string(pageSize), "+dc:title", result, returned, total, update);
        if (rc != 0) return rc;
        MediaObjectList page;
        // An unreadable result gives no error code: what reached the page still counts, and an
        // empty page ends the listing with 0.
        if (!result.empty() && MediaServerBasicObjectParser(page).parseFromData(result) != 0)
            log("Browse result of %s unreadable", objectID.c_str());
        // A page moves on by what arrived. One that brought nothing, or less than the server says it returned (and
        // than was asked for), ends the listing, whatever TotalMatches claims.
        const unsigned long long received = page.size();
        // Capped at the page size, so a server that reports more than was asked for does not make
        // a full page look short.
        const unsigned long long claimed = std::min<unsigned long long>(count(returned), pageSize);
        out.insert(out.end(), page.begin(), page.end());
        if (received == 0 || received < claimed) return 0;
        const unsigned long long t = count(total);
        start += static_cast<unsigned>(std::min<unsigned long long>(received, kMaxBrowseChildren));
        // A server that cannot count its matches says 0: a short page then ends the listing.
        if (t > 0 ? start >= t : received < pageSize) return 0;
        // start is below 200000 before each addition and grows by at most 200000, so the unsigned
        // sum cannot overflow.
        if (out.size() >= kMaxBrowseChildren || start >= kMaxBrowseChildren || pages >= kMaxBrowsePages) return 0;
        if (more && !more(start, static_cast<long>(std::min<unsigned long long>(t, LONG_MAX)))) return 0;
    }
}

} // namespace upnp
