// libFuzzer target for a Bonjour server as the search reports it: resolver answers (address, host name, port) as avahi
// hands them over, taken into a service and turned into its report record. Input: a byte choosing the service type
// (one past the table: a type outside it), a byte choosing the device's own address and mask, the port (2 bytes, big
// end first), a count of answers (mod 5), then per answer the address family (1 byte: even IPv4, odd IPv6) and 16
// address bytes; the rest is the host name in presentation form.
#include "WIFIView/KSSearchDevice.h"

#include <arpa/inet.h>
#include <avahi-common/address.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const auto& types = KSSearchDevice::searchTypes();
    KSSearchDevice::Resolution r;
    const size_t typeIndex = data[0] % (types.size() + 1);
    r.type = typeIndex < types.size() ? types[typeIndex] : "_http._tcp.";
    struct Own {
        uint32_t wifi, mask;
    };
    const Own owns[] = {{0, 0}, {htonl(0xC0A80105u), 0}, {htonl(0x0A000007u), htonl(0xFF000000u)}};
    const Own own = owns[data[1] % 3];
    const uint16_t port = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const int answers = data[4] % 5;
    size_t at = 5;
    std::vector<AvahiAddress> given;
    for (int i = 0; i < answers && at + 17 <= size; ++i, at += 17) {
        AvahiAddress a;
        std::memset(&a, 0, sizeof a);
        // avahi-client hands over addresses of these two families only (it asserts on any other).
        a.proto = data[at] % 2 ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET;
        std::memcpy(&a.data, data + at + 1, 16);
        given.push_back(a);
    }
    const std::string hostName(reinterpret_cast<const char*>(data + at), size - at);
    for (const AvahiAddress& a : given)
        KSSearchDevice::takeAnswer(r, hostName.c_str(), a, port);

    for (size_t i = 0; i < r.addresses.size(); ++i)
        for (size_t k = i + 1; k < r.addresses.size(); ++k)
            if (r.addresses[i].text == r.addresses[k].text) __builtin_trap();
    bool qualifies = false;
    for (const auto& a : r.addresses)
        if (a.family == AF_INET && (own.wifi == 0 || (a.ipv4 & (own.mask ? own.mask : htonl(0xFFFFFF00u))) ==
                                                         (own.wifi & (own.mask ? own.mask : htonl(0xFFFFFF00u)))))
            qualifies = true;
    const auto record = KSSearchDevice::makeRecord(r, own.wifi, own.mask);
    if (record.has_value() != qualifies) __builtin_trap();
    if (!record) return 0;
    // The record names a dotted IPv4 address of the service, the port it was given and the protocol of its type.
    in_addr ip{};
    if (inet_pton(AF_INET, record->ip.c_str(), &ip) != 1) __builtin_trap();
    bool own_address = false;
    for (const auto& a : r.addresses)
        own_address = own_address || (a.family == AF_INET && a.ipv4 == ip.s_addr);
    if (!own_address) __builtin_trap();
    if (record->port != port) __builtin_trap();
    const int32_t expected = typeIndex < types.size() ? KSSearchDevice::toIntProtocol(types[typeIndex]) : 19;
    if (record->protocol != expected || expected < 0 || expected > 19) __builtin_trap();
    // Decoding never makes a name longer than the one given (plus the final dot added for a name without one).
    if (record->host.size() > std::strlen(hostName.c_str())) __builtin_trap();
    return 0;
}
