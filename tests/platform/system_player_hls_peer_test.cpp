// The system player on the loopback HLS stream, as hybrid mode plays it (GStreamer's HLS demuxer against the server of
// this process): seeks made while segments are being fetched stop each fetch under way, and the player goes on
// working through all of them: every seek lands. (With the framework's HTTP source fetching the stream, about one
// run in nine on a busy machine died in its session thread during a seek.)
#include "engine/hls_server.h"
#include "platform/av/LoopbackSource.h"
#include "platform/av/SystemPlayer.h"
#include "support/EngineFixtures.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVideoFrame>
#include <arpa/inet.h>
#include <cmath>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A clip made by the ffmpeg CLI into `dir`, served on the loopback stream as hybrid mode serves it ("" when it could
// not be made or served).
std::string serveClip(const QTemporaryDir& dir, const char* name, const std::string& args) {
    const std::string clip = testsupport::makeMedia(dir.path().toStdString(), name, args);
    if (clip.empty()) return clip;
    hls_set_port(0);
    if (!initsocket(clip.c_str(), nullptr, nullptr)) return {};
    platform::setOwnStreamPath(hls_session_path());
    return clip;
}

} // namespace

TEST(SystemPlayerLoopbackStream, SeeksDuringFetchesLeaveThePlayerWorking) {
    QTemporaryDir dir;
    // Small pictures and a key picture every second: segments are quick to make, and there are many of them.
    const std::string clip = serveClip(
        dir, "clip.mkv", "-f lavfi -i testsrc=size=320x180:rate=25:duration=40 -c:v libx264 -g 25 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    {
        platform::SystemPlayer player(QUrl(QString::fromStdString(hls_url("a.m3u8"))));
        // The stream's times are halves of the file's: hybrid mode plays it at half its rate.
        player.setInitialRate(0.5);
        player.setRate(0.5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.status() != platform::SystemPlayer::StatusUnknown; }, 30000));
        ASSERT_EQ(player.status(), platform::SystemPlayer::StatusReadyToPlay) << player.errorString().toStdString();
        QVideoFrame frame;
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.takeFrame(&frame); }, 30000)) << "no first picture";
        // Playing (a seek made while the pipeline still starts to play is not one this test is about).
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.currentTime() > 0.5; }, 30000)) << "the time does not move";
        // Targets spread over the stream (20 s of it), none next to the one before, each made as soon as the seek
        // before it has brought its picture: the fetch of the next segments is then under way.
        const double targets[] = {7.5,  2.0, 15.0, 4.5, 18.5, 11.0, 1.0, 13.5, 6.0, 17.0, 9.5, 3.0,  16.0, 8.5,
                                  12.5, 0.5, 14.5, 5.5, 19.0, 10.0, 2.5, 18.0, 7.0, 13.0, 4.0, 16.5, 1.5,  11.5};
        for (double t : targets) {
            player.seek(t);
            const bool landed = QTest::qWaitFor(
                [&] { return player.seekSettled() && std::abs(player.currentTime() - t) < 1.5; }, 20000);
            ASSERT_TRUE(landed) << "the seek to " << t << " did not land: at " << player.currentTime();
        }
    }
    releasesocket();
}

// Hybrid mode's start: a seek given before the stream is ready is carried out, paused, once the pipeline has its first
// picture, and the player stands there with that picture without being played: to where it stands already (a fresh
// start, which the backend passes over), and into the stream (a resumed one, which the pipeline refused while it still
// prerolled after the backend's own seek for the rate). Then, paused, a seek to where it stands settles as well.
TEST(SystemPlayerLoopbackStream, AStartSeekLandsPausedWithItsPicture) {
    QTemporaryDir dir;
    const std::string clip = serveClip(
        dir, "clip.mkv", "-f lavfi -i testsrc=size=320x180:rate=25:duration=40 -c:v libx264 -g 25 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    for (double target : {0.0, 5.0, 9.5}) {
        platform::SystemPlayer player(QUrl(QString::fromStdString(hls_url("a.m3u8"))));
        player.setInitialRate(0.5);
        player.seek(target);
        const bool landed = QTest::qWaitFor([&] { return player.seekSettled(); }, 30000);
        ASSERT_TRUE(landed) << "the start seek to " << target << " did not land: status " << player.status();
        EXPECT_NEAR(player.currentTime(), target, 0.1);
        QVideoFrame frame;
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.takeFrame(&frame); }, 30000)) << target;
        EXPECT_NEAR(frame.startTime() / 1e6, target, 0.1) << "the picture shown is not the target's";
        EXPECT_EQ(player.rate(), 0) << "played";
        player.seek(player.currentTime());
        EXPECT_TRUE(QTest::qWaitFor([&] { return player.seekSettled(); }, 30000)) << "a seek to where it stands";
    }
    releasesocket();
}

TEST(SystemPlayerLoopbackStream, OnlyTheStreamsOwnURLsAreFetchedByItsSource) {
    const std::string own = "/0123456789abcdef0123456789abcdef";
    platform::setOwnStreamPath(own);
    const struct {
        std::string url;
        bool taken;
    } cases[] = {
        {"http://127.0.0.1:9874" + own + "/a.m3u8", true},
        {"http://127.0.0.1:9875" + own + "/0.webvtt", true},
        {"http://127.0.0.1:9874/a.m3u8", false},             // not under the stream's name
        {"http://127.0.0.1:9874" + own + "x/a.m3u8", false}, // a longer name
        {"http://localhost:9874" + own + "/a.m3u8", false},  // a name that may resolve elsewhere (::1)
        {"http://[::1]:9874" + own + "/a.m3u8", false},
        {"http://127.0.0.2:9874" + own + "/a.m3u8", false},
        {"https://127.0.0.1:9874" + own + "/a.m3u8", false},
        {"http://127.0.0.1" + own + "/a.m3u8", false}, // no port of the server's
        {"http://example.com" + own + "/a.m3u8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::loopbackSourceTakes(c.url.c_str()), c.taken) << c.url;
    platform::setOwnStreamPath("");
    EXPECT_FALSE(platform::loopbackSourceTakes(("http://127.0.0.1:9874" + own + "/a.m3u8").c_str()));
}

namespace {

// Serves one canned answer on a loopback port: reads the request, writes the answer, then closes the connection (or
// resets it).
class OneAnswer {
public:
    OneAnswer(std::string answer, bool reset) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 1);
        socklen_t n = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this, answer = std::move(answer), reset] {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[1024];
            ssize_t got;
            while (request.find("\r\n\r\n") == std::string::npos && (got = ::recv(c, buf, sizeof buf, 0)) > 0)
                request.append(buf, static_cast<size_t>(got));
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (reset) {
                const linger l{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(c);
        });
    }
    ~OneAnswer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace

TEST(SystemPlayerLoopbackStream, AnAnswerCutShortIsAnErrorNotTheEnd) {
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    platform::registerLoopbackSource();
    const std::string own = "/0123456789abcdef0123456789abcdef";
    platform::setOwnStreamPath(own);
    const std::string body = "0123456789";
    const struct {
        const char* what;
        std::string answer;
        bool reset;
        GstMessageType expected;
    } cases[] = {
        {"whole, with its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body, false, GST_MESSAGE_EOS},
        {"whole, ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, false, GST_MESSAGE_EOS},
        {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, false, GST_MESSAGE_ERROR},
        {"reset", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true, GST_MESSAGE_ERROR},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, GST_MESSAGE_ERROR},
        {"no HTTP answer", "hello\r\n\r\n", false, GST_MESSAGE_ERROR},
    };
    for (const auto& c : cases) {
        OneAnswer server(c.answer, c.reset);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + own + "/a/a-0.ts";
        GstElement* pipeline = gst_parse_launch("kestrelloopbacksrc name=src ! fakesink", nullptr);
        ASSERT_TRUE(pipeline);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        ASSERT_TRUE(gst_uri_handler_set_uri(GST_URI_HANDLER(src), url.c_str(), nullptr)) << url;
        gst_object_unref(src);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* m =
            gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        EXPECT_TRUE(m && GST_MESSAGE_TYPE(m) == c.expected) << c.what;
        if (m) gst_message_unref(m);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    platform::setOwnStreamPath("");
}

namespace {

// The frame number a picture of the counting clip below shows: its luma holds 16 + 2 x (the number modulo 100), read
// from the picture's first plane (its luma in the planar and semi-planar formats the decoders give).
int countOf(QVideoFrame frame) {
    if (!frame.map(QVideoFrame::ReadOnly)) return -1;
    const int x = frame.width() / 2, y = frame.height() / 2;
    const int luma = frame.planeCount() >= 2 ? frame.bits(0)[y * frame.bytesPerLine(0) + x] : -1;
    frame.unmap();
    return luma < 0 ? -1 : static_cast<int>(std::lround((luma - 16) / 2.0));
}

// The file's own start time of its video, in seconds.
double videoStart(const std::string& file) {
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, file.c_str(), nullptr, nullptr) < 0) return NAN;
    double start = NAN;
    if (avformat_find_stream_info(ic, nullptr) >= 0) {
        const int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v >= 0 && ic->streams[v]->start_time != AV_NOPTS_VALUE)
            start = ic->streams[v]->start_time * av_q2d(ic->streams[v]->time_base);
    }
    avformat_close_input(&ic);
    return start;
}

} // namespace

// Hybrid mode steers the sound to the system player's time, so that time must be the file's: the pictures of a stream
// with reordered pictures (x264's B-frames) carry their own time on the loopback stream from the start and after a
// seek, and not the time of the key picture's decoding (two pictures, 80 ms, ahead of what is shown).
TEST(SystemPlayerLoopbackStream, PicturesCarryTheFilesTimeFromTheStartAndAfterASeek) {
    QTemporaryDir dir;
    const std::string clip = serveClip(
        dir, "count.mkv",
        "-f lavfi -i color=c=black:size=64x64:rate=25:duration=20 -vf geq=lum='16+2*mod(N\\,100)':cb=128:cr=128 "
        "-c:v libx264 -g 25 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    const double start = videoStart(clip);
    ASSERT_FALSE(std::isnan(start));
    {
        platform::SystemPlayer player(QUrl(QString::fromStdString(hls_url("a.m3u8"))));
        player.setInitialRate(0.5);
        player.setRate(0.5);
        // Pictures as they come while playing, from about `from` (file time) on: each one's file time by its count
        // against the time it carries (the stream's time is half the file's).
        auto check = [&](double from, const char* when) {
            int seen = 0;
            QVideoFrame frame;
            const bool enough = QTest::qWaitFor(
                [&] {
                    if (!player.takeFrame(&frame)) return false;
                    const double carried = frame.startTime() / 1e6 * 2;
                    if (carried < from) return false;
                    const int count = countOf(frame);
                    if (count < 0) return false;
                    // The count is known modulo 100 pictures (4 s): the nearest one to the time carried.
                    const double base = start + count / 25.0;
                    const double file = base + 4.0 * std::round((carried - base) / 4.0);
                    EXPECT_NEAR(carried, file, 0.015) << when << ": a picture of " << file << " s carries " << carried;
                    return ++seen >= 10;
                },
                30000);
            EXPECT_TRUE(enough) << when << ": " << seen << " pictures";
        };
        check(0, "from the start");
        player.seek(6.3);
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.seekSettled(); }, 30000)) << "the seek did not land";
        // (The picture the seek lands in carries the target itself, the start of what is played.)
        check(12.65, "after a seek");
    }
    releasesocket();
}
