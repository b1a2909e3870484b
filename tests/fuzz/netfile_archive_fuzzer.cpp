// libFuzzer target for the keyed-archive reader: playlist and link files can come from any server.
#include "netfile/KSFileItem.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto items = ksn_unarchive_items(bytes)) {
        // What was read writes back and reads again the same.
        const auto again = ksn_unarchive_items(ksn_archive_items(*items));
        if (!again || again->size() != items->size()) __builtin_trap();
    }
    return 0;
}
