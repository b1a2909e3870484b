// The loopback HLS server's request line: the five path forms are recognised, and every segment number that does not
// name a segment of the table (negative, too large, not a number, overlong) gets an error answer.
#include "engine/hls_server.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
    const char* line;
    int kind;
    int segment;
};

TEST(HlsRequest, PathsAndSegmentNumbers) {
    const Case cases[] = {
        {"GET /a.m3u8 HTTP/1.1\r\n", HLS_REQ_MASTER, -1},
        {"GET /b.m3u8 HTTP/1.1", HLS_REQ_MEDIA, -1},
        {"GET /subtitle.m3u8 HTTP/1.0\r\n", HLS_REQ_SUBTITLES, -1},
        {"GET /a/a-0.ts HTTP/1.1\r\n", HLS_REQ_TS, 0},
        {"GET /a/a-9.ts HTTP/1.1\r\n", HLS_REQ_TS, 9},
        {"GET /3.webvtt HTTP/1.1\r\n", HLS_REQ_VTT, 3},
        // outside the table of 10 segments, or not a number
        {"GET /a/a-10.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /a/a-99999.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /a/a-99999999999999999999.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /a/a--1.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /-1.webvtt HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /10.webvtt HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /.webvtt HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /a/a-.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /a/a-1x.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /a/a- 1.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /b/b-1.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /.ts HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        // other paths
        {"GET /../etc/passwd HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET a.m3u8 HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        {"GET /a.m3u8?x=1 HTTP/1.1\r\n", HLS_REQ_NOT_FOUND, -1},
        // no path or no protocol: no answer at all
        {"GET\r\n", HLS_REQ_NONE, -1},
        {"GET /a.m3u8\r\n", HLS_REQ_NONE, -1},
        {"GET /a.m3u8 \r\n", HLS_REQ_NONE, -1},
        {"", HLS_REQ_NONE, -1},
    };
    for (const Case& c : cases) {
        const hls_request r = hls_parse_request(c.line, std::strlen(c.line), "a", 10);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.segment, c.segment) << c.line;
    }
}

TEST(HlsRequest, OverlongPathIsNotFoundAndLineIsCut) {
    std::string line = "GET /" + std::string(5000, 'a') + ".ts HTTP/1.1\r\n";
    EXPECT_EQ(hls_parse_request(line.data(), line.size(), "a", 10).kind, HLS_REQ_NONE); // cut before the protocol
    line = "GET /" + std::string(2100, '1') + ".webvtt HTTP/1.1\r\n";
    EXPECT_EQ(hls_parse_request(line.data(), line.size(), "a", 10).kind, HLS_REQ_NOT_FOUND);
    // Bytes after the line end are not read, and a NUL inside the line does not end it early.
    const char nul[] = "GET /a.m3u8\0 HTTP/1.1\r\n";
    EXPECT_EQ(hls_parse_request(nul, sizeof nul - 1, "a", 10).kind, HLS_REQ_NOT_FOUND);
}

} // namespace
