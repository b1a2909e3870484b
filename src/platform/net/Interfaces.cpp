/*
 * Answers questions about interfaces and routes by asking the system afresh on each call:
 * getifaddrs for addresses, the /proc/net tables for default routes, and a UDP socket for the
 * route to one address. Nothing is cached, so two calls in a row may disagree if the network
 * changes between them. The environment variables are also read each time, and
 * isCellularInterface() is the one test for cellular that the other functions share.
 */
#include "platform/net/Interfaces.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> out;
    struct ifaddrs* list = nullptr;
    // A failure looks the same to callers as a machine without addresses: an empty list.
    if (getifaddrs(&list) != 0)
        return out;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs lists an interface once per address, and ifa_addr is null for one that has
        // none. An interface with IPv4 and IPv6 therefore yields two entries of the same name.
        if (!a->ifa_addr || !a->ifa_name)
            continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        InterfaceAddress ia;
        ia.name = a->ifa_name;
        ia.family = family;
        ia.up = (a->ifa_flags & IFF_UP) != 0;
        ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        char text[INET6_ADDRSTRLEN] = {0};
        if (family == AF_INET) {
            auto* sin = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
            ia.ipv4 = sin->sin_addr.s_addr;
            if (a->ifa_netmask)
                ia.netmask4 = reinterpret_cast<struct sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        } else {
            auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(a->ifa_addr);
            // The text carries no scope: a link-local address reads "fe80::1", without "%eth0".
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        }
        ia.address = text;
        out.push_back(ia);
    }
    freeifaddrs(list);
    return out;
}

std::string wifiInterfaceName() {
    const char* chosen = std::getenv("KESTREL_WIFI_IF");
    // The override is returned as it is, without checking that such an interface exists or is up.
    if (chosen && *chosen)
        return chosen;
    // The first match in getifaddrs order wins, whether wired or wireless.
    for (const auto& a : interfaceAddresses())
        if (a.family == AF_INET && a.up && !a.loopback && !isCellularInterface(a.name))
            return a.name;
    return {};
}

bool isCellularInterface(const std::string& name) {
    const char* pattern = std::getenv("KESTREL_CELLULAR_IF");
    if (!pattern || !*pattern)
        return false;
    // With the pattern "wwan*", "wwan0" matches and "eth0" does not. The whole name must match.
    return fnmatch(pattern, name.c_str(), 0) == 0;
}

bool hasCellularInterface() {
    // Interfaces that are down count too, as long as they have an address.
    for (const auto& a : interfaceAddresses())
        if (isCellularInterface(a.name))
            return true;
    return false;
}

std::string defaultRouteInterface() {
    std::ifstream route("/proc/net/route");
    std::string line;
    std::getline(route, line); // header
    while (std::getline(route, line)) {
        std::istringstream fields(line);
        std::string iface, dest;
        if (fields >> iface >> dest && dest == "00000000")
            return iface;
    }
    return {};
}

bool hasDefaultRoute() {
    if (!defaultRouteInterface().empty())
        return true;
    std::ifstream route6("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(route6, line)) {
        // destination ::/0 with a non-loopback device
        if (line.rfind("00000000000000000000000000000000 00", 0) == 0 && line.find(" lo") == std::string::npos)
            return true;
    }
    return false;
}

bool reachabilityFlags(uint32_t ipv4, uint32_t& flags) {
    flags = 0;
    // With only an IPv6 default route, reachable is set but the WWAN bit stays clear, since the
    // interface lookup covers IPv4 alone.
    if (ipv4 == 0) {
        if (hasDefaultRoute())
            flags |= kReachabilityReachable;
        std::string iface = defaultRouteInterface();
        if (!iface.empty() && isCellularInterface(iface))
            flags |= kReachabilityIsWWAN;
        return true;
    }
    // Connecting a UDP socket only looks up the route; the source address it picks names the outgoing interface.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // This is the only false result. An address without a route returns true with flags 0.
    if (fd < 0)
        return false;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = ipv4;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == 0) {
        flags |= kReachabilityReachable;
        struct sockaddr_in from {};
        socklen_t len = sizeof from;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&from), &len) == 0) {
            // The source address is matched back to its interface. A route through a cellular one
            // gives 2 + 262144 = 262146.
            for (const auto& a : interfaceAddresses())
                if (a.family == AF_INET && a.ipv4 == from.sin_addr.s_addr && isCellularInterface(a.name))
                    flags |= kReachabilityIsWWAN;
        }
    }
    close(fd);
    return true;
}

} // namespace platform
