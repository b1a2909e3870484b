// hls-serve: serves a file over the loopback HLS server until its standard input closes.
//
//   hls-serve FILE [PORT]
//
// PORT 0 (the default) takes free ports. Prints "port=SEGMENT subtitle=SUBTITLE segments=N" once serving, or
// "failed" with exit status 1.
#include "engine/hls_server.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hls-serve FILE [PORT]\n");
        return 2;
    }
    hls_set_port(argc > 2 ? std::atoi(argv[2]) : 0);
    if (!initsocket(argv[1], nullptr, nullptr)) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("port=%d subtitle=%d segments=%d\n", hls_segment_port(), hls_subtitle_port(), hls_segment_count());
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    releasesocket();
    return 0;
}
