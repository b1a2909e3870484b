// libFuzzer target for what the web share reads from a request header: the input is split into lines at CR LF and
// fed to the request reader as the server would, then its path, Range and Authorization headers are read.
#include "sharing/HttpMessage.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    // The first eight bytes are the length of the file the Range header is read against.
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i)
        length = (length << 8) | data[i];
    const QByteArray bytes(reinterpret_cast<const char*>(data + 8), static_cast<qsizetype>(size - 8));
    http::Request request;
    int lines = 0;
    qsizetype from = 0;
    while (from <= bytes.size() && !request.isHeaderComplete() && lines <= http::kMaxHeaderLines) {
        qsizetype end = bytes.indexOf("\r\n", from);
        if (end < 0) end = bytes.size();
        const QByteArray line = bytes.mid(from, end - from);
        if (line.size() + 2 > http::kMaxHeaderLine || !request.appendLine(line)) return 0;
        ++lines;
        from = end + 2;
    }
    if (!request.isHeaderComplete()) return 0;
    http::decodedRequestPath(request.target());
    if (const auto ranges = http::parseRangeRequest(request.header("Range"), length)) {
        for (const http::ByteRange& r : *ranges)
            if (r.length == 0 || r.location >= length || r.length > length - r.location) __builtin_trap();
    }
    uint64_t value = 0;
    http::parseUInt64(request.header("Content-Length"), value);
    if (const auto auth = http::parseAuthorization(request.header("Authorization"))) {
        if (auth->isBasic == auth->isDigest) __builtin_trap();
    }
    return 0;
}
