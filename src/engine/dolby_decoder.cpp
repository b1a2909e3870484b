#include "engine/dolby_decoder.h"

#include "engine/ks_decoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/ac3_parser.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace {

// The FFmpeg decoding chain behind both interfaces: a framer, the decoder, and a converter to 16-bit stereo 48 kHz.
// The framer cuts whole frames by their headers' sizes, so a frame goes out as soon as its last byte is in (FFmpeg's
// parser would hold each frame back until the next one starts).
struct Chain {
    AVCodecContext* codec = nullptr;
    std::vector<uint8_t> pending; // coded bytes not yet cut into frames, from `start` on
    size_t start = 0;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    int swrFormat = -1;
    int swrRate = 0;
    AVChannelLayout swrLayout{};
};

void closeChain(Chain* c) {
    if (!c) return;
    avcodec_free_context(&c->codec);
    av_packet_free(&c->packet);
    av_frame_free(&c->frame);
    swr_free(&c->swr);
    av_channel_layout_uninit(&c->swrLayout);
    delete c;
}

Chain* openChain(AVCodecID id) {
    auto* c = new Chain();
    const AVCodec* codec = avcodec_find_decoder(id);
    c->codec = codec ? avcodec_alloc_context3(codec) : nullptr;
    c->packet = av_packet_alloc();
    c->frame = av_frame_alloc();
    if (!codec || !c->codec || !c->packet || !c->frame) {
        closeChain(c);
        return nullptr;
    }
    c->codec->thread_count = 1;
    if (avcodec_open2(c->codec, codec, nullptr) < 0) {
        closeChain(c);
        return nullptr;
    }
    return c;
}

// Cuts the next whole frame out of the pending bytes: its offset and size in `pending`, or false when the frame is
// not complete yet. Bytes before a sync word are dropped.
bool takeFrame(Chain* c, size_t* offset, int* size) {
    constexpr size_t kHeaderBytes = 16;
    while (c->pending.size() - c->start >= kHeaderBytes) {
        const uint8_t* p = c->pending.data() + c->start;
        uint8_t bsid = 0;
        uint16_t frameSize = 0;
        if (p[0] == 0x0B && p[1] == 0x77 &&
            av_ac3_parse_header(p, c->pending.size() - c->start, &bsid, &frameSize) >= 0 && frameSize > 0) {
            if (c->pending.size() - c->start < frameSize) return false;
            *offset = c->start;
            *size = frameSize;
            c->start += frameSize;
            return true;
        }
        ++c->start;
    }
    return false;
}

void appendCoded(Chain* c, const uint8_t* data, int length) {
    if (c->start > 0) {
        c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<long>(c->start));
        c->start = 0;
    }
    c->pending.insert(c->pending.end(), data, data + length);
}

// Converts one decoded frame, appending to out[*used..cap). -1 when it does not fit or conversion fails.
int convertFrame(Chain* c, uint8_t* out, int cap, int* used) {
    AVFrame* f = c->frame;
    if (f->nb_samples <= 0 || f->sample_rate <= 0) return 0;
    if (!c->swr || c->swrFormat != f->format || c->swrRate != f->sample_rate ||
        av_channel_layout_compare(&c->swrLayout, &f->ch_layout) != 0) {
        swr_free(&c->swr);
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&c->swr, &stereo, AV_SAMPLE_FMT_S16, 48000, &f->ch_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
            swr_init(c->swr) < 0) {
            swr_free(&c->swr);
            return -1;
        }
        c->swrFormat = f->format;
        c->swrRate = f->sample_rate;
        av_channel_layout_uninit(&c->swrLayout);
        av_channel_layout_copy(&c->swrLayout, &f->ch_layout);
    }
    int room = (cap - *used) / 4;
    int want = swr_get_out_samples(c->swr, f->nb_samples);
    if (want > room) return -1;
    uint8_t* dst = out + *used;
    int n = swr_convert(c->swr, &dst, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n < 0) return -1;
    *used += n * 4;
    return n * 4;
}

// Decodes one whole coded frame. Returns PCM bytes appended, or -1 (bad data, or no room left in out).
int decodeFrame(Chain* c, const uint8_t* data, int size, uint8_t* out, int cap, int* used) {
    c->packet->data = const_cast<uint8_t*>(data);
    c->packet->size = size;
    int ret = avcodec_send_packet(c->codec, c->packet);
    c->packet->data = nullptr;
    c->packet->size = 0;
    if (ret < 0) return -1;
    int total = 0;
    while ((ret = avcodec_receive_frame(c->codec, c->frame)) >= 0) {
        int n = convertFrame(c, out, cap, used);
        av_frame_unref(c->frame);
        if (n < 0) return -1;
        total += n;
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? total : -1;
}

std::atomic<void*> g_current{nullptr};
std::atomic<int> g_useLibrary{0};
std::atomic<int> g_routeChanged{0};
std::atomic<int> g_headPhone{0};
std::atomic<int> g_useDolbyMobile{0};

// The kit instance: opened once, then kept for the process.
struct Kit {
    Chain* chain = nullptr;
    std::vector<uint8_t> frame; // the coded frame taken by the last put
    uint8_t* pcm = nullptr;     // where the decoded time slice is written (the output descriptor's block)
    int pcmCapacity = 0;
    // Values last given to the instance: post-processing (parameter 0) and headphones (parameter 1 is 2 for
    // headphones, 1 for the speaker). The FFmpeg decoder has no such processing, so they are only kept.
    int postProcessing = -1;
    int headPhone = -1;
    int endpoint = -1;
};
std::mutex g_kitLock;             // guards g_kit
std::atomic<int> g_wantedPost{0}; // the post-processing value last asked for
Kit* g_kit = nullptr;

uint32_t layoutTag(int channels) {
    if (channels == 2) return 0x950002;
    if (channels == 8) return 0xA00008;
    return 0x9B0006;
}

void freeSystemDecoder(dolby_system_decoder* d) {
    if (!d) return;
    closeChain(static_cast<Chain*>(d->queue));
    av_free(d->input);
    av_free(d->output);
    delete d;
}

dolby_system_decoder* createSystemDecoder(int isEac3, int packetSize, int channels) {
    auto* d = new dolby_system_decoder();
    d->packetSize = packetSize;
    d->channels = channels;
    d->isEac3 = isEac3;
    d->channelLayoutTag = layoutTag(channels);
    d->queue = openChain(isEac3 ? AV_CODEC_ID_EAC3 : AV_CODEC_ID_AC3);
    d->input = static_cast<uint8_t*>(av_mallocz(kDolbyInputBytes));
    d->output = static_cast<uint8_t*>(av_mallocz(kDolbyOutputBytes));
    if (!d->queue || !d->input || !d->output) {
        freeSystemDecoder(d);
        return nullptr;
    }
    return d;
}

} // namespace

// ---- system decoder ----

int isUsingDolbyLibrary() {
    return g_useLibrary.load();
}
void setRouteChanged() {
    g_routeChanged = 1;
}
void dolby_set_use_dolby_mobile(int on) {
    g_useDolbyMobile = on;
}

void* init_dolby_decoder(int isEac3, int packetSize, int channels) {
    if (!g_useLibrary.load() && g_routeChanged.load()) {
        release_dolby_decoder(g_current.load());
        g_routeChanged = 0;
    }
    if (void* current = g_current.load()) return current;
    if (g_useLibrary.load()) {
        g_current = create_dolby_decoder();
        return nullptr;
    }
    dolby_system_decoder* d = createSystemDecoder(isEac3, packetSize, channels);
    if (!d) {
        g_useLibrary = 1;
        g_current = create_dolby_decoder();
        return nullptr;
    }
    g_current = d;
    return d;
}

void release_dolby_decoder(void* /*record*/) {
    void* current = g_current.exchange(nullptr);
    if (!current) return;
    std::lock_guard<std::mutex> guard(g_kitLock);
    if (g_kit && current == g_kit) {
        // The instance stays open, but the next stream starts clean: no overlap or half frame of this one.
        // FFmpeg's AC-3 decoder keeps state across a flush, so its chain is built anew.
        if (Chain* fresh = openChain(AV_CODEC_ID_EAC3)) {
            closeChain(g_kit->chain);
            g_kit->chain = fresh;
        }
        g_kit->frame.clear();
        return;
    }
    freeSystemDecoder(static_cast<dolby_system_decoder*>(current));
}

int put_dolby_sample(void* record, const uint8_t* data, int length) {
    auto* d = static_cast<dolby_system_decoder*>(record);
    if (!d || !data || length <= 0 || length > kDolbyInputBytes) {
        std::fprintf(stderr, "!!\n");
        return -1;
    }
    std::memcpy(d->input, data, static_cast<size_t>(length));
    auto* c = static_cast<Chain*>(d->queue);
    appendCoded(c, d->input, length);
    size_t offset = 0;
    int frameSize = 0;
    while (!d->renderFailed && takeFrame(c, &offset, &frameSize)) {
        if (decodeFrame(c, c->pending.data() + offset, frameSize, d->output, kDolbyOutputBytes, &d->outputBytes) < 0)
            d->renderFailed = 1;
    }
    // A render that fills the whole output buffer counts as failed.
    if (d->outputBytes >= kDolbyOutputBytes) d->renderFailed = 1;
    return 0;
}

const uint8_t* get_dolby_sample(void* record, int* length) {
    auto* d = static_cast<dolby_system_decoder*>(record);
    if (length) *length = 0;
    if (!d) return nullptr;
    if (d->renderFailed) {
        d->renderFailed = 0;
        d->outputBytes = 0;
        g_routeChanged = 1;
        return nullptr;
    }
    if (length) *length = d->outputBytes;
    d->outputBytes = 0;
    return d->output;
}

// ---- decoder kit ----

void* create_dolby_decoder() {
    {
        std::lock_guard<std::mutex> guard(g_kitLock);
        if (g_kit) return g_kit;
        Chain* chain = openChain(AV_CODEC_ID_EAC3); // decodes AC-3 frames too
        if (!chain) return nullptr;
        g_kit = new Kit();
        g_kit->chain = chain;
        g_kit->pcmCapacity = kDolbyOutputBytes;
        g_kit->pcm = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(g_kit->pcmCapacity)));
    }
    setAudioPostProcessing(g_wantedPost.load());
    return g_kit;
}

void destroy_dolby_decoder() {
    // The kit instance stays open for the life of the process.
}

int put_dolby_samples(const uint8_t* data, int length, unsigned* consumed, int* status) {
    if (consumed) *consumed = 0;
    if (status) *status = 0;
    std::lock_guard<std::mutex> guard(g_kitLock);
    if (!g_kit || !data || length < 0) return -1;
    Chain* c = g_kit->chain;
    g_kit->frame.clear();
    size_t held = c->pending.size() - c->start; // bytes of an earlier call still waiting for the rest of a frame
    appendCoded(c, data, length);
    size_t offset = 0;
    int frameSize = 0;
    int taken = length;
    if (takeFrame(c, &offset, &frameSize)) {
        g_kit->frame.assign(c->pending.begin() + static_cast<long>(offset),
                            c->pending.begin() + static_cast<long>(offset) + frameSize);
        if (status) *status = 1;
        // The bytes after the frame are not taken: the caller hands them in again.
        size_t end = offset + static_cast<size_t>(frameSize);
        taken = static_cast<int>(end > held ? std::min(end - held, static_cast<size_t>(length)) : 0);
        c->pending.clear();
        c->start = 0;
    }
    if (consumed) *consumed = static_cast<unsigned>(taken);
    return 0;
}

const uint8_t* get_dolby_samples(int* length) {
    if (length) *length = 0;
    std::lock_guard<std::mutex> guard(g_kitLock);
    if (!g_kit || g_kit->frame.empty()) return nullptr;
    int used = 0;
    int n = decodeFrame(g_kit->chain, g_kit->frame.data(), static_cast<int>(g_kit->frame.size()), g_kit->pcm,
                        g_kit->pcmCapacity, &used);
    g_kit->frame.clear();
    if (n <= 0) return nullptr;
    if (length) *length = used;
    return g_kit->pcm;
}

void setAudioPostProcessing(int on) {
    g_wantedPost = on;
    std::lock_guard<std::mutex> guard(g_kitLock);
    if (!g_kit) return;
    bool changed = false;
    if (on != g_kit->postProcessing) changed = true;
    int head = g_headPhone.load();
    if (head != g_kit->headPhone) {
        g_kit->endpoint = head ? 2 : 1;
        changed = true;
    }
    if (changed) std::memset(g_kit->pcm, 0, static_cast<size_t>(g_kit->pcmCapacity));
    g_kit->postProcessing = on;
    g_kit->headPhone = head;
}

void setHeadPhone(int flag) {
    g_headPhone = flag ? 1 : 0;
}

void dolby_set_use_library(int on) {
    if (on != g_useLibrary.load()) release_dolby_decoder(nullptr);
    g_useLibrary = on;
}

void dolby_kit_parameters(int* postProcessing, int* endpoint) {
    std::lock_guard<std::mutex> guard(g_kitLock);
    if (postProcessing) *postProcessing = g_kit ? g_kit->postProcessing : -1;
    if (endpoint) *endpoint = g_kit ? g_kit->endpoint : -1;
}

// ---- the audio thread's packet walk ----

int decode_dolby_packet(ks_decoder_ctx* ctx, int isEac3, int channels, const AVPacket* pkt, ks_pcm_scratch* out) {
    if (!ctx || !pkt || !pkt->data || pkt->size <= 0 || !out) return 0;
    // The context keeps the system decoder record or, with the kit in use, the kit instance, so that the audio
    // thread's release at a stream switch or at its end reaches either.
    void* system = init_dolby_decoder(isEac3, pkt->size, channels);
    ctx->eac3Decoder = system ? system : g_current.load();
    setAudioPostProcessing(g_useDolbyMobile.load());
    const uint8_t* data = pkt->data;
    int left = pkt->size;
    int appended = 0;
    while (left > 0) {
        int slice = std::min(left, kDolbySliceBytes);
        int consumed = 0;
        if (isUsingDolbyLibrary()) {
            unsigned taken = 0;
            int status = 0;
            if (put_dolby_samples(data, slice, &taken, &status) != 0) break;
            int length = 0;
            const uint8_t* pcm = get_dolby_samples(&length);
            if (pcm && length > 0) {
                ks_pcm_scratch_append(out, pcm, length);
                appended += length;
            }
            consumed = static_cast<int>(taken);
        } else {
            put_dolby_sample(system, data, slice);
            int length = 0;
            const uint8_t* pcm = get_dolby_sample(system, &length);
            if (!pcm) {
                // A failed render: rebuild the decoder, give it a moment, and drop the rest of the packet.
                system = init_dolby_decoder(isEac3, pkt->size, channels);
                ctx->eac3Decoder = system ? system : g_current.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                break;
            }
            if (length > 0) {
                ks_pcm_scratch_append(out, pcm, length);
                appended += length;
            }
            consumed = slice;
        }
        data += consumed;
        left -= consumed;
        if (consumed == 0) break;
    }
    return appended;
}
