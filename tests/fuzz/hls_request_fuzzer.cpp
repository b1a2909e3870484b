// Feeds arbitrary request lines to the loopback HLS server's parser; a segment it accepts must lie in the table.
#include "engine/hls_server.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int segments = size > 0 ? data[0] % 64 : 0;
    const hls_request r = hls_parse_request(reinterpret_cast<const char*>(data), size, "a", segments);
    if ((r.kind == HLS_REQ_TS || r.kind == HLS_REQ_VTT) && (r.segment < 0 || r.segment >= segments)) std::abort();
    return 0;
}
