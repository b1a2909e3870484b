// The E-AC-3/AC-3 path behind both decoder interfaces: the framer that cuts whole frames out of slices that need
// not end on frame boundaries, and the decoding and conversion of what it cuts. The first byte picks the interface
// (system decoder or kit), AC-3 or E-AC-3, and seeds the slice sizes; the rest is the coded stream.
#include "engine/dolby_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* coded = data + 1;
    const size_t total = size - 1;
    uint32_t seed = mode * 2654435761u + 7;
    auto slice = [&](size_t left) {
        seed = seed * 1103515245u + 12345u;
        return std::min<size_t>(left, 1 + (seed >> 8) % kDolbySliceBytes);
    };
    dolby_set_use_library(mode & 1);
    if (!(mode & 1)) {
        void* record = init_dolby_decoder((mode >> 1) & 1, 1536, (mode & 4) ? 6 : 2);
        for (size_t at = 0; record && at < total;) {
            const size_t n = slice(total - at);
            put_dolby_sample(record, coded + at, static_cast<int>(n));
            int length = 0;
            const uint8_t* pcm = get_dolby_sample(record, &length);
            if (length < 0 || length > kDolbyOutputBytes || (length > 0 && !pcm)) __builtin_trap();
            at += n;
        }
        release_dolby_decoder(record);
        return 0;
    }
    init_dolby_decoder((mode >> 1) & 1, 1536, 2); // the kit, opened once for the process
    for (size_t at = 0, steps = 0; at < total && steps < 4 * total + 16; ++steps) {
        const size_t n = slice(total - at);
        unsigned consumed = 0;
        int status = 0;
        if (put_dolby_samples(coded + at, static_cast<int>(n), &consumed, &status) < 0) break;
        if (consumed > n) __builtin_trap();
        if (status) {
            int length = 0;
            const uint8_t* pcm = get_dolby_samples(&length);
            if (length < 0 || length > kDolbyOutputBytes || (length > 0 && !pcm)) __builtin_trap();
        }
        at += consumed;
    }
    release_dolby_decoder(nullptr);
    return 0;
}
