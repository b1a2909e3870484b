// Embedded subtitles as the playback core takes them from the demuxer: packets of a subtitle stream (text, ASS,
// SubRip, mov_text, WebVTT, or a codec without a decoder) with the times a file may give them, decoded by the core
// into its cue ring, which is then read the way the player reads it. The first byte picks the codec, the next ones
// the stream's time base and start time; then come packets: two bytes of length, eight of pts, four of duration,
// and the packet's bytes. Picture in picture then takes the cues as WebVTT.
#include "engine/ks_decoder.h"
#include "engine/subtitle_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

uint64_t bytesAt(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    if (size < 6) return 0;
    static const AVCodecID codecs[] = {AV_CODEC_ID_ASS,      AV_CODEC_ID_SSA,      AV_CODEC_ID_SUBRIP,
                                       AV_CODEC_ID_TEXT,     AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_WEBVTT,
                                       AV_CODEC_ID_MICRODVD, AV_CODEC_ID_EIA_608,  AV_CODEC_ID_DVB_SUBTITLE};
    const AVCodecID codec = codecs[data[0] % (sizeof codecs / sizeof codecs[0])];
    const AVRational timeBase{1 + data[1] % 100, data[2] & 0x80 ? 1000 : 90000};
    const float starts[] = {0.f, 1.5f, -3.f, 1e9f, NAN, INFINITY};
    const float startTime = starts[data[3] % 6];
    const bool noDecoder = data[4] & 1;

    AVFormatContext* fc = avformat_alloc_context();
    AVStream* st = avformat_new_stream(fc, nullptr);
    st->time_base = timeBase;
    st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = noDecoder ? AV_CODEC_ID_NONE : codec;

    auto* ctx = new ks_decoder_ctx;
    ctx->formatContext = fc;
    ctx->startTime = startTime;
    ctx->pendingStream[KS_SUBTITLE].store(0);
    InitSubtitleStream();

    AVPacket* pkt = av_packet_alloc();
    for (size_t at = 5; at + 14 <= size;) {
        const size_t length = std::min<size_t>(bytesAt(data + at, 2), size - at - 14);
        const int64_t pts = static_cast<int64_t>(bytesAt(data + at + 2, 8));
        const int64_t duration = static_cast<int32_t>(bytesAt(data + at + 10, 4));
        at += 14;
        if (av_new_packet(pkt, static_cast<int>(length)) < 0) break;
        if (length) std::memcpy(pkt->data, data + at, length);
        at += length;
        pkt->stream_index = 0;
        pkt->pts = pts;
        pkt->dts = pts;
        pkt->duration = duration;
        ks_decode_subtitle(ctx, pkt);
        av_packet_unref(pkt);
        // The player reads what is due now and then.
        for (float t : {-1.f, 0.f, 2.5f, 60.f, 1e7f}) {
            if (isSubtitleToDisplay(nullptr, t) == 1) {
                const char* text = GetSubTitle(nullptr, t);
                if (text && std::strlen(text) > static_cast<size_t>(kSubtitleTextMax)) __builtin_trap();
            }
        }
    }
    av_packet_free(&pkt);
    // Picture in picture shows the cues as WebVTT.
    GetSubtitleToPip(0, 1e9f);
    GetDummySubtitleInPip(ctx->startTime);
    RemovePlayedBitmapSubtitles(nullptr);
    ReleaseSubtitleStream(nullptr);
    avcodec_free_context(&ctx->codecContext[KS_SUBTITLE]);
    avformat_free_context(fc);
    delete ctx;
    return 0;
}
