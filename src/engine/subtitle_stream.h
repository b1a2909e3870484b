#pragma once
// The process-wide ring of timed subtitle cues.
//
// The demux thread (or the loopback segmenter) writes text and bitmap cues; the main thread reads them. A cue is
// shown from its time until the next cue's time; end markers are blank cues. The counts only grow; the slot of
// count n is n modulo the capacity. The ring owns the bitmaps it holds and frees a slot's bitmap only once the slot
// is no longer pending, so a reader's bitmap stays valid until it consumes its cue.
#include <atomic>
#include <mutex>
#include <string>

struct AVSubtitle;

enum { SUBTITLE_KIND_PASSED = 0, SUBTITLE_KIND_TEXT = 1, SUBTITLE_KIND_BITMAP = 2 };

struct SubtitleEntry {
    char text[1024] = {};
    std::atomic<int> kind{0};
    std::atomic<float> time{0};
    std::atomic<AVSubtitle*> bitmap{nullptr};
};

struct SubtitleStream {
    std::atomic<int> capacity{200}; // 200; 100 once a bitmap cue was added
    std::atomic<int> writeCount{0};
    std::atomic<int> readCount{0};
    SubtitleEntry* entries = nullptr; // 200 entries
    std::mutex lock;                  // guards freeing bitmaps against the writer's stores and the reset
};

constexpr int kSubtitleEntries = 200;
constexpr int kSubtitleTextMax = 1023;

// The global ring (NULL until first use).
extern std::atomic<SubtitleStream*> globalSubtitleHandle;

// ---- writers ----
void InitSubtitleStream();
void ResetSubtitleSteram(SubtitleStream* ring);
void ReleaseSubtitleStream(SubtitleStream* ring);
// 1 added, -1 ring full. Texts are cut to 1023 bytes; NUL bytes inside become spaces.
int AddSubtitle(SubtitleStream* ring, const char* text, int length, float time);
// 1 added, -1 ring full. The ring takes the bitmap (from av_malloc, filled by the decoder) in both cases: a cue that
// does not fit is freed here. NULL is an end marker.
int AddSubtitleBitmap(SubtitleStream* ring, AVSubtitle* bitmap, float time);
void RemovePlayedBitmapSubtitles(SubtitleStream* ring);

// ---- readers (main thread) ----
// 0 nothing to show, 1 text, 2 bitmap; advances to the last cue due at `time`.
int isSubtitleToDisplay(SubtitleStream* ring, float time);
const char* GetSubTitle(SubtitleStream* ring, float time);
AVSubtitle* GetSubTitleBitmap(SubtitleStream* ring, float time);
void RemoveLastSubtitleBitmap(SubtitleStream* ring);

// ---- WebVTT ----
constexpr int kVTTTimingLineSize = 64;
// Writes "HH:MM:SS.mmm --> HH:MM:SS.mmm" into a buffer of at least kVTTTimingLineSize bytes.
void timeToVTTStyle(char* buffer, double start, double end);
std::string GetSubtitleToPip(float start, float duration);
std::string GetDummySubtitleInPip(float time);
