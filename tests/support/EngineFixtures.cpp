/*
 * Makes small media for tests and turns decoded output into values they can compare. Clips come
 * from the ffmpeg command line, while the subtitle track is written through libavcodec and
 * libavformat from pictures drawn in memory. For the comparison, framemd5 text and raw PCM files
 * are parsed into lists, and two PCM lists are reduced to one ratio.
 */
#include "support/EngineFixtures.h"
#include "engine/ks_decoder.h"

#include "support/TestSupport.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace testsupport {

// The stream choice and the exact flag are set before ks_prepare, so that work it starts finds
// both in place.
ks_decoder_ctx* startExact(const std::string& source) {
    ks_decoder_ctx* ctx = ks_init_decoder(source.c_str(), nullptr, 1);
    if (!ctx) return nullptr;
    ks_select_stream(ctx, 0, 0, 0);
    ctx->exactDecode.store(1);
    ks_prepare(ctx, 0, 1);
    return ctx;
}

// Within single quotes the shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string makeMedia(const std::string& dir, const std::string& name, const std::string& args) {
    const std::string path = dir + "/" + name;
    // The arguments go in unquoted because they may hold several options; only the path is quoted.
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error " + args + " " + shellQuote(path) + " 2>&1";
    std::string out;
    return runCommand(cmd, &out) == 0 ? path : std::string();
}

std::vector<std::pair<std::string, std::string>> framemd5Entries(const std::string& text, int stream) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream in(text);
    std::string line;
    // The comma keeps stream 1 from matching the lines of stream 10. Header lines start with # and
    // fail the same check.
    const std::string prefix = std::to_string(stream) + ",";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::vector<std::string> cols;
        std::istringstream ls(line);
        std::string col;
        while (std::getline(ls, col, ',')) {
            const auto b = col.find_first_not_of(' ');
            cols.push_back(b == std::string::npos ? std::string() : col.substr(b));
        }
        if (cols.size() == 6) entries.emplace_back(cols[4], cols[5]);
    }
    return entries;
}

std::vector<int16_t> readPcm16(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    // Low byte first: 0x34 0x12 gives 0x1234. The bytes pass through uint8_t so that a negative
    // char cannot spread its sign into the high half. An odd last byte is dropped.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

// Reference {100, 100} against {100, 90} gives signal 20000 and noise 100, so 10 * log10(200),
// about 23 dB.
double snrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test) {
    const size_t n = std::min(reference.size(), test.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double d = static_cast<double>(reference[i]) - test[i];
        noise += d * d;
    }
    if (noise == 0) return 1000;
    return 10 * std::log10(signal / noise);
}

bool writeDvdSubtitleMkv(const std::string& path, const std::vector<int>& startsMs) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    if (!codec) return false;
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = 720;
    enc->height = 480;
    enc->time_base = {1, 1000};
    AVFormatContext* oc = nullptr;
    bool ok = avcodec_open2(enc, codec, nullptr) >= 0 &&
              avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) >= 0;
    AVStream* st = ok ? avformat_new_stream(oc, nullptr) : nullptr;
    if (st) {
        avcodec_parameters_from_context(st->codecpar, enc);
        st->time_base = {1, 1000};
    }
    ok = st && avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    std::vector<uint8_t> buffer(1 << 16);
    for (size_t i = 0; ok && i < startsMs.size(); ++i) {
        uint8_t pixels[64 * 32];
        // A row of 64 pixels holds 8 bands and the index repeats every 4, so each row starts alike
        // and the bands stand upright. Picture 0 starts with index 0, the transparent entry,
        // picture 1 with index 1.
        for (int p = 0; p < 64 * 32; ++p)
            pixels[p] = static_cast<uint8_t>((p / 8 + static_cast<int>(i)) % 4);
        uint32_t palette[256] = {0x00000000, 0xffffffff, 0xff000000, 0xff808080};
        AVSubtitleRect rect{};
        rect.x = 100;
        rect.y = 400;
        rect.w = 64;
        rect.h = 32;
        rect.nb_colors = 4;
        rect.type = SUBTITLE_BITMAP;
        rect.data[0] = pixels;
        rect.linesize[0] = 64;
        rect.data[1] = reinterpret_cast<uint8_t*>(palette);
        rect.linesize[1] = 4 * 4;
        AVSubtitleRect* rects[] = {&rect};
        AVSubtitle sub{};
        sub.num_rects = 1;
        sub.rects = rects;
        sub.end_display_time = 1500;
        const int size = avcodec_encode_subtitle(enc, buffer.data(), static_cast<int>(buffer.size()), &sub);
        if (size <= 0) {
            ok = false;
            break;
        }
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, size);
        std::memcpy(pkt->data, buffer.data(), static_cast<size_t>(size));
        // Writing the header may change the stream's time base, so the milliseconds are converted
        // to the one it has now.
        pkt->pts = pkt->dts = av_rescale_q(startsMs[i], {1, 1000}, st->time_base);
        pkt->duration = av_rescale_q(1500, {1, 1000}, st->time_base);
        pkt->stream_index = 0;
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
        av_packet_free(&pkt);
    }
    if (ok) ok = av_write_trailer(oc) >= 0;
    if (oc) {
        // avformat_free_context does not close the output file, so that is done first.
        if (oc->pb) avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
    avcodec_free_context(&enc);
    return ok;
}

} // namespace testsupport
