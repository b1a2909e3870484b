#pragma once
// An ssdp:alive announcement from loopback, fed to a parser as if it had arrived on the group.
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"

#include <arpa/inet.h>
#include <string>

namespace upnptest {

// `sender`: the loopback address the datagram comes from (a LOCATION is only taken when it names its sender).
inline void announceTo(upnp::SSDPParser& parser, const std::string& location, const std::string& usn,
                       const std::string& sender = "127.0.0.1") {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, sender.c_str(), &from.sin_addr);
    std::string d =
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=60\r\nLOCATION: " + location +
        "\r\nSERVER: s\r\nNT: x\r\nNTS: ssdp:alive\r\nUSN: " + usn + "\r\n\r\n";
    parser.ReInit();
    parser.Parse(reinterpret_cast<sockaddr*>(&from), reinterpret_cast<const uint8_t*>(d.data()),
                 static_cast<uint32_t>(d.size()));
}

} // namespace upnptest
