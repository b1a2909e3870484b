// AC-3 and E-AC-3 through both decoder interfaces, against the ffmpeg CLI's decode of the same stream.
#include "engine/dolby_decoder.h"
#include "engine/ks_decoder.h"
#include "support/TestSupport.h"

#include "support/EngineFixtures.h"
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

std::string makeFixture(const QTemporaryDir& dir, const std::string& name, const std::string& args) {
    std::string out = dir.filePath(QString::fromStdString(name)).toStdString();
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + out + "'";
    EXPECT_EQ(testsupport::runCommand(cmd), 0) << cmd;
    return out;
}

std::vector<int16_t> ffmpegDecode(const QTemporaryDir& dir, const std::string& file) {
    std::string out = dir.filePath("ref.raw").toStdString();
    std::string cmd = "ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a:0 -ac 2 -ar 48000 -f s16le '" + out + "'";
    EXPECT_EQ(testsupport::runCommand(cmd), 0) << cmd;
    return testsupport::readPcm16(out);
}

// Demuxes the first audio stream and decodes every packet through the audio thread's packet walk.
std::vector<int16_t> decodeThroughWalk(const std::string& file) {
    std::vector<int16_t> pcm;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return pcm;
    avformat_find_stream_info(fmt, nullptr);
    int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVCodecParameters* par = fmt->streams[stream]->codecpar;
    ks_decoder_ctx ctx;
    ks_pcm_scratch scratch;
    scratch.data = static_cast<uint8_t*>(std::malloc(24576));
    scratch.capacity = 8192;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            scratch.used = 0;
            int n =
                decode_dolby_packet(&ctx, par->codec_id == AV_CODEC_ID_EAC3, par->ch_layout.nb_channels, pkt, &scratch);
            const auto* s = reinterpret_cast<const int16_t*>(scratch.data);
            pcm.insert(pcm.end(), s, s + n / 2);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    release_dolby_decoder(ctx.eac3Decoder);
    std::free(scratch.data);
    avformat_close_input(&fmt);
    return pcm;
}

// The ffmpeg CLI honours a container's encoder-delay trim (MP4 edit lists) and flushes its resampler at the end;
// the packet path does neither. So `got` may start up to one frame earlier and end a few samples short.
void expectSamePcm(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, int tolerance) {
    ASSERT_GT(ref.size(), 20000u);
    ASSERT_GT(got.size(), 20000u);
    size_t bestLag = 0;
    long bestCost = -1;
    for (size_t lag = 0; lag <= 1536 * 2 && lag + 20000 < got.size(); lag += 2) {
        long cost = 0;
        for (size_t i = 10000; i < 20000; ++i)
            cost += std::abs(got[lag + i] - ref[i]);
        if (bestCost < 0 || cost < bestCost) {
            bestCost = cost;
            bestLag = lag;
        }
    }
    EXPECT_TRUE(bestLag == 0 || bestLag == 256 * 2) << "lag " << bestLag / 2;
    size_t n = std::min(got.size() - bestLag, ref.size());
    EXPECT_LE(ref.size() - n, 64u * 2) << "samples missing at the end";
    int maxDiff = 0;
    for (size_t i = 0; i < n; ++i)
        maxDiff = std::max(maxDiff, std::abs(got[bestLag + i] - ref[i]));
    EXPECT_LE(maxDiff, tolerance);
}

struct Stream {
    const char* name;
    const char* args;
    int tolerance;
};

const Stream kStreams[] = {
    {"stereo.ac3.mkv",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -f lavfi -i sine=frequency=1000:duration=2 "
     "-filter_complex '[0][1]amerge=inputs=2' -c:a ac3 -b:a 192k",
     0},
    {"surround.eac3.mkv",
     "-f lavfi -i 'aevalsrc=sin(2*PI*300*t)|sin(2*PI*500*t)|sin(2*PI*700*t)|0.3*sin(2*PI*60*t)|sin(2*PI*900*t)|"
     "sin(2*PI*1100*t):s=48000:d=2:c=5.1' -c:a eac3 -b:a 384k",
     0},
    {"surround.ac3.mp4",
     "-f lavfi -i 'aevalsrc=sin(2*PI*300*t)|sin(2*PI*500*t)|sin(2*PI*700*t)|0.3*sin(2*PI*60*t)|sin(2*PI*900*t)|"
     "sin(2*PI*1100*t):s=48000:d=2:c=5.1' -c:a ac3 -b:a 384k",
     0},
};

} // namespace

TEST(DolbyDecoding, BothInterfacesMatchFfmpeg) {
    QTemporaryDir dir;
    for (const Stream& s : kStreams) {
        SCOPED_TRACE(s.name);
        std::string file = makeFixture(dir, s.name, s.args);
        std::vector<int16_t> ref = ffmpegDecode(dir, file);

        dolby_set_use_library(0);
        expectSamePcm(decodeThroughWalk(file), ref, s.tolerance);
        EXPECT_EQ(isUsingDolbyLibrary(), 0);

        dolby_set_use_library(1);
        expectSamePcm(decodeThroughWalk(file), ref, s.tolerance);
        EXPECT_EQ(isUsingDolbyLibrary(), 1);
        dolby_set_use_library(0);
    }
}

TEST(DolbyDecoding, SlicesThatCutFramesGiveTheSamePcm) {
    QTemporaryDir dir;
    // A raw stream cut into 4096-byte slices that ignore frame boundaries. (A slice renders into at most 64 KiB, so
    // 4096 bytes must hold fewer than 11 frames: 192 kb/s at 48 kHz gives about 5.)
    std::string raw = makeFixture(
        dir, "tone.ac3", "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 -ac 2 -c:a ac3 -b:a 192k");
    std::vector<int16_t> ref = ffmpegDecode(dir, raw);
    std::vector<uint8_t> coded;
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            coded.insert(coded.end(), buf, buf + n);
        std::fclose(f);
    }
    ASSERT_GT(coded.size(), 3 * 4096u);

    dolby_set_use_library(0);
    void* d = init_dolby_decoder(0, 4096, 2);
    ASSERT_NE(d, nullptr);
    std::vector<int16_t> got;
    for (size_t off = 0; off < coded.size(); off += 4096) {
        int slice = static_cast<int>(std::min<size_t>(4096, coded.size() - off));
        ASSERT_EQ(put_dolby_sample(d, coded.data() + off, slice), 0);
        int length = -1;
        const uint8_t* pcm = get_dolby_sample(d, &length);
        ASSERT_NE(pcm, nullptr);
        const auto* s = reinterpret_cast<const int16_t*>(pcm);
        got.insert(got.end(), s, s + length / 2);
    }
    release_dolby_decoder(d);
    // The frame that the last slice completes comes out with it, so nothing is held back.
    expectSamePcm(got, ref, 0);
}

TEST(DolbyDecoding, LayoutTagsRouteChangeAndRenderFailure) {
    dolby_set_use_library(0);
    struct Case {
        int channels;
        uint32_t tag;
    } cases[] = {{2, 0x950002}, {6, 0x9B0006}, {8, 0xA00008}, {1, 0x9B0006}};
    for (const auto& c : cases) {
        auto* d = static_cast<dolby_system_decoder*>(init_dolby_decoder(0, 768, c.channels));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->channelLayoutTag, c.tag);
        // The current decoder is returned as long as nothing asks for a rebuild.
        EXPECT_EQ(init_dolby_decoder(0, 768, 2), d);
        release_dolby_decoder(d);
    }

    // A slice that renders more than the 64 KiB output buffer fails: NULL, and the next opening builds a fresh
    // decoder. 64 kb/s frames are 256 bytes, so 4096 bytes hold 16 frames, 98 KiB of PCM.
    QTemporaryDir dir;
    std::string raw = makeFixture(
        dir, "small.ac3", "-f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 -ac 2 -c:a ac3 -b:a 64k");
    std::vector<uint8_t> coded(4096);
    FILE* f = std::fopen(raw.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(coded.data(), 1, coded.size(), f), coded.size());
    std::fclose(f);
    void* d = init_dolby_decoder(0, 4096, 2);
    put_dolby_sample(d, coded.data(), 4096);
    int length = -1;
    EXPECT_EQ(get_dolby_sample(d, &length), nullptr);
    EXPECT_EQ(length, 0);
    auto* rebuilt = static_cast<dolby_system_decoder*>(init_dolby_decoder(0, 4096, 6));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->channels, 6); // built anew for this stream
    release_dolby_decoder(rebuilt);

    // A route change rebuilds too.
    auto* first = static_cast<dolby_system_decoder*>(init_dolby_decoder(0, 4096, 2));
    setRouteChanged();
    auto* second = static_cast<dolby_system_decoder*>(init_dolby_decoder(0, 4096, 6));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->channels, 6);
    (void)first;
    release_dolby_decoder(second);
}

TEST(DolbyDecoding, KitStaysOpenAndKeepsItsParameters) {
    void* kit = create_dolby_decoder();
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(create_dolby_decoder(), kit);
    destroy_dolby_decoder();
    EXPECT_EQ(create_dolby_decoder(), kit);

    setHeadPhone(1);
    setAudioPostProcessing(1);
    int post = -1, endpoint = -1;
    dolby_kit_parameters(&post, &endpoint);
    EXPECT_EQ(post, 1);
    EXPECT_EQ(endpoint, 2);
    setHeadPhone(0);
    setAudioPostProcessing(0);
    dolby_kit_parameters(&post, &endpoint);
    EXPECT_EQ(post, 0);
    EXPECT_EQ(endpoint, 1);

    // With the kit in use the opener returns NULL and releasing leaves the instance open.
    dolby_set_use_library(1);
    EXPECT_EQ(init_dolby_decoder(1, 1000, 2), nullptr);
    release_dolby_decoder(nullptr);
    EXPECT_EQ(create_dolby_decoder(), kit);
    dolby_set_use_library(0);
}
