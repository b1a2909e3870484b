// hls-serve: serves a file over the loopback HLS server until its standard input closes.
//
//   hls-serve FILE [PORT] [--core]
//
// PORT 0 (the default) takes free ports. With --core the file is opened by the playback core as in hybrid mode
// (first audio and first subtitle stream selected), so its sound and embedded captions are fed while segments are
// made. Prints "port=SEGMENT subtitle=SUBTITLE segments=N path=/SESSION url=URL" once serving (every path of the
// stream starts with /SESSION; URL is the master playlist's, as the system player is handed it), or "failed" with
// exit status 1.
#include "engine/hls_server.h"
#include "engine/ks_decoder.h"

#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hls-serve FILE [PORT]\n");
        return 2;
    }
    hls_set_port(argc > 2 ? std::atoi(argv[2]) : 0);
    ks_decoder_ctx* ctx = nullptr;
    if (argc > 3 && std::strcmp(argv[3], "--core") == 0) {
        ctx = ks_init_decoder(argv[1], nullptr, 1);
        if (!ctx) {
            std::printf("failed\n");
            return 1;
        }
        ks_select_stream(ctx, 0, 0, 0);
        ks_prepare(ctx, 1, 0);
    }
    if (!initsocket(ctx ? "a.m3u8" : argv[1], nullptr, ctx)) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("port=%d subtitle=%d segments=%d path=%s url=%s\n", hls_segment_port(), hls_subtitle_port(),
                hls_segment_count(), hls_session_path().c_str(), hls_url("a.m3u8").c_str());
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    releasesocket();
    if (ctx) {
        ctx->audioRunning = 0; // no audio thread was started here
        ks_release_decoder(ctx);
    }
    return 0;
}
