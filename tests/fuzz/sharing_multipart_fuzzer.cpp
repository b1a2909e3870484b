// The web share's upload body reader: a form body cut into chunks at places the input chooses. The first byte seeds
// the chunk sizes; the rest is the body as it would arrive after the request's header.
#include "sharing/MultipartBody.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const qsizetype total = static_cast<qsizetype>(size - 1);
    MultipartBody reader;
    bool headersSeen = false;
    qsizetype written = 0;
    const MultipartBody::Sink sink{[&](const QList<QByteArray>& lines) {
                                       if (headersSeen || lines.size() < 2) __builtin_trap(); // once, with a boundary
                                       headersSeen = true;
                                   },
                                   [&](const char* bytes, qsizetype n) {
                                       if (n < 0 || !headersSeen || (n > 0 && !bytes)) __builtin_trap();
                                       written += n;
                                   }};
    for (qsizetype at = 0; at < total;) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype n = std::min<qsizetype>(total - at, 1 + (seed >> 16) % 97);
        reader.feed(QByteArray(body + at, n), sink);
        at += n;
    }
    // The file can never hold more than the body carried.
    if (written > total) __builtin_trap();
    return 0;
}
