// The playback core wired to the rest of the application: thumbnails through the per-file record store, embedded ASS
// cues through the player's parser, and the start-up values.
#include "engine/ks_decoder.h"
#include "engine/media_info.h"
#include "engine/subtitle_stream.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Paths.h"
#include "player/EngineServices.h"
#include "shell/FileInfo.h"
#include "shell/TabScreens.h"
#include "shell/UIDeviceHardware.h"
#include "support/EngineFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

constexpr size_t kRecord = 1368;

std::vector<uint8_t> readFileInfoDat() {
    std::ifstream in(platform::internalDataPath() + "/fileInfo.dat", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void putI32(std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
void putF32(std::vector<uint8_t>& b, size_t at, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    putI32(b, at, static_cast<int32_t>(u));
}
void putText(std::vector<uint8_t>& b, size_t at, const char* s) {
    std::fill(b.begin() + at, b.begin() + at + 64, 0);
    std::memcpy(b.data() + at, s, std::strlen(s));
}
int32_t getI32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return static_cast<int32_t>(v);
}
float getF32(const std::vector<uint8_t>& b, size_t at) {
    const int32_t i = getI32(b, at);
    float f;
    std::memcpy(&f, &i, 4);
    return f;
}

// A record with every field the thumbnail path does not own set to something other than its default.
void fillOtherFields(FileInfo* r) {
    r->filesize = 77;
    r->playPosition = 33.5f;
    r->playDone = 1.0f;
    r->decodingMethod = 2;
    r->audioIndex = 2;
    r->sub1index = 1;
    r->sub2index = 3;
    r->sub1delay = -0.25f;
    r->sub2delay = 0.75f;
    r->useColorEffect = 1;
    for (int i = 0; i < 8; ++i)
        r->colorEffect[i] = 0.125f * (i + 1);
    r->encoding = 7;
    r->audioBoost = 1.5f;
    r->audioDelay = 0.2f;
    std::strcpy(r->title, "old title");
    r->width = 11;
}

class EngineServices : public ::testing::Test {
protected:
    void SetUp() override {
        platform::makeDirectories(platform::internalDataPath());
        CreateFileInfoWithLock("x", 0);
        ClearFileInfo();
        ReleaseFileInfoWithUnlock();
        installEngineServices();
    }
    void TearDown() override {
        CreateFileInfoWithLock("x", 0);
        ClearFileInfo();
        ReleaseFileInfoWithUnlock();
        shell::ScreenFactories::shared().reset();
        ks_set_ass_parser(nullptr);
    }
    std::string dir() const { return m_docs.path(); }
    TempDocuments m_docs;
};

} // namespace

// A thumbnail taken through the real store writes its fields into "fileInfo.dat" at their offsets and leaves the
// rest of the record, and the other records, as they were.
TEST_F(EngineServices, ThumbnailWritesItsFieldsOfTheRecordFile) {
    const std::string movie =
        makeMedia(dir(), "movie.mp4",
                  "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -preset veryfast -g 25 "
                  "-metadata title='Night Train' -metadata album=Rails -metadata artist=Crew");
    ASSERT_FALSE(movie.empty());

    FileInfo* other = CreateFileInfoWithLock("/elsewhere/other.mkv", 0);
    fillOtherFields(other);
    ReleaseFileInfoWithUnlock();
    FileInfo* rec = CreateFileInfoWithLock(movie.c_str(), 0);
    fillOtherFields(rec);
    ASSERT_TRUE(WriteFileInfo());
    ReleaseFileInfoWithUnlock();
    const std::vector<uint8_t> before = readFileInfoDat();
    ASSERT_EQ(before.size(), 2 * kRecord);

    int w = 0, h = 0;
    uint8_t* rgb = ks_get_thumbnail_frame_rgb(movie.c_str(), nullptr, &w, &h, nullptr, 1.0f);
    ASSERT_NE(rgb, nullptr);
    std::free(rgb);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    const std::vector<uint8_t> after = readFileInfoDat();
    ASSERT_EQ(after.size(), 2 * kRecord);
    std::vector<uint8_t> expected(before.begin() + kRecord, before.end());
    putF32(expected, 1032, 4.0f); // duration, whole seconds
    putF32(expected, 1040, 1.0f); // thumbnailTime
    putText(expected, 1048, "Night Train");
    putText(expected, 1112, "Rails");
    putText(expected, 1176, "Crew");
    putI32(expected, 1240, 320); // width
    putI32(expected, 1244, 240); // height
    putI32(expected, 1276, 0);   // openFailed
    putI32(expected, 1280, 0);   // crashed
    putI32(expected, 1284, 1);   // firstTry
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kRecord, before.begin())) << "the other record changed";
    for (size_t i = 0; i < kRecord; ++i)
        ASSERT_EQ(after[kRecord + i], expected[i]) << "byte " << i;
}

// The busy mark reaches the file before the source is opened; a source that does not open is marked failed and
// never tried again.
TEST_F(EngineServices, BusyMarkIsOnDiskBeforeOpeningAndAFailedOpenSticks) {
    const std::string pipe = dir() + "/stuck.mkv";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    auto thumb = std::async(std::launch::async, [&] {
        int w = 0, h = 0;
        return ks_get_thumbnail_frame_rgb(pipe.c_str(), nullptr, &w, &h, nullptr, 0.0f);
    });

    // The opener now waits for a writer of the pipe: the record on disk says an attempt is under way.
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<uint8_t> busy = readFileInfoDat();
    ASSERT_EQ(busy.size(), kRecord);
    EXPECT_STREQ(reinterpret_cast<const char*>(busy.data()), "stuck.mkv");
    EXPECT_EQ(getI32(busy, 1280), 1);     // crashed
    EXPECT_EQ(getF32(busy, 1040), -1.0f); // thumbnailTime
    EXPECT_EQ(getI32(busy, 1284), 1);     // firstTry
    close(fd);                            // an empty source: the open fails

    ASSERT_EQ(thumb.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(thumb.get(), nullptr);
    std::vector<uint8_t> done = readFileInfoDat();
    ASSERT_EQ(done.size(), kRecord);
    EXPECT_EQ(getI32(done, 1276), 1); // openFailed
    EXPECT_EQ(getI32(done, 1280), 0); // crashed
    EXPECT_EQ(getI32(done, 1284), 1);

    // Marked failed: not opened again (the pipe has no writer, so an open would hang).
    int w = 0, h = 0;
    EXPECT_EQ(ks_get_thumbnail_frame_rgb(pipe.c_str(), nullptr, &w, &h, nullptr, 0.0f), nullptr);
    EXPECT_EQ(readFileInfoDat(), done);
}

// Embedded ASS cues (FFmpeg hands them without "Dialogue:" or times) reach the cue ring through the player's parser:
// override blocks become one space, "\N" a line break, and the times are the packet's.
TEST_F(EngineServices, EmbeddedAssCuesGoThroughThePlayersParser) {
    std::ofstream(dir() + "/cues.ass")
        << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
           "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
           "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
           "MarginL, MarginR, MarginV, Encoding\n"
           "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,"
           "10,1\n\n[Events]\n"
           "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,{\\i1}Hi{\\i0}\\Nthere\n"
           "Dialogue: 1,0:00:02.00,0:00:03.20,Default,Ann,0,0,0,,plain, with a comma\n";
    const std::string file = makeMedia(dir(), "ass.mkv", "-i " + shellQuote(dir() + "/cues.ass") + " -c:s copy");
    ASSERT_FALSE(file.empty());

    ks_decoder_ctx* ctx = ks_init_decoder(file.c_str(), nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->streamCount[KS_SUBTITLE].load(), 1);
    ks_select_stream(ctx, 0, 0, 0);
    ks_prepare(ctx, 0, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx->endOfFile.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ctx->endOfFile.load());

    struct Cue {
        float time;
        std::string text;
    };
    std::vector<Cue> cues;
    for (float t = 0; t < 5; t += 0.01f)
        if (isSubtitleToDisplay(nullptr, t) == 1)
            if (const char* s = GetSubTitle(nullptr, t)) cues.push_back({t, s});
    const Cue expected[] = {{0.5f, " Hi \nthere"}, {1.4f, " "}, {2.0f, "plain, with a comma"}, {3.1f, " "}};
    ASSERT_EQ(cues.size(), std::size(expected));
    for (size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(cues[i].time, expected[i].time, 0.011);
        EXPECT_EQ(cues[i].text, expected[i].text);
    }
    ks_release_decoder(ctx);
}

// The profile's memory class and system version, and the root controller's thread count, reach the core.
TEST_F(EngineServices, StartUpValuesReachTheCore) {
    platform::Device& device = platform::Device::current();
    device.setModel("iPad1,1");
    device.setSystemVersion("7.1");
    UIDeviceHardware::resetCaches();
    installEngineServices();
    EXPECT_EQ(ks_low_memory_system(), 2);
    EXPECT_FLOAT_EQ(ks_system_version(), 7.1f);
    device.reset();
    UIDeviceHardware::resetCaches();

    auto& setThreads = shell::ScreenFactories::shared().setDecoderThreads;
    ASSERT_TRUE(setThreads);
    setThreads(1);
    EXPECT_EQ(ks_sw_ac3(), 1);
    setThreads(3);
    EXPECT_EQ(ks_sw_ac3(), 0);
    const std::string clip =
        makeMedia(dir(), "clip.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v libx264 -preset veryfast");
    ASSERT_FALSE(clip.empty());
    ks_decoder_ctx* ctx = ks_init_decoder(clip.c_str(), nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->decoderThreads, 3);
    ks_release_decoder(ctx);
    ks_set_decoder_threads(2);
}
