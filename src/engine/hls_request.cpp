// The loopback HLS server's request line: only the five path forms the system player asks for are answered, and a
// segment number is accepted only when it names a segment of the table.
#include "engine/hls_server.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr size_t kRequestLineMax = 4095;
constexpr size_t kRequestPathMax = 2047;

bool parseSegmentNumber(const char* s, size_t n, int segments, int* out) {
    // Nine digits at most, so the value stays below 1000000000 and fits even a 32-bit long;
    // leading zeros pass, "007" giving 7.
    if (n == 0 || n > 9) return false;
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    // Numbers run from 0 to segments - 1, so an empty table refuses them all; `*out` is written
    // only on success.
    if (v >= segments) return false;
    *out = static_cast<int>(v);
    return true;
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

hls_request hls_parse_request(const char* data, size_t length, const char* pfx, int segments) {
    hls_request r;
    std::string line(data, std::min<size_t>(length, kRequestLineMax));
    const size_t nl = line.find_first_of("\r\n");
    if (nl != std::string::npos) line.resize(nl);
    const size_t a = line.find(' ');
    if (a == std::string::npos) return r;
    const size_t b = line.find(' ', a + 1);
    // The method and the protocol text are not checked, only that something stands in their
    // places.
    if (b == std::string::npos || b == a + 1 || b + 1 >= line.size()) return r; // no path or no protocol
    const std::string path = line.substr(a + 1, b - a - 1);
    // From here a refused path is answered as not found; each accepted form below overwrites this.
    r.kind = HLS_REQ_NOT_FOUND;
    if (path.size() + 1 > kRequestPathMax || path[0] != '/') return r;
    if (path == "/a.m3u8") {
        r.kind = HLS_REQ_MASTER;
    } else if (path == "/b.m3u8") {
        r.kind = HLS_REQ_MEDIA;
    } else if (path == "/subtitle.m3u8") {
        r.kind = HLS_REQ_SUBTITLES;
    } else if (endsWith(path, ".ts")) {
        const std::string head = std::string("/") + pfx + "/" + pfx + "-";
        // With pfx "a" the head "/a/a-" has 5 characters, so "/a/a-12.ts" leaves 10 - 5 - 3 = 2
        // digits. The size test keeps that subtraction from wrapping below zero.
        if (path.compare(0, head.size(), head) == 0 && path.size() > head.size() + 3 &&
            parseSegmentNumber(path.data() + head.size(), path.size() - head.size() - 3, segments, &r.segment))
            r.kind = HLS_REQ_TS;
    } else if (endsWith(path, ".webvtt")) {
        // The leading "/" was checked above, so the path has at least 8 characters and the count
        // cannot wrap; "/.webvtt" leaves 0 digits and is refused.
        if (parseSegmentNumber(path.data() + 1, path.size() - 1 - 7, segments, &r.segment)) r.kind = HLS_REQ_VTT;
    }
    return r;
}

