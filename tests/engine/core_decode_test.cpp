// Pictures and sound that leave the core, compared with ffmpeg's own decode of the same files (engine-probe).
#include "support/EngineFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <regex>

using namespace testsupport;

namespace {

QTemporaryDir* g_dir = nullptr;

std::string dir() {
    return g_dir->path().toStdString();
}

const char* kVideoSource = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 3";

std::string probe(const std::string& args, int* rc = nullptr) {
    std::string out;
    const int status = runCommand("timeout 120 " + shellQuote(toolPath("engine-probe")) + " " + args, &out);
    if (rc) *rc = status;
    return out;
}

// `convert`: how the core turns pictures the surface cannot draw as they are into yuv420p (fast bilinear); `format`:
// the pixel format the pictures reach the surface in.
std::string ffmpegFramemd5(const std::string& file, const std::string& convert = "",
                           const std::string& format = "yuv420p") {
    std::string out;
    runCommand("ffmpeg -nostdin -loglevel error -i " + shellQuote(file) + " -map 0:v " + convert +
                   " -f framemd5 -pix_fmt " + format + " -",
               &out);
    return out;
}

class CoreDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new QTemporaryDir;
        ASSERT_TRUE(g_dir->isValid());
    }
    static void TearDownTestSuite() {
        delete g_dir;
        g_dir = nullptr;
    }
};

struct VideoCase {
    const char* name;
    const char* args;
};

} // namespace

// Every picture, in order, is bit-identical to ffmpeg's decode, and the lines have framemd5's layout.
TEST_F(CoreDecode, PicturesMatchFfmpegFramemd5) {
    const VideoCase cases[] = {
        {"h264.mp4", "-c:v libx264 -preset veryfast -bf 3 -g 25"},
        {"h264.mkv", "-c:v libx264 -preset veryfast -bf 2 -g 12"},
        {"hevc.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=none -g 25"},
        {"mpeg4.avi", "-c:v mpeg4 -bf 2 -q:v 4"},
        {"mpeg2.ts", "-c:v mpeg2video -bf 2 -q:v 4"},
        {"vp9.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k"},
        // Rows that are not a multiple of the decoder's alignment: the pictures the surface reads in place keep
        // the decoder's own row lengths.
        {"h264-narrow.mkv", "-c:v libx264 -preset veryfast -s 202x114"},
        {"mpeg4-narrow.avi", "-c:v mpeg4 -q:v 4 -s 202x114"},
    };
    const std::regex line(R"(^0, +-?\d+, +-?\d+, +\d+, +\d+, [0-9a-f]{32}$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = makeMedia(dir(), c.name, std::string(kVideoSource) + " " + c.args);
        ASSERT_FALSE(file.empty());
        int rc = -1;
        const std::string out = probe(shellQuote(file), &rc);
        ASSERT_EQ(0, rc);
        const auto ours = framemd5Entries(out, 0);
        const auto ref = framemd5Entries(ffmpegFramemd5(file), 0);
        ASSERT_EQ(75u, ref.size());
        EXPECT_EQ(ref, ours);
        std::istringstream in(out);
        std::string l;
        int lines = 0;
        while (std::getline(in, l))
            if (l.rfind("0,", 0) == 0) {
                EXPECT_TRUE(std::regex_match(l, line)) << l;
                ++lines;
            }
        EXPECT_EQ(75, lines);
        EXPECT_NE(std::string::npos, out.find("#format: frame checksums\n#version: 2\n#hash: MD5\n"));
    }
}

// Planar YUV the surface draws as it is (full-size chroma, more than 8 bits, larger than 1920x1080) reaches it
// untouched; other formats are converted to yuv420p by the fast bilinear scaler, bit for bit as
// ffmpeg's, at one decoder thread and at several: the scaler works in as many bands as the decoder has threads and
// writes straight into the queue. (Upscaled chroma depends on the bands, so ffmpeg's scaler gets the same count.)
TEST_F(CoreDecode, PicturesReachTheSurfaceInItsFormats) {
    const struct {
        const char* name;
        const char* args;
        const char* convert;
        const char* format;
        int frames;
    } cases[] = {
        {"h264-444.mp4",
         "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 12 -c:v libx264 -preset veryfast -pix_fmt yuv444p", "",
         "yuv444p", 12},
        {"h264-10bit.mkv",
         "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 12 -c:v libx264 -preset veryfast -pix_fmt yuv420p10le",
         "", "yuv420p10le", 12},
        {"hevc-444-10bit.mkv",
         "-f lavfi -i testsrc2=size=320x182:rate=25 -frames:v 6 -c:v libx265 -preset ultrafast "
         "-x265-params log-level=none -pix_fmt yuv444p10le",
         "", "yuv444p10le", 6},
        {"ffv1-410.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 6 -c:v ffv1 -pix_fmt yuv410p",
         "-sws_flags fast_bilinear", "yuv420p", 6},
        {"h264-4k.mp4", "-f lavfi -i testsrc2=size=3840x2160:rate=25 -frames:v 4 -c:v libx264 -preset ultrafast", "",
         "yuv420p", 4},
    };
    for (const auto& c : cases) {
        const std::string file = makeMedia(dir(), c.name, c.args);
        ASSERT_FALSE(file.empty()) << c.name;
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + " threads " + threads);
            const auto ref = framemd5Entries(
                ffmpegFramemd5(file, std::string("-filter_threads ") + threads + " " + c.convert, c.format), 0);
            ASSERT_EQ(static_cast<size_t>(c.frames), ref.size());
            int rc = -1;
            const std::string out = probe(std::string("--threads ") + threads + " " + shellQuote(file), &rc);
            ASSERT_EQ(0, rc);
            EXPECT_EQ(ref, framemd5Entries(out, 0));
        }
    }
}

// The PCM the renderer would get is ffmpeg's decode converted to 16-bit stereo 48 kHz (swresample), sample for
// sample. The core's E-AC-3/AC-3 path (more than one decoder thread) goes through its own decoder interface and is
// held to the same figures.
TEST_F(CoreDecode, SoundMatchesFfmpegDecode) {
    struct AudioCase {
        const char* name;
        const char* args;
        int threads;
    } cases[] = {
        {"aac.m4a", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -ac 2 -c:a aac", 1},
        {"mp3.mp3", "-f lavfi -i sine=frequency=1000:sample_rate=44100 -t 3 -ac 2 -c:a libmp3lame", 1},
        {"flac.flac", "-f lavfi -i sine=frequency=300:sample_rate=48000 -t 3 -ac 2 -c:a flac", 1},
        {"ac3.ac3", "-f lavfi -i sine=frequency=500:sample_rate=48000 -t 3 -ac 2 -c:a ac3", 1},
        {"eac3.mkv", "-f lavfi -i sine=frequency=700:sample_rate=48000 -t 3 -ac 2 -c:a eac3", 1},
        {"ac3.ac3", nullptr, 4},
        {"eac3.mkv", nullptr, 4},
        {"aac-mono.mkv", "-f lavfi -i sine=frequency=440:sample_rate=32000 -t 3 -ac 1 -c:a aac", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(c.threads));
        const std::string file = c.args ? makeMedia(dir(), c.name, c.args) : dir() + "/" + c.name;
        ASSERT_FALSE(file.empty());
        const std::string ours = dir() + "/ours.pcm", ref = dir() + "/ref.pcm";
        int rc = -1;
        probe("--threads " + std::to_string(c.threads) + " --audio-raw " + shellQuote(ours) + " " + shellQuote(file),
              &rc);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, runCommand("ffmpeg -nostdin -y -loglevel error -i " + shellQuote(file) +
                                " -map 0:a -ac 2 -ar 48000 -f s16le " + shellQuote(ref)));
        const auto a = readPcm16(ref), b = readPcm16(ours);
        ASSERT_GT(a.size(), 48000u * 2 * 2);
        // Same length within one coded frame, and the same samples.
        EXPECT_LE(std::abs(static_cast<long>(a.size()) - static_cast<long>(b.size())), 2 * 2048);
        EXPECT_GT(snrDb(a, b), 60.0);
    }
}

// A seek lands on the key frame at or before the target; from there the pictures are ffmpeg's, in order.
TEST_F(CoreDecode, SeekContinuesWithTheSamePictures) {
    const std::string file =
        makeMedia(dir(), "seek.mp4", std::string(kVideoSource) + " -c:v libx264 -preset veryfast -bf 3 -g 25");
    ASSERT_FALSE(file.empty());
    const auto ref = framemd5Entries(ffmpegFramemd5(file), 0);
    ASSERT_EQ(75u, ref.size());
    struct SeekCase {
        const char* seconds;
        size_t firstFrame;
    } cases[] = {{"1.5", 25}, {"2.0", 50}, {"-4", 0}, {"0.2", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        int rc = -1;
        const std::string out = probe(std::string("--seek ") + c.seconds + " " + shellQuote(file), &rc);
        ASSERT_EQ(0, rc);
        const auto ours = framemd5Entries(out, 0);
        const std::vector<std::pair<std::string, std::string>> tail(ref.begin() + c.firstFrame, ref.end());
        EXPECT_EQ(tail, ours);
        // The first picture's time is the key frame's (1/25 time base).
        const auto pos = out.find("\n0,");
        ASSERT_NE(std::string::npos, pos);
        EXPECT_EQ(static_cast<long>(c.firstFrame), std::stol(out.substr(pos + 3)));
    }
}

// Three or more channels play at (channels / 2) times the converted samples, clipped to 16 bits.
TEST_F(CoreDecode, MultichannelGainIsAppliedAndClipped) {
    for (const char* volume : {"0.3", "3"}) {
        SCOPED_TRACE(volume);
        const std::string file = makeMedia(dir(), std::string("six-") + volume + ".flac",
                                           std::string("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -af "
                                                       "volume=") +
                                               volume + ",pan='5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0' -c:a flac");
        ASSERT_FALSE(file.empty());
        const std::string ours = dir() + "/six.pcm", ref = dir() + "/six-ref.pcm";
        int rc = -1;
        probe("--audio-raw " + shellQuote(ours) + " " + shellQuote(file), &rc);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, runCommand("ffmpeg -nostdin -y -loglevel error -i " + shellQuote(file) +
                                " -ac 2 -ar 48000 -f s16le " + shellQuote(ref)));
        const auto a = readPcm16(ref), b = readPcm16(ours);
        ASSERT_EQ(a.size(), b.size());
        int worst = 0, clipped = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const int want = std::clamp(3 * a[i], -32768, 32767);
            worst = std::max(worst, std::abs(want - b[i]));
            clipped += b[i] == 32767 || b[i] == -32768;
        }
        EXPECT_EQ(0, worst);
        if (std::string(volume) == "3")
            EXPECT_GT(clipped, 0);
        else
            EXPECT_EQ(0, clipped);
    }
}
