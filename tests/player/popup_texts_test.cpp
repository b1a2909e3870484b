// The texts the player's popups show, made without a window: subtitle choices, media information rows, the colour
// and speed values; and the music list's art worker and rows.
#include "engine/ks_decoder.h"

#include "platform/foundation/Paths.h"
#include "player/InfoViewController.h"
#include "player/MusicTableView.h"
#include "player/PlayerHost.h"
#include "player/PopupViewController.h"
#include "player/SubtitleViewController.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "support/EngineFixtures.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// The first menu numbers its choices through the external names and then the embedded ones, while
// the second menu knows external names only. In full, with two external and three embedded, index
// 2 is therefore embedded[0], "2 : (I) eng", in the first and empty text in the second. A list
// with a single choice drops the number, and an embedded track without a name takes defaultText.
TEST(SubtitleChoiceTexts, ExternalThenEmbedded) {
    SubtitleChoices srt;
    srt.hasDecoder = srt.hasParser = true;
    srt.external = {"DEFAULT"};
    srt.defaultText = "Default";
    SubtitleChoices full = srt;
    full.external = {"ENCC", "KRCC"};
    full.embedded = {"eng", "", "kor"};
    // Copied from full so that hasDecoder is the one difference: the first menu then answers OFF
    // even for a valid index, while the second still names its external file.
    SubtitleChoices closed = full;
    closed.hasDecoder = false;
    SubtitleChoices embeddedOnly;
    embeddedOnly.hasDecoder = true;
    embeddedOnly.embedded = {"jpn"};
    embeddedOnly.defaultText = "Default";

    // The two texts differ on purpose: the first menu writes external choices as "0:(E)" without
    // spaces, the second as "0 : (E)". Index -1 means off, and an index past the end gives empty
    // text.
    struct Case {
        const SubtitleChoices* c;
        int index;
        const char* first;
        const char* second;
    } cases[] = {
        {&srt, 0, "(E) DEFAULT", "(E) DEFAULT"},
        {&srt, -1, "OFF", "OFF"},
        {&full, 0, "0:(E) ENCC", "0 : (E) ENCC"},
        {&full, 1, "1:(E) KRCC", "1 : (E) KRCC"},
        {&full, 2, "2 : (I) eng", ""},
        {&full, 3, "3 : (I) Default", ""},
        {&full, 4, "4 : (I) kor", ""},
        {&full, 5, "", ""},
        {&closed, 1, "OFF", "1 : (E) KRCC"},
        {&embeddedOnly, 0, "(I) jpn", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.index);
        EXPECT_EQ(subtitle1ChoiceText(*k.c, k.index), QString::fromUtf8(k.first));
        EXPECT_EQ(subtitle2ChoiceText(*k.c, k.index), QString::fromUtf8(k.second));
    }
    // 2 external + 3 embedded = 5 for the first menu; the second counts the 2 external ones alone.
    EXPECT_EQ(full.sub1Count(), 5);
    EXPECT_EQ(full.sub2Count(), 2);
    EXPECT_EQ(subtitleDelayText(1.0f), "1.0");
    EXPECT_EQ(subtitleDelayText(-0.5f), "-0.5");
}

TEST(MediaInformationTexts, ChannelsCodecsAndLabels) {
    // One and two channels are written as a plain count with "CH", six and eight as "5.1 Ch" and
    // "7.1 Ch". The word for unsupported codecs is passed in by the caller and is added here to
    // dts and truehd only.
    struct Codec {
        const char* name;
        int channels;
        const char* text;
    } codecs[] = {
        {"aac", 2, "AAC 2 CH"},
        {"mp3", 1, "MP3 1 CH"},
        {"eac3", 6, "Dolby Digital Plus 5.1 Ch"},
        {"ac3", 6, "Dolby Digital 5.1 Ch"},
        {"dts", 6, "DTS 5.1 Ch (Unsupported)"},
        {"truehd", 8, "TRUEHD 7.1 Ch (Unsupported)"},
    };
    for (const Codec& c : codecs)
        EXPECT_EQ(mediainfo::audioCodecText(c.name, c.channels, "Unsupported"), QString::fromUtf8(c.text));
    // The number is left out when there is one stream, but the spaces around the name stay. With
    // three streams the index comes first, and an empty language falls back to the given default.
    EXPECT_EQ(mediainfo::audioStreamText(0, 1, "eng", "Default"), " eng ");
    EXPECT_EQ(mediainfo::audioStreamText(1, 3, "", "Default"), "1 : Default ");
    EXPECT_EQ(mediainfo::delayText(-0.3f), "-0.3");
    EXPECT_EQ(mediainfo::delayText(0), "0.0");
}

// The rows of real files: E-AC-3 5.1 and DTS streams beside an H.264 picture.
TEST(MediaInformationTexts, RowsOfAnOpenedFile) {
    QTemporaryDir dir;
    // Two seconds of generated picture and two six-channel tones. Only the first audio stream gets
    // a language, so the rows below can tell a named stream from an unnamed one.
    const std::string file = testsupport::makeMedia(
        dir.path().toStdString(), "multi.mkv",
        "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=r=48000:d=2 -f lavfi -i sine=r=48000:d=2 "
        "-map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a:0 eac3 -ac:a:0 6 -c:a:1 dca -strict -2 "
        "-ac:a:1 6 -metadata:s:a:0 language=fre");
    ASSERT_FALSE(file.empty());
    ks_decoder_ctx* ctx = ks_init_decoder(file.c_str(), nullptr, 1);
    ASSERT_NE(ctx, nullptr);
    const mediainfo::VideoRows video = mediainfo::videoRows(ctx, false);
    EXPECT_TRUE(video.hasVideo);
    EXPECT_EQ(video.resolution, "320 x 240 YUV420P");
    EXPECT_TRUE(video.details.contains("matroska")) << video.details.toStdString();
    EXPECT_TRUE(video.details.contains("25 fps")) << video.details.toStdString();
    const auto audio = mediainfo::audioRows(ctx);
    ASSERT_EQ(audio.size(), 2);
    EXPECT_EQ(audio[0].codec, "Dolby Digital Plus 5.1 Ch");
    EXPECT_EQ(audio[0].label, "0 : fre ");
    EXPECT_TRUE(audio[1].codec.endsWith("(Unsupported)")) << audio[1].codec.toStdString();
    // No language was set for this stream, so only its number is checked.
    EXPECT_TRUE(audio[1].label.startsWith("1 :"));
    EXPECT_TRUE(audio[0].details.contains("48000 Hz"));
    // Called ahead of the release, while ctx is still valid; ctx must not be used after the next
    // line.
    ks_should_release_decoder(ctx);
    ks_release_decoder(ctx);
}

TEST(PopupValueTexts, ColourAndSpeed) {
    // Position 0 to 1 is shown as -50 to +50, the middle being "+0". The uneven values pin the
    // arithmetic: 0.5 is subtracted before the cut towards zero, so 0.496 gives -0.4 and then
    // "+0", and 0.757 gives 25.7 and then "+25", not "+26". Cutting 0.29 * 100 first would yield
    // 28 and so "-22" instead of "-21".
    struct Value {
        double position;
        const char* text;
    } values[] = {{0.25, "-25"}, {0.5, "+0"}, {1.0, "+50"}, {0.0, "-50"}, {0.29, "-21"}, {0.496, "+0"}, {0.757, "+25"}};
    for (const Value& v : values)
        EXPECT_EQ(ColorViewController::valueText(v.position), QString::fromUtf8(v.text)) << v.position;
    EXPECT_EQ(SpeedViewController::speedText(2.0f), "2.00x");
    EXPECT_EQ(SpeedViewController::speedText(0.5f), "0.50x");
    EXPECT_EQ(SpeedViewController::speedText(1.3f), "1.30x");
}

// ---------------------------------------------------------------------------------------------------------------
// The music list

class FakeHost : public PlayerHost {
public:
    // The host registers itself as the main player view and takes itself out again when destroyed,
    // so no pointer to a dead host outlives the test. The table is never handed a host, so a tap
    // has to find it through this registration.
    FakeHost() : PlayerHost(QStringLiteral("KestrelMainView")) { setMainPlayerView(this); }
    ~FakeHost() override { setMainPlayerView(nullptr); }
    void playFile(int index) override { played << index; }
    QList<int> played;
};

QVariantList trackList(int n, const QString& stem = "Song") {
    QVariantList list;
    // The number is padded to three digits and equals the row: row 7 is "Song 007.mp3".
    for (int i = 0; i < n; ++i)
        list << QVariantMap{{"name", QStringLiteral("%1 %2.mp3").arg(stem).arg(i, 3, 10, QLatin1Char('0'))}};
    return list;
}

void writeArt(const QString& directory, const QString& name, QColor colour, int size = 64) {
    // The path comes from the table's own function, so the picture lies where the table looks for
    // it. The directory is given in the short form, such as "/Music", not as the full path that
    // folder() returns.
    const QString path = MusicTableView::thumbnailFile(directory, name);
    QDir().mkpath(QFileInfo(path).path());
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(path, "JPG"));
}

// docs is a member, so the temporary documents folder exists before SetUp reads the information,
// and it lasts until the test is over.
class MusicList : public ::testing::Test {
protected:
    void SetUp() override { ReadInformation(); }
    QString folder(const QString& name) {
        const QString path = QString::fromStdString(docs.path()) + "/" + name;
        QDir().mkpath(path);
        return path;
    }
    testsupport::TempDocuments docs;
};

TEST_F(MusicList, WindowCacheAndArtPaths) {
    MusicTableView table;
    table.resize(320, 480);
    table.setFolderList(trackList(12), folder("Music"));
    EXPECT_EQ(table.directory(), "/Music");
    EXPECT_EQ(MusicTableView::thumbnailFile("/Music", "Song.mp3"),
              QString::fromStdString(platform::internalDataPath()) + "/cache/Music/Song.mp3.jpg");
    // The window reaches 20 rows to either side of the given row and is cut to the list: row 5 of
    // 12 gives 0 to 12, and row 50 of 100 gives 30 to 70.
    table.refreshThumbnailList(5);
    EXPECT_EQ(table.updateMinRange(), 0);
    EXPECT_EQ(table.updateMaxRange(), 12);
    table.waitForArt();
    table.setFolderList(trackList(100), folder("Music"));
    table.refreshThumbnailList(50);
    EXPECT_EQ(table.updateMinRange(), 30);
    EXPECT_EQ(table.updateMaxRange(), 70);
    table.waitForArt();

    // At most 40 pictures; the ones farther from the newest go.
    for (int i = 0; i < 60; ++i)
        table.addThumbnail(QImage(4, 4, QImage::Format_RGB32), QString::number(i), i);
    // Each picture added is the newest, so the lowest index is the farthest from it: adding 40
    // drops 0, and adding 59 drops 19, which leaves 20 to 59. Adding index 0 afterwards makes 59
    // the farthest, so 58 becomes the last.
    EXPECT_EQ(table.cacheCount(), MusicTableView::kCacheSize);
    EXPECT_EQ(table.cachedIndices().front(), 20);
    table.addThumbnail(QImage(4, 4, QImage::Format_RGB32), "early", 0);
    EXPECT_EQ(table.cachedIndices().front(), 0);
    EXPECT_EQ(table.cachedIndices().back(), 58) << "the far end went";
}

// Art read for one list never shows for a same-named track of the next list.
TEST_F(MusicList, ArtOfANewListIsItsOwn) {
    const QString a = folder("A"), b = folder("B");
    const QVariantList list = trackList(30);
    for (const QVariant& e : list)
        writeArt("/A", e.toMap()["name"].toString(), Qt::red);
    MusicTableView table;
    table.resize(320, 480);
    // Atomic because the worker reads it inside the hook while the test's thread changes it.
    std::atomic<bool> slow{true};
    MusicTableView::artLoadHook() = [&] {
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    table.setFolderList(list, a);
    table.refreshThumbnailList(0); // the worker starts on folder A's art
    // With at least 20 ms for each read, 50 ms lets the worker get into folder A's 30 pictures but
    // not through them, so the list changes in the middle of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    table.setFolderList(list, b); // same names, no art in B
    slow = false;
    table.refreshThumbnailList(0);
    table.waitForArt();
    // The hook is shared by all tables and refers to a local variable, so it is cleared once the
    // worker has finished and before this test returns.
    MusicTableView::artLoadHook() = nullptr;
    // B has no art, so a single cached picture could only have come from A; the track names are
    // equal and would not reveal it.
    EXPECT_EQ(table.cacheCount(), 0);
    EXPECT_TRUE(table.cachedThumbnail(list[0].toMap()["name"].toString()).isNull());
}

TEST_F(MusicList, RowsShowRecordsAndATapPlaysTheRow) {
    FakeHost host;
    const QVariantList list = trackList(5);
    const QString first = list[0].toMap()["name"].toString();
    const QString second = list[1].toMap()["name"].toString();
    if (FileInfo* info = CreateFileInfoWithLock(first.toUtf8().constData(), 0)) {
        // The fraction is dropped: 215.7 seconds is 3 * 60 + 35, shown as "03:35".
        info->duration = 215.7f;
        std::strcpy(info->artist, "Someone");
        ReleaseFileInfoWithUnlock();
    }
    if (FileInfo* info = CreateFileInfoWithLock(second.toUtf8().constData(), 0)) {
        info->duration = 61;
        // An empty artist is what makes the row show "Unknown".
        info->artist[0] = 0;
        ReleaseFileInfoWithUnlock();
    }
    writeArt("/Music", first, Qt::blue);
    MusicTableView table;
    table.resize(320, 400);
    table.show();
    table.setFolderList(list, folder("Music"));
    table.setCurrentPlayingItem(second);
    EXPECT_EQ(table.currentPlayingItemIndex(), 1);
    table.waitForArt();
    // The end of the reading is not enough, as the picture still has to reach the cell while
    // events run. The cell is looked up anew at each try, and the colour is compared with a limit
    // because JPEG does not keep exact values.
    ASSERT_TRUE(testsupport::runUntil([&] {
        auto* c = qobject_cast<MusicTableCell*>(table.cellForRow({0, 0}));
        return c && c->albumImage().pixelColor(2, 2).blue() > 200;
    })) << "the worker's art reaches the visible row";
    auto* c0 = qobject_cast<MusicTableCell*>(table.cellForRow({0, 0}));
    auto* c1 = qobject_cast<MusicTableCell*>(table.cellForRow({0, 1}));
    ASSERT_TRUE(c0 && c1);
    EXPECT_EQ(c0->singerName(), "Someone");
    EXPECT_EQ(c0->durationText(), "03:35");
    EXPECT_FALSE(c0->isPlaying());
    EXPECT_EQ(c1->singerName(), "Unknown");
    EXPECT_EQ(c1->durationText(), "01:01");
    EXPECT_TRUE(c1->isPlaying());
    table.setCurrentPlayingItem("not in the list.mp3");
    // The list's size, one past the last row, stands for no match.
    EXPECT_EQ(table.currentPlayingItemIndex(), 5) << "no row is marked";
    table.tapRow({0, 3});
    EXPECT_EQ(host.played, QList<int>{3});
}

// A gate a worker thread waits at until the test opens it (or, were the test's thread stuck behind the worker, a
// watchdog does, so the test fails with a message instead of hanging).
class Gate {
public:
    // Once open, the gate stays open, so later reads pass without waiting.
    void wait() { m_opened.wait(); }
    void open() {
        // Both open() and the watchdog may get here, and setting a promise twice throws; the once
        // flag lets only the first through.
        std::call_once(m_once, [this] { m_promise.set_value(); });
        m_dog.disarm();
    }
    bool openedByWatchdog() const { return m_dog.fired(); }

private:
    std::once_flag m_once;
    std::promise<void> m_promise;
    // Initialised from m_promise, so it must stay declared after it.
    std::shared_future<void> m_opened = m_promise.get_future().share();
    // Declared last so that it starts after the promise and flag it uses and is destroyed before
    // them.
    testsupport::Watchdog m_dog{[this] { std::call_once(m_once, [this] { m_promise.set_value(); }); }};
};

// The art worker reads 200 tracks' JPEGs while the main thread keeps answering. The worker is held inside its first
// read until the main thread opens the gate, so a main-thread call that waited on the worker could never return:
// the main thread scrolls through the whole list and runs its timers first, and only then lets the worker go.
TEST_F(MusicList, ArtNeverBlocksTheMainThread) {
    const QVariantList list = trackList(200);
    for (const QVariant& e : list)
        writeArt("/Many", e.toMap()["name"].toString(), Qt::darkGreen, 160);
    Gate gate; // outlives the table, whose end waits for the worker
    MusicTableView table;
    table.resize(320, 480);
    table.show();
    std::atomic<int> reads{0};
    MusicTableView::artLoadHook() = [&] {
        // Counted before the wait, so a count of 1 later proves that the worker is still held in
        // its first read.
        ++reads;
        gate.wait();
    };
    table.setFolderList(list, folder("Many"));
    const bool started = testsupport::runUntil([&] { return reads.load() > 0; }, 60000);
    bool ticked = false, heldMeanwhile = false;
    if (started) {
        // Scroll through the list as a user would, row by row in steps.
        for (int row = 0; row < 200; row += 10) {
            table.scrollToRow({0, row});
            QCoreApplication::processEvents();
        }
        // A timer of zero fires only when events are handled, so ticked shows that the main
        // thread's loop really ran.
        QTimer::singleShot(0, [&] { ticked = true; });
        testsupport::runUntil([&] { return ticked; }, 60000);
        heldMeanwhile = table.isUpdating() && reads.load() == 1;
    }
    // Opened whether or not the worker started, and the hook is cleared before the first ASSERT,
    // which would leave the test early with the worker held and the hook pointing at dead locals.
    gate.open();
    testsupport::runUntil([&] { return !table.isUpdating(); }, 60000);
    table.waitForArt();
    MusicTableView::artLoadHook() = nullptr;
    ASSERT_TRUE(started) << "the worker never read any art";
    EXPECT_FALSE(gate.openedByWatchdog()) << "the main thread waited on the worker";
    EXPECT_TRUE(ticked) << "the main thread ran its timers while the art was read";
    EXPECT_TRUE(heldMeanwhile) << "the worker was still in its first read all along";
    EXPECT_LE(table.cacheCount(), MusicTableView::kCacheSize);
    // The worker followed the scroll: the cache holds the rows around the last ones shown.
    const QVector<int> held = table.cachedIndices();
    ASSERT_FALSE(held.isEmpty());
    // The last scroll went to row 190; a worker still serving the window from the start would hold
    // low indices only.
    EXPECT_GE(held.back(), 180);
}

} // namespace
