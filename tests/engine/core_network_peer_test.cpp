// The playback core reading over HTTP from real servers (tests/peers): nginx with byte ranges, a server that ignores
// Range, one that cuts every body after 1 MiB and one that sends noise in place of the bytes after 1 MiB. A cut
// transfer and data that does not decode up to the end of a server's data are read errors, not the end of the file;
// a server without ranges plays from the start and seeks by reading again from the start.
#include "engine/ks_decoder.h"
#include "support/EngineFixtures.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<PeerServers> g_peers;

// Takes the pictures and sound the core makes, as the display and the renderer would.
struct Consumer {
    std::vector<float> times;
    // Takes what is there (at most one picture when `onePicture`); true once `done` holds, false after `seconds`.
    template <class Done> bool takeUntil(ks_decoder_ctx* ctx, double seconds, bool onePicture, Done done) {
        const auto t0 = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
            if (ks_queue* pq = ctx->pictureQueue.load())
                while (auto* pic = static_cast<ks_picture*>(ks_get_queue_ptr(pq))) {
                    times.push_back(pic->time);
                    ks_get_queue_done(pq);
                    if (onePicture) break;
                }
            if (ks_stream_queue* ring = ctx->pcmRing.load())
                while (int n = ks_stream_read_available_once(ring))
                    ks_stream_read_done(ring, n);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Until the core stops reading (the end, or a source that broke off).
    bool untilStopped(ks_decoder_ctx* ctx) {
        return takeUntil(ctx, 60, false, [ctx] { return ks_reach_end(ctx) || ks_read_error(ctx); });
    }
    // The first picture at or after a seek, once one has come; -1 when none comes.
    float firstAfter(ks_decoder_ctx* ctx) {
        times.clear();
        return takeUntil(ctx, 30, true, [this] { return !times.empty(); }) ? times.front() : -1;
    }
};

class CoreNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_peers = std::make_unique<PeerServers>(std::vector<std::string>{"nginx", "plainhttp", "cuthttp", "noisehttp"});
        ASSERT_TRUE(g_peers->ok());
        // 12 s, a key frame every second, with a bit rate that puts the 1 MiB cut near the middle.
        const std::string made = makeMedia(g_peers->data(), "movie.mp4",
                                           "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                           "sine=frequency=440:sample_rate=48000 -t 12 -c:v libx264 -preset "
                                           "veryfast -b:v 1500k -g 25 -c:a aac -ac 2 -movflags +faststart");
        ASSERT_FALSE(made.empty());
        ASSERT_GT(std::filesystem::file_size(made), 3u << 19);
        std::filesystem::permissions(made, std::filesystem::perms::all);
    }
    static void TearDownTestSuite() { g_peers.reset(); }
    static std::string url(const std::string& scheme, const std::string& name = "movie.mp4") {
        return g_peers->base(scheme) + "/" + name;
    }
};

// Byte offset, flags and time of each video packet of a file, in file order.
struct PacketSpot {
    long long pos;
    bool key;
    double time;
};
std::vector<PacketSpot> videoPackets(const std::string& path) {
    std::string out;
    runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pos,flags,pts_time -of csv=p=0 " +
                   shellQuote(path),
               &out);
    std::vector<PacketSpot> spots;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        double t = 0;
        long long pos = -1;
        char flags[16] = {};
        if (std::sscanf(line.c_str(), "%lf,%lld,%15s", &t, &pos, flags) == 3 && pos >= 0)
            spots.push_back({pos, flags[0] == 'K', t});
    }
    std::sort(spots.begin(), spots.end(), [](const PacketSpot& a, const PacketSpot& b) { return a.pos < b.pos; });
    return spots;
}

// A copy of `from` with `bytes` (0: up to the end) overwritten at `at` by the byte 0xFF, or by noise when `noise`.
std::string damagedCopy(const std::string& from, const std::string& name, long long at, int bytes, bool noise) {
    std::ifstream in(from, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937 random(42);
    const size_t end = bytes > 0 ? std::min(data.size(), static_cast<size_t>(at + bytes)) : data.size();
    for (size_t i = static_cast<size_t>(at); i < end; ++i)
        data[i] = noise ? static_cast<char>(random() & 0xFF) : static_cast<char>(0xFF);
    const std::string path = g_peers->data() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    std::filesystem::permissions(path, std::filesystem::perms::all);
    return path;
}

} // namespace

// The whole file is the end; a transfer cut before the size the server announced is a read error, and no end.
TEST_F(CoreNetwork, ACutTransferIsAReadErrorNotTheEnd) {
    for (const char* scheme : {"http", "cuthttp"}) {
        SCOPED_TRACE(scheme);
        const bool cut = std::string(scheme) == "cuthttp";
        ks_decoder_ctx* ctx = startExact(url(scheme));
        ASSERT_NE(ctx, nullptr);
        Consumer c;
        ASSERT_TRUE(c.untilStopped(ctx));
        EXPECT_EQ(ks_read_error(ctx), cut ? 1 : 0);
        EXPECT_EQ(ks_reach_end(ctx), cut ? 0 : 1);
        ASSERT_FALSE(c.times.empty());
        if (cut) {
            // What arrived was played, up to where the bytes ended.
            EXPECT_GT(c.times.back(), 2.0f);
            EXPECT_LT(c.times.back(), 10.0f);
            // A seek reads again: the error is gone until the source fails again.
            ks_seek(ctx, 1, 1.0f);
            EXPECT_EQ(ks_read_error(ctx), 0);
        } else {
            EXPECT_GT(c.times.back(), 11.8f);
        }
        ks_release_decoder(ctx);
    }
}

// Noise in place of the file's bytes: the container's index still cuts it into packets, which the decoders reject.
// Up to the end of a server's data (a server sending noise from 1 MiB on) it is a read error, not the end, and a seek
// reads again; over the middle the decoders recover and the file plays to its end from a server as from a local file;
// a local file's noise up to its end is its end (no network failed), as is a server's file damaged in one packet.
TEST_F(CoreNetwork, NoiseToTheEndOfAServersDataIsAReadErrorNoiseInTheMiddlePlaysOn) {
    const std::string movie = g_peers->data() + "/movie.mp4";
    const std::vector<PacketSpot> spots = videoPackets(movie);
    ASSERT_GT(spots.size(), 200u);
    // Where the noise begins in media time: the first video packet whose bytes lie past 1 MiB.
    const auto noisy = std::find_if(spots.begin(), spots.end(), [](const PacketSpot& p) { return p.pos >= 1 << 20; });
    ASSERT_NE(noisy, spots.end());
    // One video packet in the middle whose NAL length no longer fits it: the decoder rejects it.
    const auto middle =
        std::find_if(spots.begin() + spots.size() / 2, spots.end(), [](const PacketSpot& p) { return !p.key; });
    ASSERT_NE(middle, spots.end());
    damagedCopy(movie, "one-bad-packet.mp4", middle->pos, 4, false);
    std::string report;
    runCommand("ffmpeg -nostdin -v error -i " + shellQuote(g_peers->data() + "/one-bad-packet.mp4") + " -f null - 2>&1",
               &report);
    ASSERT_FALSE(report.empty()) << "the damaged packet decodes";
    // 400 KB of noise from 1 MiB on: some 2 s of the picture and the sound.
    const std::string noisyMiddle = damagedCopy(movie, "noisy-middle.mp4", 1 << 20, 400000, true);
    const std::string localNoise = damagedCopy(movie, "local-noise.mp4", 1 << 20, 0, true);

    struct Row {
        const char* what;
        std::string source;
        bool readError;
    };
    const Row rows[] = {
        {"noise from the server to the end", url("noisehttp"), true},
        {"noise over the middle from the server", url("http", "noisy-middle.mp4"), false},
        {"noise over the middle of a local file", noisyMiddle, false},
        {"a local file with noise to the end", localNoise, false},
        {"one bad packet from the server", url("http", "one-bad-packet.mp4"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ks_decoder_ctx* ctx = startExact(row.source);
        ASSERT_NE(ctx, nullptr);
        Consumer c;
        ASSERT_TRUE(c.untilStopped(ctx));
        EXPECT_EQ(ks_read_error(ctx), row.readError ? 1 : 0);
        EXPECT_EQ(ks_reach_end(ctx), row.readError ? 0 : 1);
        ASSERT_FALSE(c.times.empty());
        if (row.readError) {
            // The place to go back to: where the noise began, not where the data ended.
            EXPECT_NEAR(ks_garbled_from(ctx), noisy->time, 1.0);
            // A seek reads again: the pictures before the noise come back, and the noise is a read error again.
            ks_seek(ctx, 1, 1.0f);
            EXPECT_EQ(ks_read_error(ctx), 0);
            EXPECT_NEAR(c.firstAfter(ctx), 1.0f, 1.0f);
            ASSERT_TRUE(c.untilStopped(ctx));
            EXPECT_EQ(ks_read_error(ctx), 1);
            EXPECT_EQ(ks_reach_end(ctx), 0);
        } else {
            EXPECT_EQ(ks_garbled_from(ctx), -1.0f);
            if (row.source != localNoise) EXPECT_GT(c.times.back(), 11.8f);
        }
        ks_release_decoder(ctx);
    }
}

// A server that always sends the whole file: the core plays it from the start, seeks forward and back (reading the
// file again from its start), and never hands it to the loopback segmenter, which needs to read in any order.
TEST_F(CoreNetwork, AServerWithoutRangesPlaysAndSeeks) {
    ks_decoder_ctx* ctx = startExact(url("plainhttp"));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ks_input_seekable(ctx), 0);
    EXPECT_EQ(ks_hybrid_decode_available(ctx), 0);
    Consumer c;
    EXPECT_NEAR(c.firstAfter(ctx), 0.0f, 0.05f);
    for (float target : {8.0f, 2.0f, 5.0f}) {
        SCOPED_TRACE(target);
        ks_seek(ctx, 1, target);
        EXPECT_NEAR(c.firstAfter(ctx), target, 1.0f);
    }
    ks_release_decoder(ctx);

    // The same file from nginx can be segmented.
    ctx = ks_init_decoder(url("http").c_str(), nullptr, 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ks_input_seekable(ctx), 1);
    EXPECT_EQ(ks_hybrid_decode_available(ctx), 1);
    ks_release_decoder(ctx);
}
