// The subtitle cue ring: its own rules, and DVD bitmap subtitles from an MKV file reaching it through the core.
#include "engine/ks_decoder.h"
#include "engine/subtitle_stream.h"

#include "support/EngineFixtures.h"
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// A decoded bitmap subtitle of w × h pixels with `payload` extra bytes, allocated the way the ring frees it.
AVSubtitle* makeBitmap(int w, int h, size_t payload = 0) {
    auto* sub = static_cast<AVSubtitle*>(av_mallocz(sizeof(AVSubtitle)));
    sub->num_rects = 1;
    sub->rects = static_cast<AVSubtitleRect**>(av_mallocz(sizeof(AVSubtitleRect*)));
    auto* r = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    r->type = SUBTITLE_BITMAP;
    r->w = w;
    r->h = h;
    r->nb_colors = 4;
    r->linesize[0] = w;
    r->data[0] = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(w) * h + payload));
    r->data[1] = static_cast<uint8_t*>(av_mallocz(4 * 4));
    sub->rects[0] = r;
    return sub;
}

size_t heapInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

struct FreshRing {
    FreshRing() { InitSubtitleStream(); }
    ~FreshRing() { ReleaseSubtitleStream(nullptr); }
    SubtitleStream* ring() { return globalSubtitleHandle.load(); }
};

} // namespace

TEST(CueRing, TextCuesMergeCutAndEndWithABlank) {
    FreshRing f;
    // The blank end marker a one-byte empty text becomes.
    EXPECT_EQ(AddSubtitle(nullptr, "", 1, 0.0f), 1);
    EXPECT_EQ(AddSubtitle(nullptr, "first", 5, 1.0f), 1);
    // Same start as the cue before: appended to it, keeping its time.
    EXPECT_EQ(AddSubtitle(nullptr, "+second", 7, 1.0f), 1);
    std::string longText(2000, 'x');
    longText[10] = '\0'; // NUL bytes inside become spaces
    EXPECT_EQ(AddSubtitle(nullptr, longText.data(), 2000, 2.0f), 1);
    EXPECT_EQ(f.ring()->writeCount.load(), 3);

    EXPECT_EQ(isSubtitleToDisplay(nullptr, 0.5f), 1);
    EXPECT_STREQ(GetSubTitle(nullptr, 0.5f), " ");
    EXPECT_EQ(GetSubTitle(nullptr, 0.5f), nullptr); // the next cue is not due yet
    EXPECT_STREQ(GetSubTitle(nullptr, 1.0f), "first+second");
    const char* cut = GetSubTitle(nullptr, 2.0f);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::strlen(cut), 1023u);
    EXPECT_EQ(cut[10], ' ');
    EXPECT_EQ(isSubtitleToDisplay(nullptr, 100.0f), 0);
}

TEST(CueRing, DisplayJumpsToTheLastDueCueAndPassesBitmapsOver) {
    FreshRing f;
    AddSubtitleBitmap(nullptr, makeBitmap(8, 8), 1.0f);
    AddSubtitleBitmap(nullptr, makeBitmap(8, 8), 2.0f);
    AddSubtitle(nullptr, "third", 5, 3.0f);
    AddSubtitle(nullptr, "later", 5, 9.0f);
    EXPECT_EQ(isSubtitleToDisplay(nullptr, 0.5f), 0);
    EXPECT_EQ(isSubtitleToDisplay(nullptr, 3.5f), 1); // past three pending cues: the third
    EXPECT_EQ(f.ring()->readCount.load(), 2);
    EXPECT_EQ(f.ring()->entries[0].kind.load(), SUBTITLE_KIND_PASSED);
    EXPECT_EQ(f.ring()->entries[1].kind.load(), SUBTITLE_KIND_PASSED);
    EXPECT_STREQ(GetSubTitle(nullptr, 3.5f), "third");

    // A bitmap cue is read without being consumed, then consumed after drawing.
    AddSubtitleBitmap(nullptr, makeBitmap(16, 4), 10.0f);
    AddSubtitleBitmap(nullptr, nullptr, 11.0f);
    EXPECT_EQ(isSubtitleToDisplay(nullptr, 10.0f), 2);
    AVSubtitle* b = GetSubTitleBitmap(nullptr, 10.0f);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->rects[0]->w, 16);
    EXPECT_EQ(GetSubTitleBitmap(nullptr, 10.0f), b);
    RemoveLastSubtitleBitmap(nullptr);
    EXPECT_EQ(isSubtitleToDisplay(nullptr, 11.0f), 2);
    EXPECT_EQ(GetSubTitleBitmap(nullptr, 11.0f), nullptr); // the end marker
}

TEST(CueRing, BitmapsShrinkTheRingAndAFullRingFreesWhatItDrops) {
    FreshRing f;
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(AddSubtitle(nullptr, "t", 1, static_cast<float>(i)), 1);
    EXPECT_EQ(AddSubtitle(nullptr, "t", 1, 500.0f), -1);
    ResetSubtitleSteram(nullptr);
    EXPECT_EQ(f.ring()->capacity.load(), 200);

    // After the first bitmap cue only 100 cues fit, until the ring is freed.
    ASSERT_EQ(AddSubtitleBitmap(nullptr, makeBitmap(8, 8), 0.0f), 1);
    EXPECT_EQ(f.ring()->capacity.load(), 100);
    for (int i = 1; i < 100; ++i)
        ASSERT_EQ(AddSubtitle(nullptr, "t", 1, static_cast<float>(i)), 1);
    EXPECT_EQ(AddSubtitle(nullptr, "t", 1, 500.0f), -1);

    // 200 dropped bitmap cues of 1 MiB each: none of them stays allocated.
    size_t before = heapInUse();
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(AddSubtitleBitmap(nullptr, makeBitmap(8, 8, 1 << 20), 600.0f + i), -1);
    size_t after = heapInUse();
    EXPECT_LT(after, before + (16u << 20));

    ResetSubtitleSteram(nullptr);
    EXPECT_EQ(f.ring()->capacity.load(), 100);
    EXPECT_EQ(f.ring()->writeCount.load(), 0);
    ReleaseSubtitleStream(nullptr);
    EXPECT_EQ(globalSubtitleHandle.load(), nullptr);
    EXPECT_EQ(AddSubtitle(nullptr, "again", 5, 1.0f), 1); // the writers create the ring again
    EXPECT_EQ(globalSubtitleHandle.load()->capacity.load(), 200);
}

TEST(CueRing, PlayedBitmapsAreFreedAsTheWriterMovesOn) {
    FreshRing f;
    // Cue after cue is shown and consumed; the ring frees the bitmaps of slots that are no longer pending, so a long
    // file does not pile them up.
    size_t before = heapInUse();
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(AddSubtitleBitmap(nullptr, makeBitmap(8, 8, 256 << 10), static_cast<float>(i)), 1);
        ASSERT_EQ(isSubtitleToDisplay(nullptr, static_cast<float>(i)), 2);
        RemoveLastSubtitleBitmap(nullptr);
    }
    EXPECT_LT(heapInUse(), before + 100u * (256u << 10) + (8u << 20));
}

TEST(CueRing, WebVttLines) {
    char line[kVTTTimingLineSize];
    timeToVTTStyle(line, 3725.5, 3730.25);
    EXPECT_STREQ(line, "01:02:05.500 --> 01:02:10.250");
    EXPECT_EQ(GetDummySubtitleInPip(10.0f), "00:00:09.700 --> 00:00:10.000 line:0% align:start\n<c.hide></c>\n\n");

    FreshRing f;
    EXPECT_EQ(GetSubtitleToPip(0, 10), "");
    // Cue times at full scale; the playlist runs at half scale.
    AddSubtitle(nullptr, "hello", 5, 4.0f);
    AddSubtitle(nullptr, " ", 1, 6.0f);
    AddSubtitle(nullptr, "world", 5, 8.0f);
    AddSubtitle(nullptr, " ", 1, 9.0f);
    AddSubtitle(nullptr, "far", 3, 40.0f);
    EXPECT_EQ(GetSubtitleToPip(1.0f, 5.0f),
              "00:00:02.000 --> 00:00:03.000\nhello\n\n00:00:04.000 --> 00:00:04.500\nworld\n\n");
    EXPECT_EQ(GetSubtitleToPip(3.0f, 5.0f), "00:00:04.000 --> 00:00:04.500\nworld\n\n");
}

TEST(CueRing, OneWriterOneReader) {
    FreshRing f;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            float t = static_cast<float>(i);
            while ((i % 2 ? AddSubtitleBitmap(nullptr, makeBitmap(4, 4), t) : AddSubtitle(nullptr, "cue", 3, t)) < 0)
                std::this_thread::yield();
        }
        done = true;
    });
    int seen = 0;
    float last = -1;
    while (!done || isSubtitleToDisplay(nullptr, 1e9f)) {
        if (int kind = isSubtitleToDisplay(nullptr, 1e9f)) {
            float t = f.ring()->entries[f.ring()->readCount.load() % f.ring()->capacity.load()].time.load();
            EXPECT_GT(t, last);
            last = t;
            if (kind == 2) {
                if (AVSubtitle* b = GetSubTitleBitmap(nullptr, 1e9f)) {
                    EXPECT_EQ(b->rects[0]->w, 4);
                }
                RemoveLastSubtitleBitmap(nullptr);
            } else {
                GetSubTitle(nullptr, 1e9f);
            }
            ++seen;
        }
    }
    writer.join();
    EXPECT_GT(seen, 0);
    EXPECT_EQ(last, 19999.0f);
}

// ---- DVD bitmap subtitles in MKV, through the core's demux thread ----

TEST(CueRing, DvdBitmapSubtitlesFromMkvReachTheRingWithTheirTimes) {
    QTemporaryDir dir;
    std::string file = dir.filePath("dvdsub.mkv").toStdString();
    ASSERT_TRUE(testsupport::writeDvdSubtitleMkv(file, {1000, 3000, 5000}));
    ks_decoder_ctx* ctx = ks_init_decoder(file.c_str(), nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->streamCount[KS_SUBTITLE].load(), 1);
    ks_select_stream(ctx, 0, 0, 0);
    ks_prepare(ctx, 0, 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx->endOfFile.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ctx->endOfFile.load());

    SubtitleStream* ring = globalSubtitleHandle.load();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity.load(), 100);
    ASSERT_EQ(ring->writeCount.load(), 6);
    const float starts[] = {1.0f, 3.0f, 5.0f};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        float start = starts[i];
        EXPECT_EQ(isSubtitleToDisplay(nullptr, start - 0.01f), 0);
        EXPECT_EQ(isSubtitleToDisplay(nullptr, start + 0.01f), 2);
        AVSubtitle* b = GetSubTitleBitmap(nullptr, start + 0.01f);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->num_rects, 1u);
        EXPECT_EQ(b->rects[0]->type, SUBTITLE_BITMAP);
        // The decoder crops transparent borders off the 64 × 32 picture.
        EXPECT_GT(b->rects[0]->w, 32);
        EXPECT_LE(b->rects[0]->w, 64);
        EXPECT_GT(b->rects[0]->h, 16);
        EXPECT_LE(b->rects[0]->h, 32);
        const uint32_t shownMs = b->end_display_time;
        EXPECT_GT(shownMs, 1000u);
        RemoveLastSubtitleBitmap(nullptr);
        // The end marker: a blank bitmap cue when the picture's display time is over.
        EXPECT_EQ(isSubtitleToDisplay(nullptr, start + 1.6f), 2);
        float end = ring->entries[ring->readCount.load() % ring->capacity.load()].time.load();
        // The picture's display time in milliseconds, divided by 1010.
        EXPECT_NEAR(end, start + shownMs / 1010.0f, 0.0005f);
        EXPECT_EQ(GetSubTitleBitmap(nullptr, start + 1.6f), nullptr);
        RemoveLastSubtitleBitmap(nullptr);
    }
    ks_release_decoder(ctx);
}
