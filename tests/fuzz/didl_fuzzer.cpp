// Feeds arbitrary documents to the DIDL-Lite reader (a Browse Result comes straight from the server) and to the
// event reader with its nested LastChange document.
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/UPnPEvents.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        upnp::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    std::string doc(reinterpret_cast<const char*>(data), size);
    upnp::MediaObjectList objects;
    upnp::MediaServerBasicObjectParser parser(objects, size % 2 == 1);
    parser.parseFromData(doc);
    for (const auto& o : objects) {
        if (o->isContainer) continue;
        auto* item = static_cast<upnp::MediaServer1ItemObject*>(o.get());
        for (const auto& r : item->resources)
            (void)item->uriCollection.get(r.protocolInfo);
    }
    upnp::UPnPEventParser events;
    events.parseFromData(doc);
    return 0;
}
