// The loopback HLS server feeds the playback core the sound of each segment once: the next segment feeds it, a
// segment asked again does not, a jump empties the core's queues and feeds from there, and the segments GStreamer
// fetches again after a rate change leave the core's sound as it is. Stopping the server in the middle of a segment
// ends it at once.
#include "engine/hls_server.h"
#include "engine/ks_decoder.h"
#include "engine/ks_queue.h"
#include "support/EngineFixtures.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}
#include <string>

namespace {

// The whole answer to one GET on the segment port.
std::string get(const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(hls_segment_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
            char buf[65536];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

class HlsSegments : public ::testing::Test {
protected:
    void SetUp() override {
        // 12 s, a key frame every second: segments of about 2 s of the file.
        file = testsupport::makeMedia(dir.path().toStdString(), "src.mp4",
                                      "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=r=48000 -t 12 "
                                      "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac");
        ASSERT_FALSE(file.empty());
        ctx = ks_init_decoder(file.c_str(), nullptr, 1);
        ASSERT_NE(nullptr, ctx);
        ks_select_stream(ctx, 0, 0, 0);
        ks_prepare(ctx, 1, 0); // hybrid: no core threads, so the fed sound stays queued where the test can count it
        ctx->audioRunning = 0; // and no audio thread to hold still when the server empties the queues
        hls_set_port(0);
        ASSERT_EQ(1, initsocket("a.m3u8", nullptr, ctx));
        ASSERT_GE(hls_segment_count(), 5);
    }
    void TearDown() override {
        releasesocket();
        if (ctx) ks_release_decoder(ctx);
    }
    int fed() const { return ks_get_queue_count(ctx->audioPacketQueue); }
    int segment(int k) {
        const std::string answer = get(hls_session_path() + "/a/a-" + std::to_string(k) + ".ts");
        EXPECT_NE(std::string::npos, answer.find(" 200 ")) << k;
        return fed();
    }
    // File seconds of the middle of segment k.
    static float middleOf(int k) {
        float start = 0;
        for (int i = 0; i < k; ++i)
            start += static_cast<float>(hls_segment_duration(i) * 2);
        return start + static_cast<float>(hls_segment_duration(k));
    }

    QTemporaryDir dir;
    std::string file;
    ks_decoder_ctx* ctx = nullptr;
};

TEST_F(HlsSegments, EachSegmentFeedsItsSoundOnce) {
    const int after0 = segment(0);
    EXPECT_GT(after0, 0);
    const int after1 = segment(1);
    EXPECT_GT(after1, after0);
    EXPECT_EQ(after1, segment(1)); // asked again: nothing more
    const int after2 = segment(2);
    EXPECT_GT(after2, after1);

    // A jump ahead: the queue holds the sound from the new segment on only.
    const int jumped = segment(4);
    EXPECT_GT(jumped, 0);
    EXPECT_LT(jumped, after2);
}

TEST_F(HlsSegments, SegmentsFetchedAgainAfterARateChangeKeepTheSound) {
    for (int k = 0; k <= 3; ++k)
        segment(k);
    const int before = fed();
    // The player plays in segment 1; its pipeline's rate change made it fetch from there again.
    set_current_playback_time(middleOf(1));
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(before, segment(k)) << k;
    EXPECT_GT(segment(4), before); // what comes after is fed as usual

    // A seek of the player back to the start is a jump: the sound starts again there.
    int reset = 0;
    set_seek(&reset, middleOf(2), 0);
    EXPECT_EQ(1, reset);
    const int restarted = segment(0);
    EXPECT_GT(restarted, 0);
    EXPECT_LT(restarted, before);
}

// Another program on the machine does not know the stream's name: whatever it asks for (a segment sent already, one
// not made yet, the playlists) is refused, and the player's next segment still follows on without emptying the
// core's sound.
TEST_F(HlsSegments, AnotherProgramsRequestsAreRefusedAndMoveNothing) {
    segment(0);
    const int after1 = segment(1);
    const std::string own = hls_session_path();
    ASSERT_EQ(33u, own.size());
    std::string stranger = own;
    stranger[1] = own[1] == '0' ? '1' : '0';
    for (const std::string& path :
         {std::string("/a/a-1.ts"), std::string("/a/a-4.ts"), std::string("/a.m3u8"), std::string("/b.m3u8"),
          stranger + "/a/a-0.ts", stranger + "/a/a-4.ts", own, own + "/../a/a-4.ts"})
        EXPECT_EQ(0u, get(path).rfind("HTTP/1.1 404 ", 0)) << path;
    EXPECT_EQ(after1, fed()) << "a refused request fed or dropped sound";
    EXPECT_GT(segment(2), after1) << "the player's next segment no longer follows on";
    // The playlists name the stream's own paths.
    const std::string media = get(own + "/b.m3u8");
    EXPECT_NE(std::string::npos, media.find(own + "/a/a-0.ts"));
}

// A segment larger than the cache of segments sent is not kept cut to the cache's size: fetched again, it is read
// from the file again and comes back whole, as the first time.
TEST_F(HlsSegments, ASegmentLargerThanTheCacheComesBackWhole) {
    const size_t before = hls_set_segment_cache_size(4096);
    auto body = [](const std::string& answer) {
        const size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    };
    const std::string path = hls_session_path() + "/a/a-0.ts";
    const std::string first = body(get(path));
    ASSERT_GT(first.size(), 4096u) << "the segment fits the lowered cache";
    for (int again = 1; again <= 2; ++again) {
        const std::string next = body(get(path));
        EXPECT_EQ(first.size(), next.size()) << again;
        EXPECT_TRUE(first == next) << again;
    }
    hls_set_segment_cache_size(before);
}

// An open /proc stat file of the server's segment listener thread (-1 when not found): it is read again with pread,
// so looking needs no descriptor of its own.
int openSegmentListenerStat() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "ks-hls-segments") return open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

// The thread's state letter ('R' running, 'S' asleep, ...), 0 when unreadable.
char threadState(int statFd) {
    char buf[512];
    const ssize_t n = pread(statFd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    const std::string line(buf, static_cast<size_t>(n));
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST_F(HlsSegments, AClientThatFindsNoDescriptorWaitsWithoutSpinningAndIsServed) {
    int statFd = -1;
    for (int i = 0; i < 2000 && (statFd = openSegmentListenerStat()) < 0; ++i)
        usleep(5000); // the thread names itself once it runs
    ASSERT_GE(statFd, 0) << "no segment listener thread";
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    rlimit before{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    bool connected = false;
    bool slept = false;
    {
        // Every descriptor below a lowered limit taken, until the end of this block.
        std::vector<int> taken;
        rlimit low = before;
        low.rlim_cur = static_cast<rlim_t>(fd) + 64;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        for (int d; (d = dup(fd)) >= 0;)
            taken.push_back(d);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(hls_segment_port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Asleep at some look within a long bound; a listener that asks again at once is never seen asleep.
        for (int i = 0; connected && i < 2000 && !slept; ++i) {
            slept = threadState(statFd) == 'S';
            if (!slept) usleep(5000);
        }
        for (const int d : taken)
            close(d);
        setrlimit(RLIMIT_NOFILE, &before);
    }
    close(statFd);
    ASSERT_TRUE(connected) << strerror(errno);
    EXPECT_TRUE(slept) << "the listener kept asking for the connection it had no descriptor for";
    const std::string req = "GET " + hls_session_path() + "/a/a-0.ts HTTP/1.1\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(req.size()), send(fd, req.data(), req.size(), 0));
    char head[64] = {};
    EXPECT_GT(recv(fd, head, sizeof head - 1, 0), 0);
    EXPECT_EQ(0u, std::string(head).rfind("HTTP/1.1 200 ", 0)) << head;
    close(fd);
}

} // namespace

namespace {

TEST(HlsStop, StoppingInTheMiddleOfASegmentEndsIt) {
    QTemporaryDir dir;
    // Noise compresses badly: one segment is far more than the sockets hold, so the server is still writing it.
    const std::string file = testsupport::makeMedia(
        dir.path().toStdString(), "noise.mp4",
        "-f lavfi -i 'nullsrc=s=480x360:r=25,geq=random(1)*255:128:128' -t 6 -c:v libx264 -preset ultrafast -qp 0 "
        "-g 75 -pix_fmt yuv420p");
    ASSERT_FALSE(file.empty());
    hls_set_port(0);
    ASSERT_EQ(1, initsocket(file.c_str(), nullptr, nullptr));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(hls_segment_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    const std::string req = "GET " + hls_session_path() + "/a/a-0.ts HTTP/1.1\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(req.size()), send(fd, req.data(), req.size(), 0));
    char head[4096];
    ASSERT_GT(recv(fd, head, sizeof head, 0), 0); // the segment is being written; the client reads no further
    // A stop that waited for the segment to be written out would wait for ever on this client; were it to, the
    // watchdog resets the connection so the test ends with a message.
    std::atomic<int> client{fd};
    bool waited = false;
    {
        testsupport::Watchdog dog([&client] {
            const linger reset{1, 0};
            const int c = client.exchange(-1);
            setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(c);
        });
        releasesocket();
        dog.disarm();
        waited = dog.fired();
    }
    EXPECT_FALSE(waited) << "the stop waited for the segment to be written out";
    if (const int c = client.exchange(-1); c >= 0) close(c);
}

// A resumed start seeks the system player to the key picture that opens the position's segment. The seek is given
// in whole milliseconds of the stream (half the file's time): it must not fall before that picture, or the player
// starts in the segment before. Matroska keeps milliseconds, and an AAC track moves the pictures 21 ms in, so the
// key pictures lie on odd milliseconds, whose halves the segment table loses.
TEST(HlsSegmentStart, ASeekToASegmentLandsOnItsKeyPicture) {
    QTemporaryDir dir;
    const std::string file =
        testsupport::makeMedia(dir.path().toStdString(), "keys.mkv",
                               "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi "
                               "-i sine=r=48000 -t 12 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(file.empty());
    std::vector<double> keys;
    {
        AVFormatContext* ic = nullptr;
        ASSERT_EQ(0, avformat_open_input(&ic, file.c_str(), nullptr, nullptr));
        ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
        const int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        ASSERT_GE(v, 0);
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ic, pkt) >= 0) {
            if (pkt->stream_index == v && (pkt->flags & AV_PKT_FLAG_KEY) && pkt->pts != AV_NOPTS_VALUE)
                keys.push_back(pkt->pts * av_q2d(ic->streams[v]->time_base));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ic);
    }
    ASSERT_GE(keys.size(), 10u);
    ASSERT_EQ(1, std::llround(keys[1] * 1000) % 2) << "the key pictures lie on even milliseconds: " << keys[1];
    hls_set_port(0);
    ASSERT_EQ(1, initsocket(file.c_str(), nullptr, nullptr));
    ASSERT_GE(hls_segment_count(), 3);
    double segmentStart = 0;
    for (int k = 1; k < hls_segment_count() - 1; ++k) {
        segmentStart += hls_segment_duration(k - 1) * 2;
        const double at = hls_segment_start(segmentStart + 0.5);
        // The key picture the segment opens with.
        double key = -1;
        for (double t : keys)
            if (t <= at + 1e-9) key = t;
        ASSERT_GE(key, 0) << k;
        EXPECT_LT(at - key, 0.0025) << "segment " << k << " starts at " << key << ", the seek goes to " << at;
        // The milliseconds the player is given, against the segment's own start in the stream.
        EXPECT_GE(std::llround(at / 2 * 1000), key / 2 * 1000 - 1e-6) << "segment " << k << " at " << key;
        EXPECT_EQ(at, hls_segment_start(at)) << "a seek to the start itself stays there";
    }
    EXPECT_EQ(0.0, hls_segment_start(0.0));
    releasesocket();
}

} // namespace
