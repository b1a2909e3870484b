// The playback object and the video surface end to end, in a real window under Xvfb (Mesa's software GL) with the
// dummy audio driver: what the surface shows, playing, pausing, seeking and scrubbing, per-file state, failures and
// closing at awkward moments.
// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/KSMainPlayer.h"
#include "engine/KSView1.h"
#include "engine/RenderView.h"
#include "engine/ar_renderer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "player/EngineServices.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "support/EngineFixtures.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavutil/cpu.h>
}

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

namespace {

class TestParent : public KSMainPlayerParent {
public:
    TestParent() {
        window.resize(480, 320);
        window.show();
    }
    QWidget* view() override { return &window; }
    void afterLoading(bool ok) override {
        ++loads;
        lastLoad = ok;
    }
    void loadStatusChanged(int s) override {
        lastStatus = s;
        if (s == 4) ++stalls;
    }
    void reachEnd() override { ++ends; }
    QWidget window;
    int loads = 0, ends = 0, lastStatus = -1;
    int stalls = 0; // times the player ran short of data while playing
    bool lastLoad = false;
};

struct Media {
    QTemporaryDir dir;
    std::string make(const std::string& name, const std::string& args) {
        return testsupport::makeMedia(dir.path().toStdString(), name, args);
    }
};

// One player on a parent; waits for the open to end.
struct Session {
    TestParent parent;
    KSMainPlayer* player = nullptr;
    explicit Session(const std::string& file, bool loadState = false, const char* subtitle = nullptr,
                     int sub1Index = -1) {
        player = KSMainPlayer::initPlayer(&parent);
        player->setURL(file.c_str(), subtitle, 0);
        if (loadState) player->loadFileState();
        if (!loadState) player->setSub1Index(sub1Index);
        player->setModeQuickTime(0, 0, 0);
    }
    bool waitOpen(int ms = 20000) {
        return testsupport::runUntil([&] { return parent.loads > 0; }, ms);
    }
    void close() {
        if (!player) return;
        player->closePlayer();
        delete player;
        player = nullptr;
    }
    ~Session() { close(); }
    void spin(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Seeks and waits until the scrub has ended.
    void seekAndSettle(float t) {
        player->seek(t);
        spin(200);
        testsupport::runUntil([&] { return !player->is_preview_mode() && !player->seekThreadRunning(); }, 15000);
        spin(100);
    }
};

QImage referenceFrame(const std::string& file, int w, int h, const std::string& extraFilters = "",
                      const std::string& scaleOptions = ":flags=bilinear+full_chroma_int+accurate_rnd") {
    QTemporaryDir dir;
    const std::string raw = dir.filePath("ref.rgb").toStdString();
    const std::string cmd = "ffmpeg -nostdin -v error -y -i " + testsupport::shellQuote(file) + " -frames:v 1 -vf " +
                            extraFilters + "scale=" + std::to_string(w) + ":" + std::to_string(h) + scaleOptions +
                            " -pix_fmt rgb24 -f rawvideo " + testsupport::shellQuote(raw);
    if (testsupport::runCommand(cmd) != 0) return {};
    std::ifstream f(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() != static_cast<size_t>(w) * h * 3) return {};
    QImage img(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        std::memcpy(img.scanLine(y), bytes.data() + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
    return img;
}

double psnr(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return 0;
    const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
    double se = 0;
    long n = 0;
    for (int r = 0; r < x.height(); ++r) {
        const uint8_t* p = x.constScanLine(r);
        const uint8_t* q = y.constScanLine(r);
        for (int c = 0; c < x.width() * 3; ++c, ++n)
            se += (p[c] - q[c]) * (p[c] - q[c]);
    }
    const double mse = se / n;
    return mse <= 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        GetGlobalValue()->clear();
        GetGlobalValue()->systemVersion = 12.0f;
        ResetSettingValue();
        set_speed_time(1.0f);
        set_boost_time(0);
    }
    testsupport::TempDocuments docs;
};

} // namespace

// What the surface shows is the decoded picture: a grab matches ffmpeg's own RGB conversion of the first frame, for
// each layout the surface draws itself (chroma at half and full size, 8 and 10 bits, also cut to 8 bits where a GL
// has no 16-bit textures), each matrix and range, and for a format the core converts first. A wrong matrix or range
// gives about 25 dB here. Both outputs: the GL programs and the image path; under Xvfb's software GL the image path is
// the one chosen, and the window then stays a plain raster window (no GL composition of the whole window).
TEST_F(Playback, SurfaceShowsTheDecodedPicture) {
    Media m;
    const std::string src = "-f lavfi -i testsrc2=s=320x240:r=25:d=3,boxblur=2 ";
    struct Case {
        const char* name;
        std::string args;
        int viewW, viewH; // the picture's display size
        bool colour;      // colour adjustment on with neutral values
        int flip = 0;     // SettingValue.flip
        bool eightBitTextures = false;
    } cases[] = {
        {"yuv420p.mp4", src + "-pix_fmt yuv420p -c:v libx264 -qp 10", 320, 240, false},
        {"ten-bit.mkv", src + "-pix_fmt yuv420p10le -c:v ffv1", 320, 240, false},
        {"odd.mkv", src + "-vf scale=321:241 -pix_fmt yuv420p -c:v ffv1", 321, 241, false},
        {"sar.mkv", src + "-vf setsar=2/1 -pix_fmt yuv420p -c:v ffv1", 320, 120, false},
        {"neutral-colour.mp4", src + "-pix_fmt yuv420p -c:v libx264 -qp 10", 320, 240, true},
        {"flipped.mp4", src + "-pix_fmt yuv420p -c:v libx264 -qp 10", 320, 240, false, 3},
        {"yuv444p.mp4", src + "-pix_fmt yuv444p -c:v libx264 -qp 10", 320, 240, false},
        {"yuv444p10.mkv", src + "-pix_fmt yuv444p10le -c:v ffv1", 320, 240, false},
        {"ten-bit-8-bit-textures.mkv", src + "-pix_fmt yuv420p10le -c:v ffv1", 320, 240, false, 0, true},
        {"bt709-ten-bit.mkv", src + "-vf setparams=colorspace=bt709 -pix_fmt yuv420p10le -c:v ffv1", 320, 240, false},
        {"bt709-colour.mkv", src + "-vf setparams=colorspace=bt709 -pix_fmt yuv420p -c:v ffv1", 320, 240, true},
        {"full-range.mkv", src + "-vf scale=out_range=full,setparams=range=pc -pix_fmt yuv420p -c:v ffv1", 320, 240,
         false},
        {"yuv410p-converted.mkv", src + "-pix_fmt yuv410p -c:v ffv1", 320, 240, false},
        // Wider than 1920: placed at 1920 wide, and scaled once, from its own size to the view's. (Its matrix is
        // named: a picture as wide as HD that names none is taken as BT.709.)
        {"wide-scaled.mkv",
         src + "-vf scale=2000:200,setsar=1,setparams=colorspace=smpte170m -pix_fmt yuv420p -c:v ffv1", 1920, 192,
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file = m.make(k.name, k.args);
        ASSERT_FALSE(file.empty());
        const QImage ref = referenceFrame(file, k.viewW, k.viewH, k.flip == 3 ? "hflip,vflip," : "");
        ASSERT_FALSE(ref.isNull());
        GetGlobalValue()->colorEnabled = k.colour ? 1 : 0;
        GetSettingValue()->flip = k.flip;
        ES2Renderer::setSixteenBitTextures(!k.eightBitTextures);
        for (int i = 0; i < 8; ++i)
            GetGlobalValue()->colorValues[i] = 0;
        for (const RenderView::Output output : {RenderView::ImageOutput, RenderView::GLOutput}) {
            SCOPED_TRACE(output == RenderView::GLOutput ? "gl" : "image");
            setenv("KESTREL_VIDEO_OUTPUT", output == RenderView::GLOutput ? "gl" : "image", 1);
            Session s(file);
            ASSERT_TRUE(s.waitOpen());
            ASSERT_TRUE(s.parent.lastLoad);
            RenderView* sw = s.player->swView();
            ASSERT_NE(sw, nullptr);
            EXPECT_EQ(sw->output(), output);
            s.player->setScalingMode(3); // native size: one picture pixel per screen pixel
            platform::AnimationClock::finishAll();
            s.spin(100);
            EXPECT_EQ(sw->size(), QSize(k.viewW, k.viewH));
            if (output == RenderView::ImageOutput) {
                EXPECT_EQ(s.parent.window.windowHandle()->surfaceType(), QSurface::RasterSurface);
            }
            EXPECT_GE(psnr(sw->grabPicture(), ref), 35.0);
        }
    }
    unsetenv("KESTREL_VIDEO_OUTPUT");
    EXPECT_EQ(RenderView::defaultOutput(), RenderView::ImageOutput);
    GetGlobalValue()->colorEnabled = 0;
    GetSettingValue()->flip = 0;
    ES2Renderer::setSixteenBitTextures(true);
}

// The picture is scaled once, from its decoded size to the view's, with a scaler that keeps sharp colour edges and
// fine lines: the paused picture of an HD clip that names no matrix (taken as BT.709), of a 4K clip and of clips
// drawn at their own size, fitted into the window, matches ffmpeg's lanczos scaling of the same frame. Scaling a 4K
// picture twice (first down to 1920x1080) aliases its fine grid to about 20 dB, a bilinear scaler without full chroma
// about 32 dB, the BT.601 matrix about 30 dB.
TEST_F(Playback, PictureIsScaledOnceAndSharply) {
    Media m;
    struct Case {
        const char* name;
        const char* size;
        const char* matrix = "bt709"; // as the player takes a clip of that size that names none
        const char* pixels = "yuv420p";
    } cases[] = {{"hd.mp4", "1280x720"},
                 {"uhd.mp4", "3840x2160"},
                 // Drawn at its own size (the scaler is left out there), 8 and 10 bits.
                 {"own-size.mp4", "480x270", "bt601"},
                 {"own-size-10.mp4", "480x270", "bt601", "yuv420p10le"}};
    // As the program does at start-up: the pictures below are scaled without gathers, and every other CPU feature
    // the library detected stays in use.
    const int detected = av_get_cpu_flags();
    RenderView::preferScalerWithoutGathers();
    EXPECT_EQ(av_get_cpu_flags() & ~AV_CPU_FLAG_SLOW_GATHER, detected & ~AV_CPU_FLAG_SLOW_GATHER);
    setenv("KESTREL_VIDEO_OUTPUT", "image", 1);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file =
            m.make(k.name, std::string("-f lavfi -i testsrc2=s=") + k.size +
                               ":r=25:d=0.2,drawgrid=w=7:h=7:t=1:c=white -pix_fmt " + k.pixels + " -c:v libx264 -qp 8");
        ASSERT_FALSE(file.empty());
        Session s(file);
        ASSERT_TRUE(s.waitOpen());
        s.player->setScalingMode(0); // fit: 480 x 270 in the 480 x 320 window
        platform::AnimationClock::finishAll();
        s.spin(100);
        RenderView* sw = s.player->swView();
        ASSERT_NE(sw, nullptr);
        ASSERT_EQ(sw->size(), QSize(480, 270));
        const QImage ref = referenceFrame(
            file, 480, 270, "", std::string(":flags=lanczos+full_chroma_int+accurate_rnd:in_color_matrix=") + k.matrix);
        ASSERT_FALSE(ref.isNull());
        EXPECT_GE(psnr(sw->grabPicture(), ref), 40.0);
    }
    unsetenv("KESTREL_VIDEO_OUTPUT");
}

// Colour adjustment looks the same on both outputs: brightness, contrast about mid-grey and saturation, as the GL
// programs apply them, for a limited-range and a full-range picture.
TEST_F(Playback, ColourAdjustmentIsTheSameOnBothOutputs) {
    Media m;
    const std::string src = "-f lavfi -i testsrc2=s=320x240:r=25:d=3,boxblur=2 ";
    const std::string files[] = {
        m.make("limited.mkv", src + "-pix_fmt yuv420p -c:v ffv1"),
        m.make("full.mkv", src + "-vf scale=out_range=full,setparams=range=pc -pix_fmt yuv444p -c:v ffv1")};
    const float values[][3] = {{0.2f, 0.1f, -0.2f}, {-0.25f, -0.3f, 0.4f}};
    GetGlobalValue()->colorEnabled = 1;
    for (const std::string& file : files) {
        for (const auto& v : values) {
            SCOPED_TRACE(file + " " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]));
            for (int i = 0; i < 3; ++i)
                GetGlobalValue()->colorValues[i] = v[i];
            QImage grabs[2];
            for (int o = 0; o < 2; ++o) {
                setenv("KESTREL_VIDEO_OUTPUT", o == 0 ? "image" : "gl", 1);
                Session s(file);
                ASSERT_TRUE(s.waitOpen());
                s.player->setScalingMode(3);
                platform::AnimationClock::finishAll();
                s.spin(100);
                grabs[o] = s.player->swView()->grabPicture();
            }
            EXPECT_GE(psnr(grabs[0], grabs[1]), 35.0);
        }
    }
    unsetenv("KESTREL_VIDEO_OUTPUT");
    GetGlobalValue()->colorEnabled = 0;
    for (int i = 0; i < 3; ++i)
        GetGlobalValue()->colorValues[i] = 0;
}

TEST_F(Playback, ScalingModesPlaceTheSurface) {
    Media m;
    // 320×240 with 2:1 pixels: displayed 640 × 240 (8:3), in a 480 × 320 parent.
    const std::string file = m.make("sar.mkv", "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -vf setsar=2/1 -c:v ffv1");
    Session s(file);
    ASSERT_TRUE(s.waitOpen());
    RenderView* sw = s.player->swView();
    ASSERT_NE(sw, nullptr);
    struct Case {
        int mode;
        QRect frame;
    } cases[] = {{0, QRect(0, 70, 480, 180)},
                 {1, QRect(0, 0, 480, 320)},
                 {2, QRect(-186, 0, 853, 320)},
                 {3, QRect(80, 100, 320, 120)}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        s.player->setScalingMode(k.mode); // animated
        EXPECT_GE(platform::AnimationClock::running(), 1);
        platform::AnimationClock::finishAll();
        EXPECT_EQ(sw->geometry(), k.frame);
        s.player->setScalingMode(k.mode); // the same mode again: placed without an animation
        EXPECT_EQ(platform::AnimationClock::running(), 0);
        EXPECT_EQ(sw->geometry(), k.frame);
    }
    // After a rotation the parent is 320 × 480: fit takes the full width.
    s.player->setScalingMode(0);
    platform::AnimationClock::finishAll();
    EXPECT_EQ(sw->getRotateFrame(), QRect(0, 180, 320, 120));
}

// Plays, changes speed, pauses, seeks while paused, and keeps the file's choices in its record across a restart.
TEST_F(Playback, PlaysSeeksAndRemembersTheFile) {
    Media m;
    const std::string file =
        m.make("av.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=20 -f lavfi -i sine=f=440:r=48000:d=20 "
                         "-c:v libx264 -g 25 -c:a aac -shortest");
    ASSERT_FALSE(file.empty());
    {
        Session s(file, true);
        ASSERT_TRUE(s.waitOpen());
        ASSERT_TRUE(s.parent.lastLoad);
        EXPECT_EQ(s.player->playbackStatus(), 0);
        EXPECT_NEAR(s.player->duration(), 20.0, 0.2);
        ASSERT_NE(s.player->audioRenderer(), nullptr);
        RenderView* sw = s.player->swView();
        ASSERT_NE(sw, nullptr);
        const int shownBefore = sw->presentedCount();

        EXPECT_FALSE(s.player->displayLinkTicking()); // ready and paused: the frame loop rests
        QElapsedTimer playing;
        playing.start();
        s.player->resume();
        EXPECT_TRUE(s.player->displayLinkTicking());
        // The clock runs and pictures keep coming; the clock runs no faster than real time.
        EXPECT_TRUE(testsupport::runUntil(
            [&] { return s.player->currentPlaybackTime() > 0.8f && sw->presentedCount() > shownBefore + 10; }, 60000));
        const float t1 = s.player->currentPlaybackTime();
        EXPECT_LT(t1, playing.elapsed() / 1000.0 + 1.0);

        s.player->setRate(3.0f);
        EXPECT_FLOAT_EQ(s.player->rate(), 2.0f);
        s.player->setRate(0.1f);
        EXPECT_FLOAT_EQ(s.player->rate(), 0.5f);
        s.player->setRate(1.0f);

        s.player->pause();
        const float frozen = s.player->currentPlaybackTime();
        s.spin(300);
        EXPECT_FLOAT_EQ(s.player->currentPlaybackTime(), frozen);

        EXPECT_FALSE(s.player->displayLinkTicking());

        // A seek while paused stays paused at the new place, with its picture shown; the frame loop runs for the
        // scrub and rests again after it.
        const int shownAtPause = sw->presentedCount();
        s.seekAndSettle(6.0f);
        EXPECT_FALSE(s.player->displayLinkTicking());
        EXPECT_EQ(s.player->playbackStatus(), 0);
        EXPECT_NEAR(s.player->currentPlaybackTime(), 6.0f, 1.0f);
        EXPECT_GT(sw->presentedCount(), shownAtPause);

        // Targets past the end land 10 s before it.
        s.seekAndSettle(5000);
        EXPECT_NEAR(s.player->currentPlaybackTime(), 10.0f, 1.0f);

        s.seekAndSettle(4.0f);
        s.player->setAudioBoost(2.0f);
        EXPECT_EQ(GetGlobalValue()->audioBoost.load(), 2);
        s.player->setSub1Delay(0.5f);
        s.player->setSub2Index(-1);
        s.player->setAudioDelay(0.25f);
        GetGlobalValue()->colorEnabled = 1;
        GetGlobalValue()->colorValues[0] = 0.2f;
        s.close();
    }
    // A restart: the records are saved, dropped from memory and read back.
    ClearFileInfo();
    ReadFileInfo();
    {
        FileInfo* info = CreateFileInfoWithLock(file.c_str(), 0);
        ASSERT_NE(info, nullptr);
        EXPECT_NEAR(info->playPosition, 4.0f, 1.0f);
        EXPECT_NEAR(info->duration, 20.0f, 0.2f);
        EXPECT_FLOAT_EQ(info->audioBoost, 2.0f);
        EXPECT_EQ(info->width, 320);
        EXPECT_EQ(info->crashed, 0);
        ReleaseFileInfoWithUnlock();
    }
    GetGlobalValue()->colorEnabled = 0;
    GetGlobalValue()->colorValues[0] = 0;
    Session again(file, true);
    EXPECT_NEAR(again.player->initialPlaybackTime(), 4.0f, 1.0f);
    EXPECT_FLOAT_EQ(again.player->audioBoost(), 2.0f);
    EXPECT_FLOAT_EQ(again.player->sub1Delay(), 0.5f);
    EXPECT_FLOAT_EQ(again.player->audioDelay(), 0.25f);
    EXPECT_EQ(GetGlobalValue()->colorEnabled.load(), 1);
    EXPECT_FLOAT_EQ(GetGlobalValue()->colorValues[0].load(), 0.2f);
    ASSERT_TRUE(again.waitOpen());
    EXPECT_NEAR(again.player->currentPlaybackTime(), 4.0f, 1.0f); // opened at the stored position
    GetGlobalValue()->colorEnabled = 0;
    GetGlobalValue()->colorValues[0] = 0;
}

// The speed buttons step the rate by a tenth from whatever the player reports: up to the top and back down to the
// bottom, the clock follows each end, with and without sound.
TEST_F(Playback, SpeedStepsReachTheClock) {
    Media m;
    struct Case {
        const char* name;
        std::string args;
        bool sound;
    } cases[] = {
        {"video-only.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=40 -c:v libx264 -pix_fmt yuv420p", false},
        {"with-sound.mp4",
         "-f lavfi -i testsrc2=s=160x120:r=25:d=40 -f lavfi -i sine=f=440:r=48000:d=40 "
         "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file = m.make(k.name, k.args);
        ASSERT_FALSE(file.empty());
        Session s(file);
        ASSERT_TRUE(s.waitOpen());
        ASSERT_TRUE(s.parent.lastLoad);
        s.player->setRate(1.0f);
        s.player->resume();
        s.spin(500);
        // With sound, the clock follows what the device plays (the A/V sync test holds it to the sound): the buffers
        // handed to the device must carry media time at the rate, media seconds per second of sound counted in
        // bytes, whatever the machine's load.
        // Without sound, the clock runs on the steady clock: media seconds per steady second, each clock reading
        // bracketed by steady readings so the bounds hold however the thread is held up; a window in which the core
        // stalled for lack of pictures is measured again.
        struct Rate {
            double low, high;
        };
        auto soundRate = [&](float rate) {
            std::map<int64_t, ar_renderer::Span> seen;
            ar_renderer* r = ar_current();
            for (int i = 0; i < 40 && r; ++i) {
                s.spin(50);
                {
                    std::lock_guard<std::mutex> guard(r->spanLock);
                    for (const auto& span : r->spans)
                        if (!std::isnan(span.time) && span.tempo == rate) seen[span.position] = span;
                }
            }
            if (seen.size() < 4) return Rate{0, 0};
            const auto& a = seen.begin()->second;
            const auto& b = seen.rbegin()->second;
            const double soundSeconds =
                static_cast<double>(b.position - a.position) / (r->sampleRate * r->channels * 2);
            const double v = (b.time - a.time) / soundSeconds;
            return Rate{v, v};
        };
        auto clockRate = [&] {
            for (int attempt = 0;; ++attempt) {
                s.spin(500);
                const int stalls = s.parent.stalls;
                QElapsedTimer outer;
                outer.start();
                const float from = s.player->currentPlaybackTime();
                QElapsedTimer inner;
                inner.start();
                s.spin(2000);
                const qint64 innerNs = inner.nsecsElapsed();
                const float to = s.player->currentPlaybackTime();
                const qint64 outerNs = outer.nsecsElapsed();
                if (s.parent.stalls != stalls && attempt < 5) continue;
                return Rate{(to - from) / (outerNs / 1e9), (to - from) / (innerNs / 1e9)};
            }
        };
        auto rate = [&](float target) { return k.sound ? soundRate(target) : clockRate(); };
        for (int i = 0; i < 12; ++i) {
            s.player->setRate(s.player->rate() + 0.1f);
            s.spin(100);
        }
        EXPECT_FLOAT_EQ(s.player->rate(), 2.0f);
        const Rate up = rate(2.0f);
        EXPECT_GT(up.high, 1.4);
        EXPECT_LT(up.low, 2.6);
        for (int i = 0; i < 16; ++i) {
            s.player->setRate(s.player->rate() - 0.1f);
            s.spin(100);
        }
        EXPECT_FLOAT_EQ(s.player->rate(), 0.5f);
        const Rate down = rate(0.5f);
        EXPECT_GT(down.high, 0.3);
        EXPECT_LT(down.low, 0.75);
        EXPECT_EQ(s.player->playbackStatus(), 1);
    }
}

// A burst of scrub targets runs one core seek at a time and ends on the last target.
TEST_F(Playback, ScrubBurstEndsOnTheLastTarget) {
    Media m;
    const std::string file =
        m.make("scrub.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=30 -f lavfi -i sine=f=440:r=48000:d=30 "
                            "-c:v libx264 -g 12 -c:a aac -shortest");
    Session s(file);
    ASSERT_TRUE(s.waitOpen());
    s.player->resume();
    s.spin(500);
    s.player->previeMode(true);
    const float targets[] = {5, 9, 14, 18, 21, 7, 12};
    for (float t : targets) {
        s.player->setCurrentPlaybackTime(t);
        s.spin(40);
    }
    const int seeksBeforeEnd = s.player->coreSeekCount();
    EXPECT_LE(seeksBeforeEnd, 7);
    s.player->previeMode(false);
    // The scrub ends on the seek thread, which the frame loop starts. While it runs, its end is watched without
    // running the loop: the clock then restarts at the landing and has run on by no more than the time since the
    // last look that still saw the scrub, however slow the machine.
    QElapsedTimer sinceLook;
    sinceLook.start();
    QDeadlineTimer deadline(20000);
    while (s.player->is_preview_mode() && !deadline.hasExpired()) {
        sinceLook.restart();
        if (s.player->seekThreadRunning())
            QThread::msleep(1);
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const float landed = s.player->currentPlaybackTime();
    const double lookedBefore = sinceLook.nsecsElapsed() / 1e9;
    ASSERT_FALSE(s.player->is_preview_mode());
    EXPECT_EQ(s.player->playbackStatus(), 1);
    // At the last target's key picture (one every 0.48 s), not at any target before it.
    EXPECT_GE(landed, 12.0f - 0.5f);
    EXPECT_LE(landed, 12.0f + lookedBefore + 0.05);
    // And it plays on from there.
    EXPECT_TRUE(testsupport::runUntil([&] { return s.player->currentPlaybackTime() > landed + 0.2f; }, 20000));
}

TEST_F(Playback, AfterTheEndThePositionStaysZero) {
    Media m;
    const std::string file =
        m.make("short.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=r=48000:d=2 -c:v libx264 "
                            "-c:a aac -shortest");
    Session s(file);
    ASSERT_TRUE(s.waitOpen());
    s.player->resume();
    ASSERT_TRUE(testsupport::runUntil([&] { return ks_reach_end(s.player->decoder()) == 1; }, 15000));
    s.player->reachEnd();
    EXPECT_EQ(s.player->playbackStatus(), 0);
    EXPECT_TRUE(testsupport::runUntil([&] { return s.parent.ends == 1; }));
    s.close();
    FileInfo* info = CreateFileInfoWithLock(file.c_str(), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->playPosition, 0.0f);
    EXPECT_EQ(info->playDone, 1.0f);
    ReleaseFileInfoWithUnlock();
}

// Damaged, audio-only, video-only and a network source that never answers: each ends in a result, none hangs.
TEST_F(Playback, FailuresEndInAResult) {
    Media m;
    const std::string damaged = m.dir.filePath("damaged.mp4").toStdString();
    {
        std::ofstream f(damaged, std::ios::binary);
        for (int i = 0; i < 20000; ++i)
            f.put(static_cast<char>((i * 7919) & 0xff));
    }
    const std::string audioOnly = m.make("audio.m4a", "-f lavfi -i sine=r=48000:d=4 -c:a aac");
    const std::string videoOnly = m.make("video.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=4 -c:v libx264");
    {
        Session s(damaged);
        ASSERT_TRUE(s.waitOpen());
        EXPECT_FALSE(s.parent.lastLoad);
    }
    for (const std::string& file : {audioOnly, videoOnly}) {
        SCOPED_TRACE(file);
        Session s(file);
        ASSERT_TRUE(s.waitOpen());
        ASSERT_TRUE(s.parent.lastLoad);
        s.player->resume();
        EXPECT_TRUE(testsupport::runUntil([&] { return s.player->currentPlaybackTime() > 0.5f; }, 60000));
        EXPECT_EQ(s.player->swView() != nullptr, file == videoOnly);
    }
    {
        // A server that accepts and then says nothing until the test hangs up: the window keeps running while the
        // open waits for it, and the open fails once the server has gone.
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        ks_set_network_timeout(600);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/movie.mp4";
        Session s(url);
        bool tickedWhileOpening = false;
        QTimer alive;
        QObject::connect(&alive, &QTimer::timeout, [&] {
            if (server.hasPendingConnections() && s.parent.loads == 0) tickedWhileOpening = true;
        });
        alive.start(50);
        EXPECT_TRUE(testsupport::runUntil([&] { return tickedWhileOpening; }, 60000));
        while (server.hasPendingConnections())
            delete server.nextPendingConnection();
        server.close();
        ASSERT_TRUE(s.waitOpen(60000));
        EXPECT_FALSE(s.parent.lastLoad);
        ks_set_network_timeout(15);
    }
}

namespace {

// The platform player seam with a player that takes the item, says it is ready and, once asked to play, ends at its
// start: what GStreamer does with a stream it cannot play.
class EndsAtItsStart : public KSSystemPlayerView {
public:
    explicit EndsAtItsStart(KSMainPlayer* owner) : m_owner(owner), m_view(new QWidget(owner)) {}
    ~EndsAtItsStart() override { delete m_view.data(); }
    QWidget* view() override { return m_view; }
    void setURL(const QString& url, int, const QVariant&) override {
        urls << url;
        platform::dispatchMain(
            [] { platform::NotificationCenter::defaultCenter().post("NotificationLoadResult", "1"); });
    }
    void setInitialPlaybackTime(float) override {}
    void play() override {
        QPointer<KSMainPlayer> owner(m_owner);
        platform::dispatchMain([this, owner] {
            if (owner && !m_closed) owner->reachEnd();
        });
    }
    void pause() override {}
    float currentPlaybackTime() override { return 0; }
    void setCurrentPlaybackTime(float) override {}
    float duration() override { return 20; }
    void setCurrentPlaybackRate(float) override {}
    float rate() override { return 1; }
    int loadState() override { return 2; }
    void setLoadState(int) override {}
    QSize getDimension() override { return {320, 240}; }
    void closeHwView() override { m_closed = true; }
    static inline QStringList urls;

private:
    KSMainPlayer* m_owner;
    QPointer<QWidget> m_view;
    bool m_closed = false;
};

} // namespace

// A system player that ends at the start of a file that lasts played nothing: the file plays on in software, and the
// screen hears of no end.
TEST_F(Playback, ASystemPlayerThatEndsAtTheStartHandsOverToSoftware) {
    Media m;
    const std::string file =
        m.make("qt.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=20 -f lavfi -i "
                         "sine=f=440:r=48000:d=20 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    ASSERT_FALSE(file.empty());
    auto& services = ksPlayerServices();
    const auto saved = services.createSystemPlayer;
    services.createSystemPlayer = [](KSMainPlayer* p) -> KSSystemPlayerView* { return new EndsAtItsStart(p); };
    EndsAtItsStart::urls.clear();
    {
        TestParent parent;
        KSMainPlayer* player = KSMainPlayer::initPlayer(&parent);
        player->setURL(file.c_str(), nullptr, 0);
        player->setModeQuickTime(1, 0, 0);
        ASSERT_TRUE(testsupport::runUntil([&] { return parent.loads > 0; }, 20000));
        ASSERT_TRUE(parent.lastLoad);
        ASSERT_NE(player->hwView(), nullptr);
        EXPECT_EQ(EndsAtItsStart::urls, QStringList{QUrl::fromLocalFile(QString::fromStdString(file)).toString()});
        player->resume();
        ASSERT_TRUE(testsupport::runUntil([&] { return parent.loads > 1; }, 20000));
        EXPECT_TRUE(parent.lastLoad);
        EXPECT_EQ(player->hwView(), nullptr);
        EXPECT_EQ(player->is_quicktime(), 0);
        ASSERT_NE(player->swView(), nullptr);
        player->resume();
        testsupport::runUntil([&] { return player->currentPlaybackTime() > 1.0f; }, 10000);
        EXPECT_GT(player->currentPlaybackTime(), 1.0f);
        EXPECT_EQ(parent.ends, 0);
        player->closePlayer();
        delete player;
    }
    services.createSystemPlayer = saved;
}

// The automatic mode asks for the system player to have its hardware decoding: where the system player has none for
// the file's video codec, the file plays in software mode, whether the automatic choice was the system player's
// file mode or the loopback stream; a hardware decoder, or the hardware mode chosen by hand, keeps the system player.
TEST_F(Playback, TheAutomaticModeWantsAHardwareDecoder) {
    Media m;
    const std::string args = "-f lavfi -i testsrc2=s=320x240:r=25:d=20 -f lavfi -i "
                             "sine=f=440:r=48000:d=20 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest";
    const std::string mp4 = m.make("auto.mp4", args), mkv = m.make("auto.mkv", args);
    ASSERT_FALSE(mp4.empty());
    ASSERT_FALSE(mkv.empty());
    auto& services = ksPlayerServices();
    const auto savedPlayer = services.createSystemPlayer;
    const auto savedHardware = services.hasHardwareDecoder;
    services.createSystemPlayer = [](KSMainPlayer* p) -> KSSystemPlayerView* { return new EndsAtItsStart(p); };
    struct Case {
        const char* name;
        std::string file;
        int quicktime, hybrid, automatic;
        bool hardware, systemPlayer;
    } cases[] = {
        {"automatic, no hardware decoder", mp4, 1, 0, 1, false, false},
        {"automatic loopback stream, no hardware decoder", mkv, 0, 1, 1, false, false},
        {"automatic, a hardware decoder", mp4, 1, 0, 1, true, true},
        {"hardware mode by hand, no hardware decoder", mp4, 1, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList asked;
        services.hasHardwareDecoder = [&asked, hw = c.hardware](const char* codec) {
            asked << QString::fromUtf8(codec);
            return hw;
        };
        TestParent parent;
        KSMainPlayer* player = KSMainPlayer::initPlayer(&parent);
        player->setURL(c.file.c_str(), nullptr, 0);
        player->setModeQuickTime(c.quicktime, c.hybrid, c.automatic);
        EXPECT_TRUE(testsupport::runUntil([&] { return parent.loads > 0; }, 20000));
        EXPECT_TRUE(parent.lastLoad);
        EXPECT_EQ(player->hwView() != nullptr, c.systemPlayer);
        EXPECT_EQ(player->swView() != nullptr, !c.systemPlayer);
        EXPECT_EQ(player->is_quicktime() || player->is_hybrid(), c.systemPlayer);
        if (c.automatic) {
            EXPECT_EQ(asked, QStringList{"h264"});
        }
        player->closePlayer();
        delete player;
    }
    services.createSystemPlayer = savedPlayer;
    services.hasHardwareDecoder = savedHardware;
}

// Closing while opening, while seeking and while playing in the background stops everything and saves the position.
TEST_F(Playback, ClosesAtAnyMoment) {
    Media m;
    const std::string file =
        m.make("close.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=20 -f lavfi -i sine=r=48000:d=20 -c:v libx264 "
                            "-c:a aac -shortest");
    {
        Session s(file);
        s.close(); // during the open
    }
    EXPECT_EQ(ar_current(), nullptr);
    {
        Session s(file);
        ASSERT_TRUE(s.waitOpen());
        s.player->resume();
        s.spin(300);
        s.player->seek(9.0f);
        // Closed while the seek thread runs (or, should it have been quicker than a look, right after it).
        testsupport::runUntil([&] { return s.player->seekThreadRunning() || !s.player->is_preview_mode(); }, 20000);
        s.close();
    }
    {
        GetSettingValue()->useMultitasking = 1;
        Session s(file);
        ASSERT_TRUE(s.waitOpen());
        s.player->resume();
        ASSERT_TRUE(testsupport::runUntil([&] { return s.player->currentPlaybackTime() > 0.5f; }, 30000));
        GetGlobalValue()->inBackground = 1;
        s.player->backgroundEntered();
        EXPECT_EQ(s.player->decoder()->background.load(), 1);
        EXPECT_FALSE(s.player->hasDisplayLink());
        // The sound plays on in the background, and the position with it.
        const float inBackground = s.player->currentPlaybackTime();
        EXPECT_TRUE(testsupport::runUntil(
            [&] { return s.player->currentPlaybackTime() > std::max(inBackground + 0.3f, 1.2f); }, 30000));
        s.close();
        GetGlobalValue()->inBackground = 0;
        GetSettingValue()->useMultitasking = 0;
    }
    EXPECT_EQ(ks_decoder_open_count(), 0);
    FileInfo* info = CreateFileInfoWithLock(file.c_str(), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_GT(info->playPosition, 1.2f);
    ReleaseFileInfoWithUnlock();
}

// The video thread decodes from the moment the file is opened, before the window has made it ready, and passes over
// the pictures no other depends on when it sees itself behind the master clock. The clock still holds where the last
// file was (here 300 s in): every picture of the start is decoded all the same, however long the window takes.
TEST_F(Playback, TheStartIsDecodedWholeWhereverTheLastFileLeftTheClock) {
    Media m;
    // B-pictures that are no reference (x264's default pyramid): the ones a late video thread passes over.
    const std::string file =
        m.make("start.mkv", "-f lavfi -i testsrc2=s=320x240:r=25:d=8 -f lavfi -i sine=r=48000:d=8 -c:v libx264 "
                            "-bf 3 -c:a aac -shortest");
    ASSERT_FALSE(file.empty());
    set_base_time_elasped(300.0);
    Session s(file);
    // The window is busy meanwhile: no event runs until the video thread has gone well past its start-up pictures.
    auto queued = [&] {
        ks_decoder_ctx* ctx = s.player->decoder();
        ks_queue* pq = ctx ? ctx->pictureQueue.load() : nullptr;
        return pq ? ks_get_queue_count(pq) : 0;
    };
    QElapsedTimer waited;
    waited.start();
    while (queued() < 40 && waited.elapsed() < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(queued(), 40);
    ks_queue* pq = s.player->decoder()->pictureQueue.load();
    std::vector<float> times;
    for (int i = 0; i < 40; ++i)
        times.push_back(static_cast<const ks_picture*>(ks_peek_queue_ptr(pq, i))->time);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(times[i] - times[i - 1], 0.04f, 0.005f) << "after the picture at " << times[i - 1];
    ASSERT_TRUE(s.waitOpen());
    EXPECT_TRUE(s.parent.lastLoad);
}

// Releasing the renderer ahead of the close leaves nothing for the close to release twice; the completion line is
// printed as it is.
TEST_F(Playback, WillReleaseFreesTheRendererOnce) {
    Media m;
    const std::string file =
        m.make("release.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=3 -f lavfi -i sine=r=48000:d=3 -c:v libx264 "
                              "-c:a aac -shortest");
    Session s(file);
    ASSERT_TRUE(s.waitOpen());
    ASSERT_NE(s.player->audioRenderer(), nullptr);
    s.player->willRelease();
    EXPECT_EQ(s.player->audioRenderer(), nullptr);
    EXPECT_EQ(ar_current(), nullptr);
    s.player->willRelease(); // nothing left to release
    testing::internal::CaptureStdout();
    s.player->wait_completion();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "wait completion\n");
    s.close();
    EXPECT_EQ(ks_decoder_open_count(), 0);
}

// The system-player view's capture is the file's picture at the player's current time: red for the first two
// seconds of this clip, blue after.
TEST_F(Playback, SystemPlayerViewCapturesThePictureAtTheCurrentTime) {
    Media m;
    const std::string file =
        m.make("capture.mp4", "-f lavfi -i color=c=red:s=96x64:r=10:d=2 -f lavfi -i color=c=blue:s=96x64:r=10:d=12 "
                              "-filter_complex '[0][1]concat=n=2:v=1:a=0' -c:v libx264 -g 1 -pix_fmt yuv420p");
    ASSERT_FALSE(file.empty());
    QWidget window;
    window.resize(320, 240);
    window.show();
    auto colourAt = [](const QImage& img) { return img.pixelColor(img.width() / 2, img.height() / 2); };
    KSView1 view(nullptr, &window);
    EXPECT_TRUE(view.captureImage().isNull()) << "no file yet";
    view.setURL(QString::fromStdString(file), 0, QVariant());
    ASSERT_TRUE(testsupport::runUntil([&] { return view.isInitialized() != 0; }, 30000));
    const QImage first = view.captureImage();
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.size(), QSize(96, 64));
    EXPECT_GT(colourAt(first).red(), 200);
    EXPECT_LT(colourAt(first).blue(), 60);
    view.setCurrentPlaybackTime(3.0f);
    ASSERT_TRUE(testsupport::runUntil([&] { return view.currentPlaybackTime() > 2.5f; }, 30000));
    const QImage later = view.captureImage();
    ASSERT_FALSE(later.isNull());
    EXPECT_GT(colourAt(later).blue(), 200);
    EXPECT_LT(colourAt(later).red(), 60);
}

// External and embedded subtitles reach caption view 0 while the file plays.
TEST_F(Playback, CaptionsFollowThePlayback) {
    installEngineServices(); // the player's subtitle parser
    Media m;
    const std::string srt = m.dir.filePath("cues.srt").toStdString();
    {
        std::ofstream f(srt);
        f << "1\n00:00:00,500 --> 00:00:05,000\nHello caption\n\n";
    }
    const std::string plain =
        m.make("plain.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=15 -f lavfi -i sine=r=48000:d=15 -c:v libx264 "
                            "-c:a aac -shortest");
    const std::string embedded = m.make("embedded.mkv", "-i " + testsupport::shellQuote(plain) + " -i " +
                                                            testsupport::shellQuote(srt) + " -c copy -c:s srt");
    ASSERT_FALSE(embedded.empty());
    struct Case {
        std::string file;
        const char* subtitle;
    } cases[] = {{plain, srt.c_str()}, {embedded, nullptr}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.file);
        Session s(k.file, false, k.subtitle, 0);
        ASSERT_TRUE(s.waitOpen());
        ASSERT_NE(s.player->captionView(0), nullptr);
        EXPECT_EQ(s.player->captionView(1), nullptr);
        s.player->resume();
        // The player's caption view: its text label inside the caption area.
        QWidget* area = s.player->captionView(0)->view();
        auto* label = qobject_cast<QLabel*>(area) ? qobject_cast<QLabel*>(area) : area->findChild<QLabel*>("center");
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(testsupport::runUntil([&] { return label->text().contains("Hello caption"); }, 6000));
    }
}
