// A media server's Browse result as the DLNA explorer shows it: the input is the DIDL-Lite document a server sends,
// read into media objects and turned into the explorer's entries (a folder per container, a file per usable resource).
// No entry's name holds a "/"; every file entry has a name of two bytes or more (it may become a local file's name)
// and an http(s) address without a query.
#include "ResourceExplorer/DLNACtrl.h"
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <cstdint>
#include <string>
#include <strings.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        upnp::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    const std::string doc(reinterpret_cast<const char*>(data), size);
    upnp::MediaObjectList objects;
    upnp::MediaServerBasicObjectParser parser(objects, size % 2 == 1);
    parser.parseFromData(doc);
    for (const DLNACtrl::Entry& e : DLNACtrl::entriesFor(objects)) {
        if (e.name.find('/') != std::string::npos) __builtin_trap();
        if (e.type == EX_ITEM_FOLDER) continue; // a folder takes its title as it stands, an empty one too
        if (e.name.size() < 2) __builtin_trap();
        if (e.type != EX_ITEM_FILE || e.size == 0 || e.size < -1) __builtin_trap();
        if (strncasecmp(e.url.c_str(), "http://", 7) != 0 && strncasecmp(e.url.c_str(), "https://", 8) != 0)
            __builtin_trap();
        if (e.url.find('?') != std::string::npos) __builtin_trap();
    }
    return 0;
}
