// The playback object's caption views on a real window under Xvfb: mark-up drawn with its colour runs and outline
// (pixel probes on a grab), two subtitles at once at the bottom and the top, a DVD bitmap track where its picture
// belongs, the style settings reaching the playing captions, and the encoding chosen in the picker reaching a
// reopened player.
#include "engine/ks_decoder.h"

#include "engine/KSMainPlayer.h"
#include "engine/ar_renderer.h"
#include "platform/foundation/Iconv.h"
#include "player/CaptionView.h"
#include "player/EngineServices.h"
#include "player/SubtitleEncodingView.h"
#include "player/SubtitleParser.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "support/EngineFixtures.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace {

class Parent : public KSMainPlayerParent {
public:
    Parent(int w, int h) {
        window.setObjectName("window");
        window.setStyleSheet("#window { background: black; }");
        window.resize(w, h);
        window.show();
    }
    QWidget* view() override { return &window; }
    void afterLoading(bool ok) override { ++loads; }
    QWidget window;
    int loads = 0;
};

struct Session {
    Parent parent;
    KSMainPlayer* player = nullptr;
    Session(const std::string& file, const char* subtitle, int sub1, int sub2, int w = 640, int h = 360)
        : parent(w, h) {
        player = KSMainPlayer::initPlayer(&parent);
        player->setURL(file.c_str(), subtitle, 0);
        player->setSub1Index(sub1);
        player->setSub2Index(sub2);
        player->setModeQuickTime(0, 0, 0);
    }
    ~Session() {
        player->closePlayer();
        delete player;
    }
    bool open() {
        if (!testsupport::runUntil([&] { return parent.loads > 0; }, 20000)) return false;
        player->resume();
        return true;
    }
    QString text(int i) {
        KSCaptionView* c = player->captionView(i);
        QLabel* l = c && c->view() ? c->view()->findChild<QLabel*>("center") : nullptr;
        return l ? l->text() : QString();
    }
    QRect frame(int i) {
        KSCaptionView* c = player->captionView(i);
        return c && c->view() ? QRect(c->view()->mapTo(&parent.window, QPoint(0, 0)), c->view()->size()) : QRect();
    }
    QImage grab(const QString& name) {
        QCoreApplication::processEvents();
        QImage image = parent.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
        if (!build.isEmpty()) {
            QDir().mkpath(build + "/screenshots");
            image.save(build + "/screenshots/" + name + ".png");
        }
        return image;
    }
};

int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& pred) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (pred(image.pixelColor(x, y))) ++n;
    return n;
}

// Rows of the area holding text pixels, as bands separated by empty rows.
int textBands(const QImage& image, const QRect& rows, const std::function<bool(QColor)>& pred) {
    const QRect area = rows.intersected(image.rect());
    int bands = 0;
    bool inBand = false;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        bool any = false;
        for (int x = area.left(); x <= area.right() && !any; ++x)
            any = pred(image.pixelColor(x, y));
        if (any && !inBand) ++bands;
        inBand = any;
    }
    return bands;
}

bool isRed(QColor c) {
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
}
bool isLime(QColor c) {
    return c.green() > 200 && c.red() < 60 && c.blue() < 60;
}
bool isWhite(QColor c) {
    return c.red() > 225 && c.green() > 225 && c.blue() > 225;
}
bool isBlack(QColor c) {
    return c.red() < 30 && c.green() < 30 && c.blue() < 30;
}

class Captions : public ::testing::Test {
protected:
    void SetUp() override {
        installEngineServices();
        ReadInformation();
        GetGlobalValue()->systemVersion = 12.0f;
        SettingValue* s = GetSettingValue();
        s->captionSize = 21;
        s->captionOutline = 0;
        s->captionColor = 0;
        s->captionPosition = 10;
        s->closedCaptionSize = 21;
        s->closedCaptionPosition = 10;
        set_speed_time(1.0f);
    }
    std::string make(const std::string& name, const std::string& args) {
        return testsupport::makeMedia(dir.path().toStdString(), name, args);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A blue 720 × 480 clip with a DVD picture track: cues at 0.3 s and 6 s.
    std::string makeDvd() {
        const std::string subs = dir.filePath("subs.mkv").toStdString();
        if (!testsupport::writeDvdSubtitleMkv(subs, {300, 6000})) return {};
        const std::string video =
            make("blue.mp4", "-f lavfi -i color=c=0x2040A0:s=720x480:r=25:d=10 -f lavfi -i "
                             "sine=r=48000:d=10 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
        return make("dvd.mkv", "-i " + testsupport::shellQuote(video) + " -i " + testsupport::shellQuote(subs) +
                                   " -map 0 -map 1 -c copy");
    }
    testsupport::TempDocuments docs;
    QTemporaryDir dir;
};

TEST_F(Captions, MarkupIsDrawnWithColourRunsAndOutline) {
    const std::string video = make("grey.mp4", "-f lavfi -i color=c=0x707070:s=640x360:r=25:d=12 -f lavfi -i "
                                               "sine=r=48000:d=12 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    const std::string srt = write(
        "markup.srt", "1\n00:00:00,200 --> 00:00:11,000\n<font color=\"#FF0000\">RED RUN</font> <b>Bold <i>both</i>"
                      "</b><br><font color=lime>&#44608; &#128512;</font> plain &amp;\n\n");
    Session s(video, srt.c_str(), 0, -1);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(testsupport::runUntil([&] { return s.text(0).contains("RED RUN"); }, 6000));
    const QString text = s.text(0);
    EXPECT_TRUE(text.contains(QChar(0xAE40)));
    EXPECT_TRUE(text.contains(QString::fromUcs4(U"\U0001F600"))) << "a character beyond U+FFFF";
    EXPECT_TRUE(text.contains("RED RUN Bold both\n"));
    EXPECT_TRUE(text.endsWith("plain &amp;")) << "an unknown entity stays as written";
    const QRect area = s.frame(0);
    const QImage outlined = s.grab("captions-markup-outlined");
    EXPECT_GT(countPixels(outlined, area, isRed), 80) << "the red run";
    EXPECT_GT(countPixels(outlined, area, isLime), 40) << "the lime run";
    EXPECT_GT(countPixels(outlined, area, isWhite), 80) << "white text outside the runs";
    EXPECT_GT(countPixels(outlined, area, isBlack), 150) << "the black outline";
    EXPECT_EQ(textBands(outlined, area, [](QColor c) { return isRed(c) || isWhite(c) || isLime(c); }), 2)
        << "<br> gives two lines";
    // Without the outline, no black is drawn; with black text, the outline turns white.
    GetSettingValue()->captionOutline = 1;
    s.player->captionPositionChanged();
    s.player->clearSubtitle();
    ASSERT_TRUE(testsupport::runUntil([&] { return s.text(0).contains("RED RUN"); }, 3000) ||
                (s.player->seek(0.5f), testsupport::runUntil([&] { return s.text(0).contains("RED RUN"); }, 6000)));
    const QImage plain = s.grab("captions-markup-plain");
    EXPECT_LT(countPixels(plain, s.frame(0), isBlack), 10);
    EXPECT_GT(countPixels(plain, s.frame(0), isRed), 80);
}

TEST_F(Captions, TwoSubtitlesAtTheBottomAndTheTop) {
    const std::string video = make("dark.mp4", "-f lavfi -i color=c=0x202020:s=640x360:r=25:d=12 -f lavfi -i "
                                               "sine=r=48000:d=12 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    const std::string smi = write(
        "two.smi", "<SAMI><HEAD><STYLE TYPE=\"text/css\"><!--\n.ENCC { Name: English; lang: en-US; }\n"
                   ".KRCC { Name: Korean; lang: ko-KR; }\n--></STYLE></HEAD><BODY>\n"
                   "<SYNC Start=200><P Class=ENCC>Bottom line\n<SYNC Start=200><P Class=KRCC>Top line\n"
                   "<SYNC Start=11000><P Class=ENCC>&nbsp;\n<SYNC Start=11000><P Class=KRCC>&nbsp;\n</BODY></SAMI>\n");
    Session s(video, smi.c_str(), 0, 1);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return s.text(0).trimmed() == "Bottom line" && s.text(1).trimmed() == "Top line"; }, 6000))
        << s.text(0).toStdString() << " / " << s.text(1).toStdString();
    const QImage image = s.grab("captions-two");
    const int h = image.height();
    const QRect top(0, 0, image.width(), h / 3), bottom(0, h * 2 / 3, image.width(), h / 3);
    EXPECT_GT(countPixels(image, top, isWhite), 60) << "the second subtitle near the top";
    EXPECT_GT(countPixels(image, bottom, isWhite), 60) << "the first subtitle near the bottom";
    EXPECT_LT(countPixels(image, QRect(0, h / 3, image.width(), h / 3), isWhite), 10);
}

// Bounding box of the pixels that match, or an empty rectangle.
QRect boxOf(const QImage& image, const std::function<bool(QColor)>& pred) {
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (pred(image.pixelColor(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}

// Cue pixels over the blue picture: every colour of either palette is a grey.
bool isCue(QColor c) {
    return std::abs(c.red() - c.green()) < 16 && std::abs(c.green() - c.blue()) < 16;
}

TEST_F(Captions, DvdBitmapTrackInItsPlace) {
    const std::string dvd = makeDvd();
    ASSERT_FALSE(dvd.empty());
    // Where ffmpeg's own overlay puts the cue in the 720 × 480 picture.
    const std::string ref = dir.filePath("ref.png").toStdString();
    ASSERT_EQ(testsupport::runCommand("ffmpeg -nostdin -v error -y -i " + testsupport::shellQuote(dvd) +
                                      " -filter_complex '[0:v][0:s]overlay' -ss 1 -frames:v 1 " +
                                      testsupport::shellQuote(ref)),
              0);
    const QRect inPicture = boxOf(QImage(QString::fromStdString(ref)).convertToFormat(QImage::Format_RGB32), isCue);
    ASSERT_FALSE(inPicture.isEmpty());

    Session s(dvd, nullptr, 0, -1, 720, 480); // the picture fills the window: no black bars
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(testsupport::runUntil(
        [&] {
            KSCaptionView* c = s.player->captionView(0);
            auto* b = c && c->view() ? c->view()->findChild<UICaptionView*>() : nullptr;
            return b && b->mode() == 1 && !b->lastDrawnRect().isEmpty();
        },
        6000));
    // The cue's picture is 85 % of the view's width at caption size 21, centred, raised by the caption position.
    const double W = 720 * 0.85, scale = 720 / W, H = W * 480 / 720;
    const QRectF expected(inPicture.x() / scale + (720 - W) / 2, (480 - H) / 2 - 10 + inPicture.y() / scale,
                          inPicture.width() / scale, inPicture.height() / scale);
    // Drawn is not yet on screen: wait for the window to show the cue where it belongs.
    QRect onScreen;
    testsupport::runUntil(
        [&] {
            onScreen = boxOf(s.grab("captions-dvd"), isCue);
            return !onScreen.isEmpty() && std::abs(onScreen.x() - expected.x()) <= 3 &&
                   std::abs(onScreen.y() - expected.y()) <= 3 &&
                   std::abs(onScreen.width() - expected.width()) <= 3 &&
                   std::abs(onScreen.height() - expected.height()) <= 3;
        },
        20000);
    ASSERT_FALSE(onScreen.isEmpty()) << "the cue is drawn";
    EXPECT_NEAR(onScreen.x(), expected.x(), 3);
    EXPECT_NEAR(onScreen.y(), expected.y(), 3);
    EXPECT_NEAR(onScreen.width(), expected.width(), 3);
    EXPECT_NEAR(onScreen.height(), expected.height(), 3);
}

// A reshaped window (this desktop's turn of the device) clears a shown picture cue: it was placed for the old shape.
// It stays away until the next cue is due.
TEST_F(Captions, AResizeClearsAShownPictureCue) {
    const std::string dvd = makeDvd();
    ASSERT_FALSE(dvd.empty());
    Session s(dvd, nullptr, 0, -1, 720, 480);
    ASSERT_TRUE(s.open());
    // Paused as soon as the cue shows, so neither its own end nor the next cue can change the picture meanwhile.
    ASSERT_TRUE(testsupport::runUntil(
        [&] {
            // Black (before the first picture is drawn) is grey too: the blue picture must be there first.
            const QImage shot = s.grab("captions-dvd-before-resize");
            if (isCue(shot.pixelColor(4, 4)) || boxOf(shot, isCue).isEmpty()) return false;
            s.player->pause();
            return true;
        },
        6000));
    ASSERT_LT(s.player->currentPlaybackTime(), 1.4f);
    testsupport::runUntil([] { return false; }, 300);
    ASSERT_FALSE(boxOf(s.grab("captions-dvd-paused"), isCue).isEmpty()) << "a paused picture keeps its cue";
    s.parent.window.resize(900, 600); // the same shape larger: the picture still fills it
    // Paused: nothing but the resize can change the picture.
    EXPECT_TRUE(
        testsupport::runUntil([&] { return boxOf(s.grab("captions-dvd-after-resize"), isCue).isEmpty(); }, 20000));
}

namespace {

// The white pixels of an area, as a mask.
std::vector<bool> whiteMask(const QImage& image, const QRect& area) {
    std::vector<bool> mask;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            mask.push_back(isWhite(image.pixelColor(x, y)));
    return mask;
}

// Share of b's white pixels with no white pixel of a within one pixel.
double unmatched(const std::vector<bool>& a, const std::vector<bool>& b, int w, int h) {
    int white = 0, lonely = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!b[y * w + x]) continue;
            ++white;
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; ++dy)
                for (int dx = -1; dx <= 1 && !near; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    near = xx >= 0 && yy >= 0 && xx < w && yy < h && a[yy * w + xx];
                }
            if (!near) ++lonely;
        }
    return white ? static_cast<double>(lonely) / white : 1.0;
}

} // namespace

// The flip setting mirrors the captions with the picture, each caption about its own area's middle: left-right (1),
// upside down (2) or both (3).
TEST_F(Captions, FlipMirrorsTheCaptions) {
    const std::string video = make("black.mp4", "-f lavfi -i color=c=black:s=640x360:r=25:d=12 -f lavfi -i "
                                                "sine=r=48000:d=12 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    const std::string srt = write("flip.srt", "1\n00:00:00,200 --> 00:00:11,000\nLeft Fq\n\n");
    // A window taller than the tablet's 375-point caption area, so that all of it is on screen.
    Session s(video, srt.c_str(), 0, -1, 640, 720);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(testsupport::runUntil([&] { return s.text(0).contains("Left"); }, 6000));
    // The text is set before it is painted: wait for its white pixels on screen.
    QRect area;
    QImage upright;
    testsupport::runUntil(
        [&] {
            area = s.frame(0);
            if (area.isEmpty()) return false;
            upright = s.grab("captions-flip-0").copy(area);
            return countPixels(upright, upright.rect(), isWhite) > 60;
        },
        20000);
    ASSERT_FALSE(area.isEmpty());
    ASSERT_GT(countPixels(upright, upright.rect(), isWhite), 60);
    const int w = area.width(), h = area.height();
    for (int flip : {1, 2, 3}) {
        SCOPED_TRACE(flip);
        GetSettingValue()->flip = flip;
        s.player->flipOptionChanged();
        const auto mirrored = whiteMask(upright.mirrored((flip & 1) != 0, flip >= 2), upright.rect());
        std::vector<bool> seen;
        // Wait for the repaint to show the mirror image (it never will if the captions are not flipped).
        testsupport::runUntil(
            [&] {
                seen = whiteMask(s.grab(QStringLiteral("captions-flip-%1").arg(flip)).copy(area), upright.rect());
                return unmatched(mirrored, seen, w, h) < 0.1 && unmatched(seen, mirrored, w, h) < 0.1;
            },
            20000);
        EXPECT_EQ(s.frame(0), area);
        EXPECT_LT(unmatched(mirrored, seen, w, h), 0.1) << "drawn as the mirror image";
        EXPECT_LT(unmatched(seen, mirrored, w, h), 0.1);
        EXPECT_GT(unmatched(whiteMask(upright, upright.rect()), seen, w, h), 0.3) << "and not as before";
    }
    GetSettingValue()->flip = 0;
}

// The picker's choice is kept in the subtitle's record; the next player reads the file with it.
TEST_F(Captions, EncodingChosenInThePickerReachesAReopenedPlayer) {
    const std::string video = make("v.mp4", "-f lavfi -i color=c=0x202020:s=320x240:r=25:d=12 -f lavfi -i "
                                            "sine=r=48000:d=12 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    const QString russian = QString::fromUtf8("Привет, мир");
    std::string cp1251;
    ASSERT_TRUE(platform::convertText("WINDOWS-1251", "UTF-8", russian.toStdString(), cp1251));
    const std::string srt = write("ru.srt", "1\r\n00:00:00,200 --> 00:00:11,000\r\n" + cp1251 + "\r\n\r\n");
    GetSettingValue()->subtitleEncoding = 5 << 16; // Western, Auto: reads CP1251 as CP1252
    {
        Session s(video, srt.c_str(), 0, -1);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(testsupport::runUntil([&] { return !s.text(0).isEmpty(); }, 6000));
        EXPECT_NE(s.text(0), russian) << "the wrong group gives broken text";
    }
    {
        SubtitleEncodingView picker;
        picker.setFilename(QString::fromStdString(srt), false);
        picker.view()->resize(600, 500);
        picker.setupView();
        picker.selectGroup(7); // Cyrillic
        picker.selectEntry(3); // WINDOWS-1251
        picker.backBtnClicked(nullptr);
    }
    Session s(video, srt.c_str(), 0, -1);
    ASSERT_TRUE(s.open());
    EXPECT_TRUE(testsupport::runUntil([&] { return s.text(0) == russian; }, 6000)) << s.text(0).toStdString();
}

} // namespace
