// Feeds arbitrary datagrams to the SSDP parser and its cache, as the unicast socket takes them from any host.
#include "ResourceExplorer/UPNP/ssdp/SSDPDB.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static double now = 0;
    static upnp::SSDPDB db([] { return now; });
    static upnp::SSDPParser parser(&db);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0xc0a80114);
    // The endpoint never hands over more than its 4096-byte buffer.
    uint32_t len = static_cast<uint32_t>(size > 4096 ? 4096 : size);
    parser.ReInit();
    parser.Parse(reinterpret_cast<sockaddr*>(&from), data, len);
    now += 50;
    db.PurgeExpired();
    for (auto* d : db.GetDevices())
        (void)d->location.size();
    upnp::ssdpuuid u;
    upnp::ParseUSN(data, len, &u);
    upnp::cachecontroltoi(data, len);
    return 0;
}
