#pragma once
// A decoder context with only a PCM ring, as the audio decode thread would fill it (audio renderer tests).
#include "engine/ks_decoder.h"

#include <vector>

namespace testsupport {

struct RingContext {
    ks_decoder_ctx ctx;
    explicit RingContext(int bytes = 960000, int rate = 48000) {
        ks_stream_queue* ring = ks_init_stream_queue(bytes);
        ks_set_stream_sample_rate(ring, rate);
        ks_set_stream_time(ring, 0);
        ctx.pcmRing = ring;
    }
    ~RingContext() { ks_release_stream_queue(ctx.pcmRing.exchange(nullptr)); }
    ks_stream_queue* ring() { return ctx.pcmRing.load(); }
    void write(const std::vector<int16_t>& pcm) {
        ks_stream_write(ring(), pcm.data(), static_cast<int>(pcm.size() * 2));
    }
};

} // namespace testsupport
