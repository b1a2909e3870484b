#pragma once
// Network interface and reachability facts of this machine.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
    std::string name;
    int family = 0;        // AF_INET or AF_INET6
    std::string address;   // numeric text
    uint32_t ipv4 = 0;     // network byte order, AF_INET only
    uint32_t netmask4 = 0; // network byte order, AF_INET only
    bool up = false;
    bool loopback = false;
};

// Every address of every interface (getifaddrs).
std::vector<InterfaceAddress> interfaceAddresses();
// The Wi-Fi interface: KESTREL_WIFI_IF when set, else the first up, non-loopback, non-cellular interface with an IPv4
// address.
// Empty when there is none.
std::string wifiInterfaceName();
// Cellular is never on here: KESTREL_CELLULAR_IF may name a pattern (fnmatch) for tests, else no interface matches.
bool isCellularInterface(const std::string& name);
bool hasCellularInterface();
// Reachable means a default route exists (IPv4 or IPv6).
bool hasDefaultRoute();
// Name of the interface that carries the IPv4 default route, empty when none.
std::string defaultRouteInterface();

// Reachability flags of an IPv4 address (network byte order), in the bits the network code tests. 0.0.0.0 asks about
// the default route. Reachable means the kernel has a route to the address; a connection is never required first;
// WWAN means the route leaves through a cellular interface. No packet is sent. false when the flags cannot be read.
constexpr uint32_t kReachabilityReachable = 1u << 1;
constexpr uint32_t kReachabilityConnectionRequired = 1u << 2;
constexpr uint32_t kReachabilityIsWWAN = 1u << 18;
bool reachabilityFlags(uint32_t ipv4, uint32_t& flags);

} // namespace platform
