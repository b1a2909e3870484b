// The system player's position against the pictures it shows, across speed changes made where it plays and a seek
// after them. The clip's pictures are stored behind its stream's start (B-frames, with the delay an edit list takes
// back out), as in most files a phone or an encoder writes: the reported position ran 0.2 s ahead of the pictures after
// the first change, and the sound, steered to that position, ran ahead of the picture by as much.
#include "platform/av/SystemPlayer.h"
#include "support/EngineFixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVideoFrame>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The median, over `count` new pictures, of how far each picture's own time lies ahead of the position the player
// reports as it arrives.
double pictureLead(platform::SystemPlayer& player, int count) {
    std::vector<double> leads;
    for (int i = 0; i < count; ++i) {
        QVideoFrame frame;
        if (!QTest::qWaitFor([&] { return player.takeFrame(&frame); }, 20000)) break;
        leads.push_back(frame.startTime() / 1e6 - player.currentTime());
    }
    if (leads.empty()) return NAN;
    std::nth_element(leads.begin(), leads.begin() + leads.size() / 2, leads.end());
    return leads[leads.size() / 2];
}

} // namespace

TEST(SystemPlayerRate, ThePositionKeepsToThePicturesAcrossSpeedChangesAndASeek) {
    QTemporaryDir dir;
    // 10 pictures a second with two B-frames: the pictures' times lie 0.2 s behind the stream's start.
    const std::string clip =
        testsupport::makeMedia(dir.path().toStdString(), "clip.mp4",
                               "-f lavfi -i testsrc=size=160x120:rate=10:duration=20 -f lavfi -i "
                               "sine=frequency=440:duration=20 -c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(clip.empty());
    platform::SystemPlayer player(QUrl::fromLocalFile(QString::fromStdString(clip)));
    player.setRate(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.status() != platform::SystemPlayer::StatusUnknown; }, 30000));
    ASSERT_EQ(player.status(), platform::SystemPlayer::StatusReadyToPlay) << player.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.currentTime() > 1.0; }, 30000)) << "the time does not move";
    const double before = pictureLead(player, 8);
    ASSERT_FALSE(std::isnan(before)) << "no pictures";

    struct Step {
        double rate; // a speed change, or
        double seek; // a seek (rate 0)
    } steps[] = {{0.75, 0}, {2.0, 0}, {0, 3.0}};
    for (const Step& step : steps) {
        if (step.rate > 0) {
            player.setRate(step.rate);
        } else {
            player.seek(step.seek);
            ASSERT_TRUE(QTest::qWaitFor([&] { return player.seekSettled(); }, 20000)) << "the seek did not settle";
        }
        // The pictures of the change itself (a step back or forward) are passed over.
        pictureLead(player, 3);
        const double lead = pictureLead(player, 8);
        EXPECT_NEAR(lead, before, 0.1) << "after the " << (step.rate > 0 ? "change to " : "seek to ")
                                       << (step.rate > 0 ? step.rate : step.seek);
    }
}

// Qt's video output waits a moment for the main thread to take each picture and lets it go when that thread is busy
// longer: paused after a seek, the pipeline makes no other, and the picture of the seek never showed.
TEST(SystemPlayerPictures, ASeeksPictureMadeWhileTheMainThreadIsBusyShowsOnceItIsFree) {
    QTemporaryDir dir;
    const std::string clip = testsupport::makeMedia(
        dir.path().toStdString(), "clip.mp4",
        "-f lavfi -i testsrc=size=160x120:rate=10:duration=10 -c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    platform::SystemPlayer player(QUrl::fromLocalFile(QString::fromStdString(clip)));
    player.seek(1.0); // paused at a start position, as a file opens
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.status() != platform::SystemPlayer::StatusUnknown; }, 30000));
    ASSERT_EQ(player.status(), platform::SystemPlayer::StatusReadyToPlay) << player.errorString().toStdString();
    QVideoFrame frame;
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.takeFrame(&frame) && player.seekSettled(); }, 30000))
        << "no picture at the start position";
    // Seeks, each with the main thread held well past the output's wait while the pipeline makes its picture, or not.
    std::vector<QVideoFrame> shown;
    for (auto [to, busy] : {std::pair{4.0, true}, {7.0, true}, {4.0, false}}) {
        player.seek(to);
        if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(900));
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.takeFrame(&frame); }, 20000))
            << "the picture at " << to << " s never came";
        EXPECT_NEAR(frame.startTime() / 1e6, to, 0.3);
        EXPECT_TRUE(QTest::qWaitFor([&] { return player.seekSettled(); }, 20000));
        shown.push_back(frame);
    }
    // The picture kept for a busy main thread is the one the output makes of the same moment.
    QVideoFrame kept = shown[0], made = shown[2];
    ASSERT_EQ(kept.startTime(), made.startTime());
    ASSERT_TRUE(kept.map(QVideoFrame::ReadOnly) && made.map(QVideoFrame::ReadOnly));
    ASSERT_EQ(kept.pixelFormat(), made.pixelFormat());
    ASSERT_EQ(kept.planeCount(), made.planeCount());
    const int heights[] = {kept.height(), (kept.height() + 1) / 2, (kept.height() + 1) / 2};
    for (int p = 0; p < kept.planeCount(); ++p) {
        const int bytes = std::min(kept.bytesPerLine(p), made.bytesPerLine(p));
        for (int y = 0; y < heights[std::min(p, 2)]; ++y)
            ASSERT_EQ(std::memcmp(kept.bits(p) + y * kept.bytesPerLine(p), made.bits(p) + y * made.bytesPerLine(p),
                                  static_cast<size_t>(bytes)),
                      0)
                << "plane " << p << ", row " << y;
    }
    kept.unmap();
    made.unmap();
}
