// A media file's tags, artwork and stream facts as the library and the info screen read them: the input is written
// to a file, opened by the playback core as any local file is, its tags, size and duration copied into a file record,
// one picture decoded for its thumbnail (cover art included), and its media information put out as JSON. The first
// byte picks the thumbnail position; the rest is the file.
#include "engine/ks_decoder.h"
#include "engine/media_info.h"

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        av_log_set_level(AV_LOG_QUIET);
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-media-tags-" + std::to_string(::getpid());
    }();
    if (size < 1) return 0;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    static const float positions[] = {0.f, 1.f, 30.f, -5.f, 1e10f};
    ks_media_fields record;
    int width = 0, height = 0;
    uint8_t* rgb =
        ks_decode_thumbnail_frame(path.c_str(), nullptr, &width, &height, nullptr, positions[data[0] % 5], &record);
    if (rgb) {
        if (width <= 0 || height <= 0) __builtin_trap();
        // Every byte of the picture is there to be read.
        volatile uint8_t last = rgb[static_cast<size_t>(width) * 3 * height - 1];
        (void)last;
        std::free(rgb);
    }
    for (const char* tag : {record.title, record.album, record.artist})
        if (std::memchr(tag, 0, 64) == nullptr) __builtin_trap();
    if (ks_decoder_ctx* ctx = ks_init_decoder(path.c_str(), nullptr, 0)) {
        ks_media_info_json(ctx);
        ks_release_decoder(ctx);
    }
    ::unlink(path.c_str());
    return 0;
}
