// Opening, stream selection, failures, and steering the running core: pause, resume, seek, background, end of file.
#include "engine/ar_renderer.h"
#include "engine/ks_decoder.h"
#include "engine/subtitle_stream.h"
#include "support/EngineFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

QTemporaryDir* g_dir = nullptr;
std::string g_av;        // H.264 + AAC, 3 s, key frame every second
std::string g_audio;     // AAC only, 3 s
std::string g_twoVideos; // a small and a large video stream
std::string g_subtitles; // H.264 + SubRip + ASS in MKV
std::string g_long;      // H.264 + AAC, 12 s, small pictures

std::string dir() {
    return g_dir->path().toStdString();
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// How many of the core's threads (found by name) sleep in a wait that has no time-out, as the kernel shows them: a
// futex call whose timeout argument is NULL. A thread that polls, even rarely, waits with a timeout.
int coreThreadsAsleepUntilWoken() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "ks-video" && name != "ks-demux" && name != "ks-audio") continue;
        long nr = -1;
        unsigned long arg[6] = {};
        std::ifstream f(task.path() / "syscall");
        f >> nr >> std::hex >> arg[0] >> arg[1] >> arg[2] >> arg[3];
        if (f && nr == SYS_futex && arg[3] == 0) ++n;
    }
    return n;
}

ks_decoder_ctx* start(const std::string& path) {
    return startExact(path);
}

// Takes what the core produced so far, as the display and the renderer would.
struct Consumer {
    int pictures = 0;
    int64_t pcmBytes = 0;
    std::vector<float> times;
    void drain(ks_decoder_ctx* ctx) {
        if (ks_queue* pq = ctx->pictureQueue.load())
            while (auto* pic = static_cast<ks_picture*>(ks_get_queue_ptr(pq))) {
                times.push_back(pic->time);
                ++pictures;
                ks_get_queue_done(pq);
            }
        if (ks_stream_queue* ring = ctx->pcmRing.load())
            while (int n = ks_stream_read_available_once(ring)) {
                pcmBytes += n;
                ks_stream_read_done(ring, n);
            }
    }
    // Drains until the end of the file (false on time-out).
    bool untilEnd(ks_decoder_ctx* ctx, double seconds = 30) {
        const auto t0 = Clock::now();
        while (secondsSince(t0) < seconds) {
            drain(ctx);
            if (ks_reach_end(ctx)) return true;
            sleepMs(2);
        }
        return false;
    }
};

bool allPausedAcknowledged(ks_decoder_ctx* ctx) {
    return ctx->videoPausedAck.load() && ctx->demuxPausedAck.load() && ctx->audioPausedAck.load();
}

class CoreControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new QTemporaryDir;
        ASSERT_TRUE(g_dir->isValid());
        g_av = makeMedia(dir(), "av.mp4",
                         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                         "-t 3 -c:v libx264 -preset veryfast -g 25 -c:a aac -ac 2");
        g_audio = makeMedia(dir(), "audio.m4a", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:a aac");
        g_twoVideos =
            makeMedia(dir(), "two.mkv",
                      "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i testsrc2=size=640x480:rate=25 "
                      "-t 1 -map 0 -map 1 -c:v libx264 -preset veryfast -disposition:v:0 0 -disposition:v:1 default");
        std::ofstream(dir() + "/cues.srt") << "1\n00:00:00,500 --> 00:00:01,500\nfirst <i>line</i>\n\n"
                                              "2\n00:00:02,000 --> 00:00:09,000\nsecond\nrow\n\n";
        g_subtitles = makeMedia(dir(), "subs.mkv",
                                "-f lavfi -i testsrc2=size=160x120:rate=25 -i " + shellQuote(dir() + "/cues.srt") +
                                    " -i " + shellQuote(dir() + "/cues.srt") +
                                    " -t 3 -map 0 -map 1 -map 2 -c:v libx264 -preset veryfast -c:s:0 srt -c:s:1 ass");
        g_long = makeMedia(dir(), "long.mkv",
                           "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                           "-t 12 -c:v libx264 -preset veryfast -g 25 -c:a aac -ac 2");
        ASSERT_FALSE(g_long.empty());
        ASSERT_FALSE(g_av.empty());
        ASSERT_FALSE(g_audio.empty());
        ASSERT_FALSE(g_twoVideos.empty());
        ASSERT_FALSE(g_subtitles.empty());
    }
    static void TearDownTestSuite() {
        delete g_dir;
        g_dir = nullptr;
    }
};

// A server that accepts connections and never answers.
class SilentServer {
public:
    SilentServer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(m_fd); }
    int port() const { return m_port; }
    // Accepts what is waiting and closes it, so a client stuck on this server gets an answer of sorts.
    void hangUp() {
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
        for (int c; (c = accept(m_fd, nullptr, nullptr)) >= 0;)
            close(c);
        shutdown(m_fd, SHUT_RDWR);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A loopback port that nobody listens on.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace

TEST_F(CoreControl, OpeningReadsStreamsTimesAndSizes) {
    ks_decoder_ctx* ctx = ks_init_decoder(g_av.c_str(), nullptr, 0);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(1, ctx->streamCount[KS_VIDEO].load());
    EXPECT_EQ(1, ctx->streamCount[KS_AUDIO].load());
    EXPECT_EQ(0, ctx->streamCount[KS_SUBTITLE].load());
    EXPECT_EQ(0, ctx->selectedStream[KS_VIDEO].load());
    EXPECT_EQ(1, ctx->selectedStream[KS_AUDIO].load());
    EXPECT_EQ(-1, ctx->selectedStream[KS_SUBTITLE].load());
    EXPECT_NEAR(3.0, ctx->duration.load(), 0.1);
    EXPECT_EQ(-1, ctx->pendingStream[KS_AUDIO].load());
    int w = 0, h = 0;
    EXPECT_STREQ("h264", ks_get_video_info(ctx, &w, &h));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
    EXPECT_EQ(1, ks_hybrid_decode_available(ctx));
    EXPECT_EQ(1, ks_quicktime_decode_available(ctx));
    EXPECT_GE(ks_decoder_open_count(), 1);
    ks_select_stream(ctx, -1, 0, -1);
    EXPECT_EQ(-1, ctx->selectedStream[KS_VIDEO].load());
    EXPECT_EQ(nullptr, ks_get_video_info(ctx, &w, &h));
    ks_release_decoder(ctx);

    // Of two video streams the best one is taken, not simply the first.
    ctx = ks_init_decoder(g_twoVideos.c_str(), nullptr, 0);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(2, ctx->streamCount[KS_VIDEO].load());
    EXPECT_EQ(av_find_best_stream(ctx->formatContext, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0),
              ctx->selectedStream[KS_VIDEO].load());
    EXPECT_EQ(1, ctx->selectedStream[KS_VIDEO].load());
    ks_release_decoder(ctx);

    // A source without a duration gets one from the long-file check and still plays to its end.
    const std::string raw = makeMedia(dir(), "raw.h264", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 3 -c:v libx264");
    ctx = start(raw);
    ASSERT_NE(nullptr, ctx);
    EXPECT_LT(ctx->duration.load(), 21600.0f);
    EXPECT_GT(ctx->duration.load(), 0.0f);
    Consumer c;
    EXPECT_TRUE(c.untilEnd(ctx));
    EXPECT_EQ(75, c.pictures);
    ks_release_decoder(ctx);

    // A transport stream is no candidate for the hybrid mode.
    const std::string ts = makeMedia(dir(), "av.ts", "-i " + shellQuote(g_av) + " -c copy");
    ctx = ks_init_decoder(ts.c_str(), nullptr, 0);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(0, ks_hybrid_decode_available(ctx));
    ks_release_decoder(ctx);
}

// Packet times: presentation time, decode time once timestamps went backwards, and 0.03 s steps without any.
// A file probed ahead of its open: the open takes the probe over and plays as an open of its own would, the stop
// flag of the context that took it still interrupts its reads, and a probe of another file or one that failed is
// left for a fresh open.
TEST_F(CoreControl, AProbeStartedAheadIsTakenOverByItsOpen) {
    ks_decoder_ctx* ctx = ks_init_decoder(g_av.c_str(), nullptr, 1, nullptr, ks_preopen_start(g_av.c_str()));
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(1, ctx->streamCount[KS_VIDEO].load());
    EXPECT_EQ(1, ctx->streamCount[KS_AUDIO].load());
    EXPECT_NEAR(3.0, ctx->duration.load(), 0.1);
    ctx->exactDecode.store(1);
    ks_prepare(ctx, 0, 1);
    Consumer c;
    EXPECT_TRUE(c.untilEnd(ctx));
    EXPECT_EQ(75, c.pictures);
    ks_release_decoder(ctx);

    // Reads of the taken-over input answer to the new context's stop flag.
    ctx = ks_init_decoder(g_av.c_str(), nullptr, 1, nullptr, ks_preopen_start(g_av.c_str()));
    ASSERT_NE(nullptr, ctx);
    ctx->interruptIO.store(1);
    AVPacket* pkt = av_packet_alloc();
    int rc = 0;
    while ((rc = av_read_frame(ctx->formatContext, pkt)) >= 0)
        av_packet_unref(pkt);
    av_packet_free(&pkt);
    EXPECT_EQ(AVERROR_EXIT, rc);
    ks_release_decoder(ctx);

    // Another file's probe is cancelled and this one opened afresh; a missing file fails either way.
    ctx = ks_init_decoder(g_twoVideos.c_str(), nullptr, 1, nullptr, ks_preopen_start(g_av.c_str()));
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(2, ctx->streamCount[KS_VIDEO].load());
    ks_release_decoder(ctx);
    const std::string missing = dir() + "/missing.mkv";
    EXPECT_EQ(nullptr, ks_init_decoder(missing.c_str(), nullptr, 1, nullptr, ks_preopen_start(missing.c_str())));
    EXPECT_EQ(nullptr, ks_preopen_start("relative.mkv"));
    ks_preopen_cancel(ks_preopen_start(g_av.c_str()));
}

// Waits until no probe thread runs or one sleeps in a wait of a pipe (where a probe of a FIFO gets stuck), so that a
// cancel comes after the probe had its chance to get stuck.
void waitForProbeToSettle() {
    namespace fs = std::filesystem;
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        std::string text;
        std::getline(in, text);
        return text;
    };
    for (int i = 0; i < 2000; ++i) {
        bool running = false, stuck = false;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            if (read(task.path() / "comm") != "ks-preopen") continue;
            running = true;
            const std::string wchan = read(task.path() / "wchan");
            stuck = stuck || wchan.find("pipe") != std::string::npos || wchan.find("fifo") != std::string::npos ||
                    wchan.find("partner") != std::string::npos;
        }
        if (!running || stuck) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Cancelling a probe returns whatever the file is: a FIFO that no one writes to, one whose writer never writes, a
// device. (A probe stuck in such a file would hold the cancel for ever; the watchdog then lets the file end.)
TEST_F(CoreControl, CancellingAProbeReturnsForEveryKindOfFile) {
    const std::string lonely = dir() + "/lonely.fifo", silent = dir() + "/silent.fifo";
    ASSERT_EQ(0, mkfifo(lonely.c_str(), 0600));
    ASSERT_EQ(0, mkfifo(silent.c_str(), 0600));
    // Held open for reading and writing, the FIFO has a writer that sends nothing and never ends it.
    std::atomic<int> writer{::open(silent.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(writer.load(), 0);
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"a FIFO without a writer", lonely}, {"a FIFO whose writer sends nothing", silent}, {"a device", "/dev/zero"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ks_preopen* pre = ks_preopen_start(c.path.c_str());
        ASSERT_NE(nullptr, pre);
        waitForProbeToSettle();
        testsupport::Watchdog dog([&] {
            // Ends every wait of the FIFOs: the silent writer goes, then a writer comes and goes.
            if (const int w = writer.exchange(-1); w >= 0) ::close(w);
            for (const std::string& fifo : {lonely, silent}) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        });
        ks_preopen_cancel(pre);
        dog.disarm();
        EXPECT_FALSE(dog.fired()) << "the cancel waited on the file";
    }
    if (const int w = writer.exchange(-1); w >= 0) ::close(w);
}

TEST_F(CoreControl, VideoPacketTimes) {
    ks_decoder_ctx ctx;
    ctx.formatContext = avformat_alloc_context();
    AVStream* st = avformat_new_stream(ctx.formatContext, nullptr);
    st->time_base = {1, 1000};
    ctx.startTime = 0.5f;
    AVPacket* pkt = av_packet_alloc();
    struct Step {
        int64_t pts, dts;
        float time;
        int useDts;
    } steps[] = {
        {AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1.0f, 0}, // nothing known yet
        {1500, 1400, 1.0f, 0},
        {AV_NOPTS_VALUE, AV_NOPTS_VALUE, 1.03f, 0}, // 0.03 s after the last one
        {AV_NOPTS_VALUE, AV_NOPTS_VALUE, 1.06f, 0},
        {1200, 1300, 0.7f, 1}, // backwards: decode times from here on
        {2000, 1900, 1.4f, 1},
        {AV_NOPTS_VALUE, 2100, 1.6f, 1},
    };
    for (const auto& s : steps) {
        pkt->pts = s.pts;
        pkt->dts = s.dts;
        EXPECT_NEAR(s.time, ks_video_packet_time(&ctx, pkt), 1e-4) << s.pts;
        EXPECT_EQ(s.useDts, ctx.useDts.load()) << s.pts;
    }
    av_packet_free(&pkt);
    avformat_free_context(ctx.formatContext);
    ctx.formatContext = nullptr;
}

// The queues ahead of the decoders are bounded by what they hold, not only by their slots: with nobody decoding, the
// demuxer stops once the video packets reach their byte budget (large intra-only pictures) or a local file's few
// seconds of media (small ones), and a picture queue of large pictures gets as many slots as its byte budget holds.
TEST_F(CoreControl, QueuesAreBoundedByBytesAndSeconds) {
    const std::string intra = makeMedia(dir(), "intra.mkv",
                                        "-f lavfi -i testsrc2=size=1920x1080:rate=25,noise=alls=40:allf=t -t 1.2 "
                                        "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p");
    ASSERT_FALSE(intra.empty());
    struct Case {
        std::string file;
        bool byBytes;
    } cases[] = {{intra, true}, {g_long, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ks_decoder_ctx* ctx = ks_init_decoder(c.file.c_str(), nullptr, 1);
        ASSERT_NE(nullptr, ctx);
        ks_select_stream(ctx, 0, 0, -1);
        ks_prepare(ctx, 0, 0); // no decode threads: only the demux loop below runs
        ctx->audioRunning.store(0);
        ctx->videoRunning.store(0);
        std::thread demux([ctx] { ks_decode_thread(ctx); });
        EXPECT_TRUE(runUntil([ctx] { return ctx->packetHeld.load() != 0; }, 20000));
        ks_queue* video = ctx->videoPacketQueue;
        EXPECT_LT(ks_get_queue_count(video), 240);
        if (c.byBytes) {
            EXPECT_LE(ks_packet_queue_bytes(video), (16 << 20) + (2 << 20));
            EXPECT_GE(ks_packet_queue_bytes(video), 14 << 20);
        } else {
            EXPECT_NEAR(ks_packet_queue_duration(video), 3.0, 0.2);
            EXPECT_LE(ks_packet_queue_duration(ctx->audioPacketQueue), 3.2);
        }
        ctx->demuxRunning.store(0);
        ks_wake(ctx);
        demux.join();
        ks_release_decoder(ctx);
    }

    const std::string deep = makeMedia(dir(), "deep.mkv",
                                       "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 2 "
                                       "-pix_fmt yuv422p10le -c:v ffv1");
    ASSERT_FALSE(deep.empty());
    ks_decoder_ctx* ctx = ks_init_decoder(deep.c_str(), nullptr, 1);
    ASSERT_NE(nullptr, ctx);
    ks_select_stream(ctx, 0, -1, -1);
    ks_prepare(ctx, 0, 0);
    ctx->videoRunning.store(0);
    ctx->demuxRunning.store(0);
    EXPECT_EQ(kMinPictureSlots, ctx->pictureCapacity.load()); // 8 MB pictures
    ks_release_decoder(ctx);
    struct Size {
        int width, height, format, capacity;
    } sizes[] = {{1920, 1080, AV_PIX_FMT_YUV420P, 8},
                 {3840, 2160, AV_PIX_FMT_YUV420P, kMinPictureSlots}, // kept at its own size
                 {1920, 1080, AV_PIX_FMT_YUV444P10LE, kMinPictureSlots},
                 {640, 360, AV_PIX_FMT_YUV420P, 72}};
    for (const auto& z : sizes)
        EXPECT_EQ(z.capacity, ks_picture_capacity_for_bytes(z.width, z.height, z.format)) << z.width << " " << z.format;
}

// Pictures of any size keep every pixel (the surface scales them once, to what it shows); odd sizes stay odd.
TEST_F(CoreControl, LargeAndOddPicturesKeepTheirSize) {
    struct Case {
        const char* name;
        const char* size;
        int width, height;
    } cases[] = {{"odd.mkv", "1922x800 -vf format=yuv444p,crop=1921:800:0:0", 1921, 800},
                 {"uhd.mkv", "3840x2160", 3840, 2160},
                 {"wide.mkv", "1924x800", 1924, 800},
                 {"small.mkv", "322x242", 322, 242}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = makeMedia(dir(), c.name,
                                           std::string("-f lavfi -i testsrc2=rate=25:size=") + c.size +
                                               " -frames:v 3 -pix_fmt yuv444p -c:v ffv1");
        ASSERT_FALSE(file.empty());
        ks_decoder_ctx* ctx = start(file);
        ASSERT_NE(nullptr, ctx);
        Consumer cons;
        ASSERT_TRUE(cons.untilEnd(ctx));
        EXPECT_EQ(3, cons.pictures);
        EXPECT_EQ(c.width, ctx->width.load());
        EXPECT_EQ(c.height, ctx->height.load());
        EXPECT_GE(ctx->pitch.load(), c.width);
        ks_release_decoder(ctx);
    }
}

namespace {

// A network-file stand-in over a local file, for the custom-input path.
struct FakeNetFile {
    FILE* file = nullptr;
    std::atomic<int> cancelled{0};
    std::atomic<int> closed{0};
};

ks_custom_input fakeNetFileInput() {
    ks_custom_input io;
    io.read = [](void* h, uint8_t* buf, int size) -> int {
        auto* f = static_cast<FakeNetFile*>(h);
        if (f->cancelled.load()) return -1;
        return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(size), f->file));
    };
    io.seek = [](void* h, int64_t offset, int whence) -> int64_t {
        auto* f = static_cast<FakeNetFile*>(h);
        if (whence == AVSEEK_SIZE) {
            const long here = std::ftell(f->file);
            std::fseek(f->file, 0, SEEK_END);
            const long size = std::ftell(f->file);
            std::fseek(f->file, here, SEEK_SET);
            return size;
        }
        if (std::fseek(f->file, static_cast<long>(offset), whence & 3) != 0) return -1;
        return std::ftell(f->file);
    };
    io.close = [](void* h) {
        auto* f = static_cast<FakeNetFile*>(h);
        std::fclose(f->file);
        f->closed.store(1);
    };
    io.cancel = [](void* h) { static_cast<FakeNetFile*>(h)->cancelled.store(1); };
    return io;
}

} // namespace

// A source of the network file layer plays through the custom input and is closed with the record.
TEST_F(CoreControl, CustomInputSourcePlays) {
    ks_set_net_file_input(fakeNetFileInput());
    FakeNetFile source;
    source.file = std::fopen(g_av.c_str(), "rb");
    ASSERT_NE(nullptr, source.file);
    ks_decoder_ctx* ctx = ks_init_decoder("[google]av.mp4", &source, 1);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(1, ctx->netFileSource);
    EXPECT_EQ(0, ks_quicktime_decode_available(ctx)); // never for a custom input
    ks_select_stream(ctx, 0, 0, 0);
    ctx->exactDecode.store(1);
    ks_prepare(ctx, 0, 1);
    Consumer c;
    EXPECT_TRUE(c.untilEnd(ctx));
    EXPECT_EQ(75, c.pictures);
    ks_should_release_decoder(ctx);
    EXPECT_EQ(1, source.cancelled.load());
    ks_release_decoder(ctx);
    EXPECT_EQ(1, source.closed.load());

    // Without a registered reader, or for "ftp:" without a handle (a local path then), nothing custom is used.
    ks_set_net_file_input(ks_custom_input{});
    FakeNetFile other;
    other.file = std::fopen(g_av.c_str(), "rb");
    EXPECT_EQ(nullptr, ks_init_decoder("[google]av.mp4", &other, 1));
    std::fclose(other.file);
    EXPECT_EQ(nullptr, ks_init_decoder("ftp://127.0.0.1/av.mp4", nullptr, 1));
}

// Broken input gives NULL (open) or a clean end, never a crash or a hang.
TEST_F(CoreControl, BrokenFilesFailOrEndCleanly) {
    const std::string garbage = dir() + "/garbage.mp4";
    {
        std::ofstream f(garbage, std::ios::binary);
        for (int i = 0; i < 20000; ++i)
            f.put(static_cast<char>((i * 7919) & 0xff));
    }
    EXPECT_EQ(nullptr, ks_init_decoder(garbage.c_str(), nullptr, 0));
    EXPECT_EQ(nullptr, ks_init_decoder((dir() + "/missing.mp4").c_str(), nullptr, 0));
    EXPECT_EQ(nullptr, ks_init_decoder(nullptr, nullptr, 0));
    const std::string empty = dir() + "/empty.mkv";
    std::ofstream(empty).close();
    EXPECT_EQ(nullptr, ks_init_decoder(empty.c_str(), nullptr, 0));

    // An MP4 cut before its index does not open.
    std::ifstream in(g_av, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cutMp4 = dir() + "/cut.mp4";
    std::ofstream(cutMp4, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    EXPECT_EQ(nullptr, ks_init_decoder(cutMp4.c_str(), nullptr, 0));

    // A transport stream cut in the middle, and one with a damaged middle, play what is there and end.
    const std::string ts = makeMedia(dir(), "whole.ts", "-i " + shellQuote(g_av) + " -c copy");
    std::ifstream tin(ts, std::ios::binary);
    std::string tsBytes((std::istreambuf_iterator<char>(tin)), std::istreambuf_iterator<char>());
    const std::string cutTs = dir() + "/cut.ts";
    std::ofstream(cutTs, std::ios::binary) << tsBytes.substr(0, tsBytes.size() / 2 + 77);
    std::string damaged = tsBytes;
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 20000 && i < damaged.size(); i += 3)
        damaged[i] ^= 0x5a;
    const std::string damagedTs = dir() + "/damaged.ts";
    std::ofstream(damagedTs, std::ios::binary) << damaged;
    for (const auto& path : {cutTs, damagedTs}) {
        SCOPED_TRACE(path);
        ks_decoder_ctx* ctx = start(path);
        ASSERT_NE(nullptr, ctx);
        Consumer c;
        EXPECT_TRUE(c.untilEnd(ctx));
        EXPECT_GT(c.pictures, 10);
        EXPECT_GT(c.pcmBytes, 0);
        ks_release_decoder(ctx);
    }

    // A file without any stream opens, selects nothing and reaches its end at once.
    const std::string noStreams = dir() + "/nostreams.txt";
    std::ofstream(noStreams) << ";FFMETADATA1\ntitle=nothing\n";
    ks_decoder_ctx* ctx = start(noStreams);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(0, ctx->streamCount[KS_VIDEO].load() + ctx->streamCount[KS_AUDIO].load());
    EXPECT_EQ(-1, ctx->selectedStream[KS_VIDEO].load());
    EXPECT_EQ(nullptr, ctx->pcmRing.load());
    Consumer c;
    EXPECT_TRUE(c.untilEnd(ctx, 5));
    ks_release_decoder(ctx);
}

// Network sources that do not answer fail the open within the time-out; TLS certificates are checked. The silent
// server never answers, so an open that ignored the time-out would never return.
TEST_F(CoreControl, UnansweringServersFailTheOpen) {
    ks_set_network_timeout(1.5);
    EXPECT_EQ(nullptr,
              ks_init_decoder(("http://127.0.0.1:" + std::to_string(closedPort()) + "/a.mp4").c_str(), nullptr, 0));

    SilentServer silent;
    for (const std::string scheme : {"http", "https", "rtsp"}) {
        SCOPED_TRACE(scheme);
        testsupport::Watchdog dog([&] { silent.hangUp(); });
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/a.mp4";
        EXPECT_EQ(nullptr, ks_init_decoder(url.c_str(), nullptr, 0));
        dog.disarm();
        EXPECT_FALSE(dog.fired()) << "the open waited for the server";
    }
    ks_set_network_timeout(15);
}

TEST_F(CoreControl, HttpsWithAnUntrustedCertificateIsRefused) {
    const std::string key = dir() + "/key.pem", cert = dir() + "/cert.pem";
    ASSERT_EQ(0, runCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                            shellQuote(key) + " -out " + shellQuote(cert) + " >/dev/null 2>&1"));
    const int port = closedPort();
    // openssl's web server mode serves files of its working folder over TLS.
    const std::string server = "cd " + shellQuote(dir()) +
                               " && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
                               " -key " + shellQuote(key) + " -cert " + shellQuote(cert);
    FILE* p = popen((server + " >/dev/null 2>&1 & echo $!").c_str(), "r");
    ASSERT_NE(nullptr, p);
    int pid = 0;
    ASSERT_EQ(1, fscanf(p, "%d", &pid));
    pclose(p);
    // Wait until it listens.
    for (int i = 0; i < 100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (up) break;
        sleepMs(50);
    }
    ks_set_network_timeout(5);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/audio.m4a";
    EXPECT_EQ(nullptr, ks_init_decoder(url.c_str(), nullptr, 0));
    ks_set_network_timeout(15);
    kill(pid, SIGTERM);
}

TEST_F(CoreControl, PauseHoldsEveryThreadAndResumeContinues) {
    ks_decoder_ctx* ctx = start(g_av);
    ASSERT_NE(nullptr, ctx);
    Consumer c;
    ASSERT_TRUE(runUntil([&] {
        c.drain(ctx);
        return c.pictures > 5;
    }));
    EXPECT_EQ(1, ks_pause(ctx));
    EXPECT_TRUE(allPausedAcknowledged(ctx));
    // Paused, every thread sleeps until the resume wakes it: nothing polls.
    EXPECT_TRUE(runUntil([] { return coreThreadsAsleepUntilWoken() == 3; }, 5000));
    c.drain(ctx);
    const int pictures = c.pictures;
    const int64_t pcm = c.pcmBytes;
    // The room the drain made may wake a thread: once every one sleeps untimed again, whatever it made is queued.
    EXPECT_TRUE(runUntil([] { return coreThreadsAsleepUntilWoken() == 3; }, 5000));
    c.drain(ctx);
    EXPECT_EQ(pictures, c.pictures);
    EXPECT_EQ(pcm, c.pcmBytes);
    // Pausing a paused core asks nothing new of its threads.
    EXPECT_EQ(1, ks_pause(ctx));
    EXPECT_TRUE(allPausedAcknowledged(ctx));
    ks_resume(ctx);
    EXPECT_FALSE(ctx->demuxPausedAck.load());
    EXPECT_TRUE(c.untilEnd(ctx));
    EXPECT_EQ(75, c.pictures);
    // Every picture carries its own time, in order.
    for (size_t i = 0; i < c.times.size(); ++i)
        EXPECT_NEAR(i * 0.04, c.times[i], 0.002) << i;
    EXPECT_EQ(1, ks_pause(nullptr));
    ks_release_decoder(ctx);
}

// A jump of the loopback stream empties the queues; a core the player paused stays paused through it, a running one
// runs on.
TEST_F(CoreControl, AJumpKeepsAPauseItDidNotMake) {
    ks_decoder_ctx* ctx = start(g_av);
    ASSERT_NE(nullptr, ctx);
    ASSERT_TRUE(runUntil([&] { return ks_get_queue_count(ctx->pictureQueue.load()) > 2; }));
    ks_pause(ctx);
    ks_restart_queues(ctx);
    EXPECT_TRUE(allPausedAcknowledged(ctx));
    EXPECT_EQ(0, ks_get_queue_count(ctx->pictureQueue.load()));
    ks_resume(ctx);
    ks_restart_queues(ctx);
    EXPECT_EQ(0, ctx->demuxPauseRequest.load());
    EXPECT_EQ(0, ctx->audioPauseRequest.load());
    ks_release_decoder(ctx);
}

// Against a clock far ahead of the pictures the video thread skips and drops work instead of filling the queue,
// and still reaches the end.
TEST_F(CoreControl, LateVideoIsSkippedAndDropped) {
    ks_decoder_ctx* ctx = ks_init_decoder(g_av.c_str(), nullptr, 1);
    ASSERT_NE(nullptr, ctx);
    ks_select_stream(ctx, 0, -1, -1);
    set_speed_time(1.0f);
    set_base_time_elasped(1000.0);
    ks_prepare(ctx, 0, 1);
    ks_seek(ctx, 1, 0.0f); // re-arms the drop budget at half the picture capacity
    Consumer c;
    EXPECT_TRUE(c.untilEnd(ctx));
    EXPECT_GT(c.pictures, 0);
    EXPECT_LT(c.pictures, 75);
    ks_release_decoder(ctx);
    set_base_time_elasped(0.0);
}

// The discard level the video thread chose is forgotten by a pause: after a resume it starts again from level 1.
// The test runs the video loop itself and hands it packets one stretch at a time against a clock held at 0.
TEST_F(CoreControl, PauseForgetsTheChosenDiscardLevel) {
    const std::string file = makeMedia(dir(), "level.mkv",
                                       "-f lavfi -i testsrc2=size=160x120:rate=60 -t 1 -c:v libx264 -preset veryfast "
                                       "-bf 0");
    ASSERT_FALSE(file.empty());
    ks_decoder_ctx* ctx = ks_init_decoder(file.c_str(), nullptr, 1);
    ASSERT_NE(nullptr, ctx);
    ks_prepare(ctx, 0, 0);
    ASSERT_EQ(100, ctx->pictureCapacity.load());
    ctx->demuxRunning.store(0); // no demux loop runs: the test feeds the packets
    set_boost_time(0.0f);
    set_speed_time(0.0f); // the clock stands at 0
    std::thread video(decode_video_thread, ctx);
    AVPacket* pkt = av_packet_alloc();
    // Feeds packets until one at `until` seconds or later is read (that one is fed too), then waits until all are
    // decoded.
    auto feed = [&](float until) {
        const double tb = av_q2d(ctx->formatContext->streams[0]->time_base);
        while (av_read_frame(ctx->formatContext, pkt) >= 0) {
            const bool last = pkt->pts * tb >= until;
            while (!ks_add_packet(ctx, pkt))
                sleepMs(1);
            if (last) break;
        }
        ASSERT_TRUE(runUntil([&] { return ks_get_queue_count(ctx->videoPacketQueue) == 0; }));
    };
    // Past the start-up pictures and up to half a second ahead of the clock: non-reference frames are skipped.
    feed(0.49f);
    EXPECT_TRUE(runUntil([&] { return ctx->skipLevel.load() == 2; }, 10000)) << ctx->skipLevel.load();
    ks_pause(ctx);
    EXPECT_EQ(0, ctx->skipLevel.load());
    ks_resume(ctx);
    // 0.5 to 1 s ahead: a fresh choice gives level 1, where a kept level 2 would have stayed.
    feed(0.7f);
    EXPECT_TRUE(runUntil([&] { return ctx->skipLevel.load() == 1; }, 10000)) << ctx->skipLevel.load();
    ctx->videoRunning.store(0);
    video.join();
    av_packet_free(&pkt);
    ks_release_decoder(ctx);
    set_speed_time(1.0f);
    set_base_time_elasped(0.0);
}

TEST_F(CoreControl, EndIsReachedOnlyOnceEverythingIsConsumed) {
    ks_decoder_ctx* ctx = start(g_av);
    ASSERT_NE(nullptr, ctx);
    ASSERT_TRUE(runUntil([&] { return ctx->endOfFile.load() != 0; }, 10000));
    // The demuxer is done but pictures and PCM are still waiting.
    sleepMs(50);
    EXPECT_EQ(0, ks_reach_end(ctx));
    Consumer c;
    EXPECT_TRUE(c.untilEnd(ctx));
    EXPECT_EQ(75, c.pictures);
    EXPECT_NEAR(3.0 * 192000, static_cast<double>(c.pcmBytes), 192000 * 0.1);
    // A seek after the end revives the file.
    ks_seek(ctx, 1, 1.0f);
    EXPECT_EQ(0, ks_reach_end(ctx));
    Consumer again;
    EXPECT_TRUE(again.untilEnd(ctx));
    EXPECT_EQ(50, again.pictures);
    ks_release_decoder(ctx);
}

TEST_F(CoreControl, SeekRulesAndSeekMode) {
    ks_decoder_ctx* ctx = start(g_av);
    ASSERT_NE(nullptr, ctx);
    Consumer c;
    ASSERT_TRUE(runUntil([&] {
        c.drain(ctx);
        return c.pictures > 3;
    }));

    // A seek on a running core resumes it; the picture and sound times start at the target's key frame.
    EXPECT_EQ(0, ks_seek(ctx, 1, 2.3f));
    EXPECT_FALSE(ctx->demuxPausedAck.load());
    EXPECT_LT(ctx->seekTarget.load(), 0);
    float pictureTime = -1;
    ASSERT_TRUE(runUntil([&] {
        ks_queue* pq = ctx->pictureQueue.load();
        if (ks_get_queue_count(pq) == 0) return false;
        pictureTime = static_cast<ks_picture*>(ks_get_queue_ptr(pq))->time;
        return true;
    }));
    EXPECT_NEAR(2.0, pictureTime, 0.001);
    const float ringTime = ks_wait_buffer(ctx, 1, 0.2f, 3000);
    EXPECT_GE(ringTime, 1.5f);
    EXPECT_LE(ringTime, 2.4f);

    // A negative time seeks to the start; a paused core stays paused.
    ks_pause(ctx);
    EXPECT_EQ(0, ks_seek(ctx, 0, -3.0f));
    EXPECT_TRUE(ctx->demuxPausedAck.load());
    ks_resume(ctx);
    ASSERT_TRUE(runUntil([&] { return ks_get_queue_count(ctx->pictureQueue.load()) > 0; }));
    EXPECT_NEAR(0.0, static_cast<ks_picture*>(ks_get_queue_ptr(ctx->pictureQueue.load()))->time, 0.001);

    // In seek mode resuming lets demux and video run and keeps the audio paused.
    ks_seek_mode(ctx, 1);
    ks_pause(ctx);
    ks_resume(ctx);
    EXPECT_EQ(1, ctx->audioPauseRequest.load());
    EXPECT_EQ(0, ctx->videoPauseRequest.load());
    EXPECT_EQ(0, ctx->demuxPauseRequest.load());
    ks_seek_mode(ctx, 0);
    ks_resume(ctx);
    EXPECT_EQ(0, ctx->audioPauseRequest.load());
    ks_release_decoder(ctx);
}

TEST_F(CoreControl, AudioOnlySeeksAndSkips) {
    ks_decoder_ctx* ctx = start(g_audio);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(nullptr, ctx->pictureQueue.load());
    // Pictures are not awaited without a video stream: the wait ends on the sound alone, long before its time-out.
    {
        testsupport::Watchdog dog([ctx] {
            ctx->abortWait.store(1);
            ks_wake(ctx);
        });
        ks_wait_buffer(ctx, 15, 0.5f, 600000);
        dog.disarm();
        EXPECT_FALSE(dog.fired()) << "the wait awaited pictures";
    }
    EXPECT_EQ(0, ctx->waiting.load());

    EXPECT_EQ(0, ks_seek_audio(ctx, 0, 1.5f));
    ks_stream_queue* ring = ctx->pcmRing.load();
    EXPECT_NEAR(1.5, ks_get_stream_time(ring), 0.05);

    // Catching up within what is buffered just skips the ring.
    const float now = ks_get_stream_time(ring);
    EXPECT_EQ(1, ks_skip_audio_stream(ctx, now + 0.3f));
    EXPECT_NEAR(now + 0.3f, ks_get_stream_time(ring), 0.01);
    // Far behind the ring: not done.
    EXPECT_EQ(0, ks_skip_audio_stream(ctx, 0.0f));

    // Background on an audio-only file only sets and clears the flag.
    ks_video_enter_background(ctx);
    EXPECT_EQ(1, ctx->background.load());
    ks_video_leave_background(ctx);
    EXPECT_EQ(0, ctx->background.load());
    EXPECT_EQ(nullptr, ctx->pictureQueue.load());
    ks_release_decoder(ctx);

    ks_decoder_ctx* video = ks_init_decoder(g_av.c_str(), nullptr, 0);
    ks_select_stream(video, 0, -1, -1);
    ks_prepare(video, 0, 1);
    EXPECT_EQ(-1, ks_seek_audio(video, 0, 1.0f));
    ks_release_decoder(video);
}

TEST_F(CoreControl, BackgroundDropsTheVideoSideAndKeepsSound) {
    ks_decoder_ctx* ctx = start(g_long);
    ASSERT_NE(nullptr, ctx);
    Consumer c;
    ASSERT_TRUE(runUntil([&] {
        c.drain(ctx);
        return c.pictures > 3;
    }));
    ks_video_enter_background(ctx);
    EXPECT_EQ(nullptr, ctx->pictureQueue.load());
    EXPECT_EQ(nullptr, ctx->videoPacketQueue);
    EXPECT_EQ(1, ctx->videoPauseRequest.load()); // the video thread stays paused
    ks_video_enter_background(ctx);              // no further effect
    const int64_t before = c.pcmBytes;
    ASSERT_TRUE(runUntil([&] {
        c.drain(ctx);
        return c.pcmBytes > before + 192000;
    }));
    // Audio packets are limited to a quarter of their queue while in the background.
    EXPECT_LE(ks_get_queue_count(ctx->audioPacketQueue), ctx->audioPacketQueue->capacity / 4 + 1);

    ks_video_leave_background(ctx);
    EXPECT_NE(nullptr, ctx->pictureQueue.load());
    EXPECT_EQ(0, ctx->videoPauseRequest.load());
    ks_seek(ctx, 1, 1.5f); // the key frame at 1.02 s
    Consumer after;
    EXPECT_TRUE(after.untilEnd(ctx));
    EXPECT_EQ(275, after.pictures);
    ks_release_decoder(ctx);
}

// Embedded SubRip and ASS cues reach the cue ring with their times; the cue ring is the playing context's alone.
TEST_F(CoreControl, EmbeddedTextSubtitlesReachTheCueRing) {
    for (int track = 0; track < 2; ++track) {
        SCOPED_TRACE(track);
        ks_decoder_ctx* ctx = ks_init_decoder(g_subtitles.c_str(), nullptr, 1);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(2, ctx->streamCount[KS_SUBTITLE].load());
        ks_select_stream(ctx, 0, 0, track);
        ctx->exactDecode.store(1);
        ks_prepare(ctx, 0, 1);
        Consumer c;
        ASSERT_TRUE(c.untilEnd(ctx));

        struct Cue {
            float time;
            std::string text;
        };
        std::vector<Cue> cues;
        for (float t = 0; t < 10; t += 0.01f) {
            if (!isSubtitleToDisplay(nullptr, t)) continue;
            if (const char* s = GetSubTitle(nullptr, t)) cues.push_back({t, s});
        }
        ASSERT_EQ(4u, cues.size());
        EXPECT_NEAR(0.5, cues[0].time, 0.011);
        EXPECT_EQ("first line", cues[0].text);
        EXPECT_NEAR(1.4, cues[1].time, 0.011); // blank cue 0.1 s before the end
        EXPECT_EQ(" ", cues[1].text);
        EXPECT_NEAR(2.0, cues[2].time, 0.011);
        EXPECT_EQ("second\nrow", cues[2].text);
        EXPECT_NEAR(6.9, cues[3].time, 0.011); // ends at most 5 s after the start
        // A context opened only to read the file leaves the ring alone.
        ks_decoder_ctx* info = ks_init_decoder(g_subtitles.c_str(), nullptr, 0);
        ASSERT_NE(nullptr, info);
        AddSubtitle(nullptr, "kept", 4, 20.0f);
        ks_release_decoder(info);
        EXPECT_EQ(1, isSubtitleToDisplay(nullptr, 21.0f));
        EXPECT_STREQ("kept", GetSubTitle(nullptr, 21.0f));
        ks_release_decoder(ctx);
    }
}

// DVD bitmap cues reach the ring as bitmaps at their start, followed by an end marker at start + display time.
TEST_F(CoreControl, EmbeddedBitmapSubtitlesReachTheCueRing) {
    const std::string path = dir() + "/dvdsub.mkv";
    ASSERT_TRUE(testsupport::writeDvdSubtitleMkv(path, {1000, 4000}));
    ks_decoder_ctx* ctx = ks_init_decoder(path.c_str(), nullptr, 1);
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, ctx->streamCount[KS_SUBTITLE].load());
    ks_select_stream(ctx, 0, 0, 0);
    ks_prepare(ctx, 0, 1);
    Consumer c;
    ASSERT_TRUE(c.untilEnd(ctx));

    EXPECT_EQ(0, isSubtitleToDisplay(nullptr, 0.9f));
    EXPECT_EQ(2, isSubtitleToDisplay(nullptr, 1.0f));
    AVSubtitle* bitmap = GetSubTitleBitmap(nullptr, 1.0f);
    ASSERT_NE(nullptr, bitmap);
    ASSERT_EQ(1u, bitmap->num_rects);
    // The decoder trims transparent borders, so only the kind and presence of the picture are checked.
    EXPECT_EQ(SUBTITLE_BITMAP, bitmap->rects[0]->type);
    EXPECT_GT(bitmap->rects[0]->w * bitmap->rects[0]->h, 0);
    // The end marker comes the display time (milliseconds) / 1010 after the start.
    const float end = 1.0f + bitmap->end_display_time / 1010.0f;
    RemoveLastSubtitleBitmap(nullptr);
    EXPECT_EQ(0, isSubtitleToDisplay(nullptr, end - 0.004f));
    EXPECT_EQ(2, isSubtitleToDisplay(nullptr, end + 0.004f));
    EXPECT_EQ(nullptr, GetSubTitleBitmap(nullptr, end + 0.004f));
    RemoveLastSubtitleBitmap(nullptr);
    EXPECT_EQ(2, isSubtitleToDisplay(nullptr, 4.0f));
    EXPECT_NE(nullptr, GetSubTitleBitmap(nullptr, 4.0f));
    ks_release_decoder(ctx);
}

// Switching the audio stream: the decode thread changes decoders at the first packet of the new stream.
TEST_F(CoreControl, AudioStreamSwitch) {
    const std::string file = makeMedia(dir(), "twoaudio.mkv",
                                       "-f lavfi -i sine=frequency=440:sample_rate=44100 -f lavfi -i "
                                       "sine=frequency=1000:sample_rate=48000 -t 3 -map 0 -map 1 -c:a:0 aac "
                                       "-c:a:1 libmp3lame");
    ASSERT_FALSE(file.empty());
    ks_decoder_ctx* ctx = start(file);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(2, ctx->streamCount[KS_AUDIO].load());
    EXPECT_EQ(0, ctx->selectedStream[KS_AUDIO].load());
    Consumer c;
    ASSERT_TRUE(runUntil([&] {
        c.drain(ctx);
        return c.pcmBytes > 192000;
    }));
    ctx->selectedStream[KS_AUDIO].store(1);
    ctx->pendingStream[KS_AUDIO].store(1);
    ks_seek(ctx, 1, 1.0f);
    Consumer after;
    ASSERT_TRUE(after.untilEnd(ctx));
    EXPECT_EQ(-1, ctx->pendingStream[KS_AUDIO].load());
    ASSERT_NE(nullptr, ctx->codecContext[KS_AUDIO]);
    EXPECT_EQ(AV_CODEC_ID_MP3, ctx->codecContext[KS_AUDIO]->codec_id);
    EXPECT_NEAR(2.0 * 192000, static_cast<double>(after.pcmBytes), 192000 * 0.15);
    ks_release_decoder(ctx);
}

TEST_F(CoreControl, AudioDelay) {
    ks_decoder_ctx* ctx = ks_init_decoder(g_av.c_str(), nullptr, 0);
    ASSERT_NE(nullptr, ctx);
    ks_set_audio_delay(ctx, 0.5f);
    EXPECT_NEAR(0.35f, ctx->audioDelay.load(), 1e-6);
    ks_select_stream(ctx, -1, 0, -1);
    ks_set_audio_delay(ctx, 0.5f);
    EXPECT_NEAR(0.5f, ctx->audioDelay.load(), 1e-6);
    ks_release_decoder(ctx);
}

// Stopping in every state ends all threads (how long a close takes is measured by bench/engine-decode).
TEST_F(CoreControl, ReleaseStopsEveryThreadInAnyState) {
    for (int state = 0; state < 4; ++state) {
        SCOPED_TRACE(state);
        ks_decoder_ctx* ctx = start(g_av);
        ASSERT_NE(nullptr, ctx);
        // Stopped while it makes pictures.
        ASSERT_TRUE(runUntil([&] { return ks_get_queue_count(ctx->pictureQueue.load()) > 0; }, 10000));
        if (state == 1) ks_pause(ctx);
        if (state == 2) ks_video_enter_background(ctx);
        if (state == 3) ks_seek_mode(ctx, 1);
        ks_unprepare(ctx);
        EXPECT_EQ(nullptr, ctx->pictureQueue.load());
        EXPECT_EQ(nullptr, ctx->pcmRing.load());
        // The record can be prepared again (the player leaves the background first).
        ctx->background.store(0);
        ks_prepare(ctx, 0, 1);
        ks_seek(ctx, 1, 0);
        Consumer c;
        EXPECT_TRUE(c.untilEnd(ctx));
        EXPECT_EQ(75, c.pictures);
        ks_release_decoder(ctx);
    }
}
