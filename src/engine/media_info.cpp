/*
 * Reads tags, picture size, duration and stream facts from an opened media file, and decodes one
 * picture from it as packed RGB24. A thumbnail request copies the file's record out of the store,
 * decodes with no store lock held, and writes the record back. On a first attempt a crash marker
 * is written before decoding and cleared by the write after it, so the order of these steps is
 * what makes the guard work. The JSON and JPEG functions serve the probe commands and go around
 * the store.
 */
#include "engine/media_info.h"

#include "engine/ks_decoder.h"
#include "shell/FileInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// The shell's per-file records: each field copied to and from its own place in the record, the others untouched.
class FileInfoStore final : public ks_media_store {
public:
    // The record is copied out between lock and release, so a caller can spend a long decode on
    // its own copy without blocking other users of the store.
    bool copyRecord(const char* path, ks_media_fields* out) override {
        FileInfo* info = CreateFileInfoWithLock(path, 0);
        if (!info) return false;
        std::memcpy(out->title, info->title, sizeof out->title);
        std::memcpy(out->album, info->album, sizeof out->album);
        std::memcpy(out->artist, info->artist, sizeof out->artist);
        out->width = info->width;
        out->height = info->height;
        out->duration = info->duration;
        out->thumbnailTime = info->thumbnailTime;
        out->openFailed = info->openFailed;
        out->crashed = info->crashed;
        out->firstTry = info->firstTry;
        ReleaseFileInfoWithUnlock();
        return true;
    }
    void writeRecord(const char* path, const ks_media_fields& fields) override {
        FileInfo* info = CreateFileInfoWithLock(path, 0);
        if (!info) return;
        // The marker and the result of the attempt it guards take the light save; a later attempt on a file that
        // has a thumbnail already goes through the journal like any other change.
        const bool attempt = info->crashed != 0 || fields.crashed != 0;
        // The old crashed value had to be read before this point, because the copy below replaces
        // it. Setting the marker (0 to 1) and clearing it (1 to 0) both count as an attempt; an
        // ordinary rewrite (0 to 0) does not.
        std::memcpy(info->title, fields.title, sizeof info->title);
        std::memcpy(info->album, fields.album, sizeof info->album);
        std::memcpy(info->artist, fields.artist, sizeof info->artist);
        info->width = fields.width;
        info->height = fields.height;
        info->duration = fields.duration;
        info->thumbnailTime = fields.thumbnailTime;
        info->openFailed = fields.openFailed;
        info->crashed = fields.crashed;
        info->firstTry = fields.firstTry;
        if (attempt)
            WriteFileInfoAttempt(info);
        else
            WriteSingleFileInfo(info);
        ReleaseFileInfoWithUnlock();
    }
};
// The copies above take their length from the destination, in both directions, so the two title
// arrays must have the same size or one of the copies would read past its source.
static_assert(sizeof(ks_media_fields::title) == sizeof(FileInfo::title));

FileInfoStore g_fileInfoStore;
std::atomic<ks_media_store*> g_store{&g_fileInfoStore};

// dst must hold 64 bytes. strncpy fills up with zeros after a short value but writes no terminator
// when src has 63 bytes or more, so the last byte is set by hand.
void copyTag(char* dst, const char* src) {
    std::strncpy(dst, src, 63);
    dst[63] = 0;
}

// A null flag means the caller offers no way to cancel.
bool cancelled(const std::atomic<int>* cancel) {
    return cancel && cancel->load() != 0;
}

std::string jsonString(const char* s) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (*p < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", *p);
                out += buf;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out + "\"";
}

// Six significant digits: a rate of 24000/1001 prints as 23.976, and 1234567 prints as
// 1.23457e+06, which is still a valid JSON number.
std::string jsonNumber(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Decodes the first picture from the current read position. Returns it converted to packed RGB24, or NULL.
uint8_t* decodeOnePicture(AVFormatContext* fmt, int streamIndex, const std::atomic<int>* cancel, bool* wasCancelled,
                          int* outWidth, int* outHeight) {
    // The picture gets a codec context of its own, built from the stream's parameters and freed at
    // the end; what changes for the caller is the read position of fmt.
    AVStream* st = fmt->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    if (!cc) return nullptr;
    uint8_t* result = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool got = false;
    if (avcodec_parameters_to_context(cc, st->codecpar) >= 0 && pkt && frame) {
        cc->pkt_timebase = st->time_base;
        if (avcodec_open2(cc, codec, nullptr) >= 0) {
            bool eof = false;
            // Each turn feeds at most one packet and then asks for a picture. A failed receive
            // before the end of the file just means another turn; once eof is set nothing more can
            // be fed, so a failed receive ends the loop. Cancelling is checked before each read,
            // not while the decoder is being drained.
            while (!got) {
                if (!eof) {
                    if (cancelled(cancel)) {
                        *wasCancelled = true;
                        break;
                    }
                    int ret = av_read_frame(fmt, pkt);
                    // Any read error is treated like the end of the file, so pictures the decoder
                    // has already buffered can still be used.
                    if (ret < 0) {
                        eof = true;
                        avcodec_send_packet(cc, nullptr); // the end of the file: take what the decoder still holds
                    } else {
                        // The result is not checked: a packet the decoder rejects is passed over
                        // and the next one is tried.
                        if (pkt->stream_index == streamIndex) avcodec_send_packet(cc, pkt);
                        // The packet is reused for the next read, so its data is released here for
                        // packets of other streams too.
                        av_packet_unref(pkt);
                    }
                }
                int ret = avcodec_receive_frame(cc, frame);
                if (ret >= 0) {
                    got = true;
                } else if (eof) {
                    break;
                }
            }
        }
    }
    // The size comes from the decoded frame, not from the stream's parameters, because the buffer
    // must fit the picture that is really there.
    if (got && frame->width > 0 && frame->height > 0) {
        int w = frame->width, h = frame->height;
        // swscale writes packed RGB a group of pixels at a time: for a width that is not a multiple of the group it
        // runs past the end of each row (24 bytes at a width of 300). A row's excess lands in the next row, which is
        // written after it; the last row's lands in this slack, not in the heap beyond.
        constexpr size_t kScaleSlack = 256;
        // The cast comes first so that the product is computed in size_t and not in int. A 300 x
        // 200 picture needs 180000 bytes and gets 180256.
        auto* rgb = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * 3 * h + kScaleSlack));
        if (rgb) {
            if (frame->format == AV_PIX_FMT_RGB24) {
                // Copied row by row because the frame's rows may be padded to linesize, while the
                // result has exactly 3 * w bytes per row.
                for (int y = 0; y < h; ++y)
                    std::memcpy(rgb + static_cast<size_t>(y) * w * 3, frame->data[0] + y * frame->linesize[0],
                                static_cast<size_t>(w) * 3);
                result = rgb;
            } else if (SwsContext* sws =
                           sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24,
                                          SWS_FAST_BILINEAR, nullptr, nullptr, nullptr)) {
                // Packed RGB uses one plane, so only the first pointer and stride are set. The
                // stride is w * 3, 900 bytes at a width of 300, which leaves no gap between rows.
                uint8_t* dst[4] = {rgb, nullptr, nullptr, nullptr};
                int dstLines[4] = {w * 3, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dstLines);
                sws_freeContext(sws);
                result = rgb;
            } else {
                // With no converter for this pixel format the result stays null, as if no picture
                // had been found.
                std::free(rgb);
            }
            if (result) {
                *outWidth = w;
                *outHeight = h;
            }
        }
    }
    // Reached on success and failure alike; these calls accept pointers that are still null. The
    // RGB block holds its own copy of the pixels and outlives the frame.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    return result;
}

} // namespace

// A request loads the pointer once and uses that store to its end, so a replaced store must stay
// alive until the requests already running have finished.
void ks_set_media_store(ks_media_store* store) {
    g_store = store;
}

ks_media_store* ks_record_store() {
    return &g_fileInfoStore;
}

// Fills only tags, size and duration; the attempt fields are left to the callers. The duration is
// divided as an integer before the cast, so 90,999,999 microseconds give 90 seconds.
void ks_gen_meta_geta(ks_decoder_ctx* ctx, ks_media_fields* record) {
    if (!ctx || !record || !ctx->formatContext) return;
    AVFormatContext* fmt = ctx->formatContext;
    if (fmt->metadata) {
        // Cleared first so that a tag the file no longer has does not survive from the old record.
        // A container without a dictionary skips this block and keeps the record's tags.
        record->title[0] = record->album[0] = record->artist[0] = 0;
        const AVDictionaryEntry* e = nullptr;
        // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last entry
        // back in moves on to the next. The key comparison is case-sensitive, and the last of
        // several equal keys wins.
        while ((e = av_dict_get(fmt->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
            if (std::strcmp(e->key, "title") == 0)
                copyTag(record->title, e->value);
            else if (std::strcmp(e->key, "album") == 0)
                copyTag(record->album, e->value);
            else if (std::strcmp(e->key, "artist") == 0)
                copyTag(record->artist, e->value);
        }
    }
    record->width = ctx->width.load();
    record->height = ctx->height.load();
    // An unknown container duration is stored as 0 rather than as FFmpeg's "no value" marker.
    record->duration = fmt->duration > 0 ? static_cast<float>(fmt->duration / 1000000) : 0.0f;
}

uint8_t* ks_decode_thumbnail_frame(const char* path, void* handle, int* width, int* height,
                                   const std::atomic<int>* cancel, float position, ks_media_fields* record) {
    ks_media_fields scratch;
    // A caller without a record gets a throwaway one, so the code below can write to it without
    // testing for null.
    if (!record) record = &scratch;
    ks_decoder_ctx* ctx = ks_init_decoder(path, handle, 0);
    // This clears only the copy in memory. The marker in the store stays set until the caller
    // writes the record after decoding, so it still covers the work below.
    record->crashed = 0;
    if (!ctx) {
        // Once written to the store, this makes ks_get_thumbnail_frame_rgb refuse the file on
        // later requests.
        record->openFailed = 1;
        return nullptr;
    }
    record->openFailed = 0;
    AVFormatContext* fmt = ctx->formatContext;
    // position counts from the start of the media, so the container's start time is added. Stream
    // -1 takes microseconds: a start of 1.5 and a position of 10 give 11500000.
    int64_t target = static_cast<int64_t>((ctx->startTime + position) * 1000000.0);
    // The result is ignored: if the seek fails, decoding goes on from where the reader stands.
    av_seek_frame(fmt, -1, target, AVSEEK_FLAG_FRAME);
    uint8_t* result = nullptr;
    int video = ctx->selectedStream[KS_VIDEO].load();
    // A file without video still gets its tags and duration recorded. thumbnailTime is not
    // touched, so after a first attempt it keeps the -1 set by ks_get_thumbnail_frame_rgb.
    if (video < 0) {
        ks_gen_meta_geta(ctx, record);
    } else {
        record->thumbnailTime = position;
        int w = 0, h = 0;
        ks_get_video_info(ctx, &w, &h);
        bool wasCancelled = false;
        int pw = 0, ph = 0;
        result = decodeOnePicture(fmt, video, cancel, &wasCancelled, &pw, &ph);
        // A cancelled search does not count as a thumbnail at this position. A search that ran to
        // its end without finding a picture keeps the position.
        if (wasCancelled) record->thumbnailTime = 0;
        if (result) {
            // The sizes are written only along with a picture; otherwise the caller's variables
            // keep their values.
            if (width) *width = pw;
            if (height) *height = ph;
        }
        ks_gen_meta_geta(ctx, record);
    }
    // Must come after the last read through ctx or fmt. The returned picture is a separate malloc
    // block and is not affected.
    ks_release_decoder(ctx);
    return result;
}

uint8_t* ks_get_thumbnail_frame_rgb(const char* path, void* handle, int* width, int* height,
                                    const std::atomic<int>* cancel, float position) {
    ks_media_store* store = g_store.load();
    if (!store || !path) return nullptr;
    ks_media_fields record;
    if (!store->copyRecord(path, &record)) return nullptr;
    // crashed is also set while a first attempt is still decoding, so a second request that reads
    // the record in that time gets no picture.
    if (record.openFailed || record.crashed) return nullptr;
    // The first attempt takes the count from 0 to 1 and writes the marker; later ones only raise
    // the count, which is saved by the write after decoding.
    if (record.firstTry++ == 0) {
        // In the file before anything is decoded: a file that takes the process down is never tried again.
        record.thumbnailTime = -1;
        record.crashed = 1;
        store->writeRecord(path, record);
    }
    uint8_t* result = ks_decode_thumbnail_frame(path, handle, width, height, cancel, position, &record);
    // Written whether or not a picture came out, since this also stores openFailed and takes the
    // crash marker off again. It replaces all fields of this module with the local copy.
    store->writeRecord(path, record);
    return result;
}

// Counts matching streams from 0. With video, audio, audio, asking for n = 1 of the audio kind
// passes index 1 (seen 0) and returns index 2.
int ks_get_stream(ks_decoder_ctx* ctx, int kind, int n) {
    if (!ctx || !ctx->formatContext || n < 0) return -1;
    AVFormatContext* fmt = ctx->formatContext;
    int seen = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (ks_stream_kind(fmt->streams[i]) != kind) continue;
        if (seen++ == n) return static_cast<int>(i);
    }
    return -1;
}

// Counts the earlier streams of the same codec type. With video, audio, subtitle, audio, stream 3
// has one audio stream before it and gets 1.
int ks_get_stream_order(ks_decoder_ctx* ctx, int streamIndex) {
    if (!ctx || !ctx->formatContext || streamIndex < 0) return -1;
    AVFormatContext* fmt = ctx->formatContext;
    if (streamIndex >= static_cast<int>(fmt->nb_streams)) return -1;
    AVMediaType type = fmt->streams[streamIndex]->codecpar->codec_type;
    int order = 0;
    for (int i = 0; i < streamIndex; ++i)
        if (fmt->streams[i]->codecpar->codec_type == type) ++order;
    return order;
}

// The result is always above zero, so it can be divided by. 23.976 stands in when there is no open
// file, no valid video stream or no known rate.
double ks_get_fps(ks_decoder_ctx* ctx) {
    if (!ctx || !ctx->formatContext) return 23.976;
    int video = ctx->selectedStream[KS_VIDEO].load();
    if (video < 0 || video >= static_cast<int>(ctx->formatContext->nb_streams)) return 23.976;
    AVStream* st = ctx->formatContext->streams[video];
    // A zero rate (FFmpeg's "unknown") falls through to the next source rather than giving 0 frames per second.
    if (st->avg_frame_rate.den > 0 && st->avg_frame_rate.num > 0) return av_q2d(st->avg_frame_rate);
    if (st->r_frame_rate.den >= 1 && st->r_frame_rate.num > 0) return av_q2d(st->r_frame_rate);
    return 23.976;
}

char* ks_get_lang(ks_decoder_ctx* ctx, int streamIndex, char* out) {
    if (!ctx || !ctx->formatContext || !out || streamIndex < 0 ||
        streamIndex >= static_cast<int>(ctx->formatContext->nb_streams))
        return nullptr;
    const AVDictionaryEntry* e =
        av_dict_get(ctx->formatContext->streams[streamIndex]->metadata, "language", nullptr, 0);
    if (!e) return nullptr;
    // A value of 16 bytes or more leaves out without a terminator, so a caller that wants a string
    // passes a zeroed buffer of at least 17 bytes, as ks_media_info_json does.
    std::strncpy(out, e->value, 16);
    return out;
}

std::string ks_media_info_json(ks_decoder_ctx* ctx) {
    if (!ctx || !ctx->formatContext) return "{}";
    AVFormatContext* fmt = ctx->formatContext;
    // Starts with empty strings, so a container without metadata prints empty tags.
    ks_media_fields meta;
    ks_gen_meta_geta(ctx, &meta);
    std::string j = "{\n";
    j += "  \"format\": " + jsonString(fmt->iformat ? fmt->iformat->name : "") + ",\n";
    j += "  \"title\": " + jsonString(meta.title) + ",\n";
    j += "  \"album\": " + jsonString(meta.album) + ",\n";
    j += "  \"artist\": " + jsonString(meta.artist) + ",\n";
    j += "  \"width\": " + std::to_string(meta.width) + ",\n";
    j += "  \"height\": " + std::to_string(meta.height) + ",\n";
    j += "  \"duration\": " + jsonNumber(meta.duration) + ",\n";
    j += "  \"startTime\": " + jsonNumber(ctx->startTime) + ",\n";
    j += "  \"fps\": " + jsonNumber(ks_get_fps(ctx)) + ",\n";
    j += "  \"streamCount\": [" + std::to_string(ctx->streamCount[0].load()) + ", " +
         std::to_string(ctx->streamCount[1].load()) + ", " + std::to_string(ctx->streamCount[2].load()) + "],\n";
    j += "  \"selectedStream\": [" + std::to_string(ctx->selectedStream[0].load()) + ", " +
         std::to_string(ctx->selectedStream[1].load()) + ", " + std::to_string(ctx->selectedStream[2].load()) + "],\n";
    j += "  \"streams\": [";
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVCodecParameters* par = fmt->streams[i]->codecpar;
        const char* type = av_get_media_type_string(par->codec_type);
        char lang[17] = {};
        bool hasLang = ks_get_lang(ctx, static_cast<int>(i), lang) != nullptr;
        // The comma goes in front of each object but the first, so none is left hanging after the
        // last.
        j += i ? ",\n    {" : "\n    {";
        j += "\"index\": " + std::to_string(i);
        j += ", \"type\": " + jsonString(type ? type : "unknown");
        j += ", \"codec\": " + jsonString(avcodec_get_name(par->codec_id));
        j += ", \"order\": " + std::to_string(ks_get_stream_order(ctx, static_cast<int>(i)));
        // A missing tag is a bare JSON null, which keeps it apart from a tag that is present but
        // empty.
        j += ", \"language\": " + (hasLang ? jsonString(lang) : std::string("null"));
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            j += ", \"width\": " + std::to_string(par->width) + ", \"height\": " + std::to_string(par->height);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            j += ", \"sampleRate\": " + std::to_string(par->sample_rate) +
                 ", \"channels\": " + std::to_string(par->ch_layout.nb_channels);
        }
        j += "}";
    }
    j += fmt->nb_streams ? "\n  ]\n}\n" : "]\n}\n";
    return j;
}

int ks_probe_info(const char* path) {
    ks_decoder_ctx* ctx = ks_init_decoder(path, nullptr, 0);
    if (!ctx) return 1;
    std::string json = ks_media_info_json(ctx);
    // The text is complete by now and no longer needs the context it was built from.
    ks_release_decoder(ctx);
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
}

int ks_write_rgb_jpeg(const char* outPath, const uint8_t* rgb, int width, int height) {
    if (!outPath || !rgb || width <= 0 || height <= 0) return -1;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return -1;
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    SwsContext* sws = nullptr;
    int ret = -1;
    if (cc && frame && pkt) {
        cc->width = width;
        cc->height = height;
        // Full-range YUV 4:2:0, the form in which JPEG stores its samples.
        cc->pix_fmt = AV_PIX_FMT_YUVJ420P;
        // The encoder will not open without a time base; its value has no effect on a single
        // picture.
        cc->time_base = AVRational{1, 25};
        // Asks for a fixed quantiser instead of a bit rate. The value 2 is near the fine end of
        // the scale, so quality is favoured over file size.
        cc->flags |= AV_CODEC_FLAG_QSCALE;
        cc->global_quality = FF_QP2LAMBDA * 2;
        frame->format = cc->pix_fmt;
        frame->width = width;
        frame->height = height;
        frame->quality = cc->global_quality;
        sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr,
                             nullptr, nullptr);
        // av_frame_get_buffer works out the planes from the format and size, which is why those
        // are set on the frame beforehand.
        if (sws && avcodec_open2(cc, codec, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0) {
            const uint8_t* src[4] = {rgb, nullptr, nullptr, nullptr};
            int srcLines[4] = {width * 3, 0, 0, 0};
            sws_scale(sws, src, srcLines, 0, height, frame->data, frame->linesize);
            // Each MJPEG picture is coded on its own, so one frame gives its packet at once, with
            // no flush.
            if (avcodec_send_frame(cc, frame) >= 0 && avcodec_receive_packet(cc, pkt) >= 0) {
                if (FILE* f = std::fopen(outPath, "wb")) {
                    bool ok =
                        std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f) == static_cast<size_t>(pkt->size);
                    // fclose stands first in the condition so that it runs even after a short
                    // write. Its result counts because buffered data may fail to reach the disk
                    // only at this point.
                    ok = std::fclose(f) == 0 && ok;
                    ret = ok ? 0 : -1;
                }
            }
        }
    }
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&cc);
    return ret;
}

// Decodes without the record store, so it neither checks nor sets the crash marker, and passes no
// cancel flag.
int ks_probe_thumb(const char* path, float seconds, const char* outJpeg) {
    int w = 0, h = 0;
    uint8_t* rgb = ks_decode_thumbnail_frame(path, nullptr, &w, &h, nullptr, seconds, nullptr);
    if (!rgb) return 1;
    int ret = ks_write_rgb_jpeg(outJpeg, rgb, w, h);
    std::free(rgb);
    return ret == 0 ? 0 : 1;
}
