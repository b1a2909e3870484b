// ssdp-flood [SERVERS]: the work of one SSDP datagram as the announcement table grows. SERVERS distinct media
// servers (default 10,000) each answer a search with a root and a device response; the datagrams go straight into
// the parser of a control point that is not on the network (descriptions point at a closed loopback port). The
// figure is the time of the last 2,000 datagrams over that of the first 2,000: near 1.0 when a datagram's work does
// not depend on how many servers are known.
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/ssdp/SSDP.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace upnp;

namespace {

std::string response(int server, bool root) {
    const std::string uuid = "uuid:flood-" + std::to_string(server);
    const std::string st = root ? "upnp:rootdevice" : "urn:schemas-upnp-org:device:MediaServer:1";
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: http://127.0.0.1:1/d" +
           std::to_string(server) + ".xml\r\nSERVER: Linux UPnP/1.0 flood/1\r\nST: " + st + "\r\nUSN: " + uuid +
           "::" + st + "\r\n\r\n";
}

} // namespace

int main(int argc, char** argv) {
    const int servers = argc > 1 ? std::atoi(argv[1]) : 10000;
    double now = 1000;
    SSDP ssdp([&now] { return now; });
    UPnPManager manager(0, &ssdp); // not started: nothing goes on the network
    SSDPParser parser(manager.SSDP()->cache());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::string> datagrams;
    for (int i = 0; i < servers; ++i) {
        datagrams.push_back(response(i, true));
        datagrams.push_back(response(i, false));
    }
    const size_t window = std::min<size_t>(2000, datagrams.size() / 2);
    std::vector<double> took(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        parser.ReInit();
        parser.Parse(reinterpret_cast<sockaddr*>(&from), reinterpret_cast<const uint8_t*>(datagrams[i].data()),
                     static_cast<uint32_t>(datagrams[i].size()));
        took[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double first = 0, last = 0;
    for (size_t i = 0; i < window; ++i) {
        first += took[i];
        last += took[took.size() - 1 - i];
    }
    std::printf("%zu datagrams, %zu cached entries: first %zu took %.1f ms, last %zu took %.1f ms, ratio %.2f\n",
                datagrams.size(), manager.SSDP()->cache()->GetDevices().size(), window, first * 1e3, window, last * 1e3,
                last / first);
    return 0;
}
