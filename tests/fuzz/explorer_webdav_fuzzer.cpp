// Feeds arbitrary bytes to the PROPFIND reply reader, with a few folder prefix lengths.
#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string xml(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto entries = DVWebDAVRequest::parseListing(xml, data[0] % 16);
    for (const auto& e : entries)
        if (!e.count(DVWebDAVHREFKey)) __builtin_trap();
    return 0;
}
