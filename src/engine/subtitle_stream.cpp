/*
 * Passes timed text and bitmap cues from a writer to a reader through a ring, and turns the
 * pending text cues into WebVTT. Cues with counts from readCount up to writeCount are pending: the
 * writer fills a slot and then publishes it by raising writeCount, and the reader gives slots back
 * by raising readCount. Those release stores pair with acquire loads on the other side, so the
 * text needs no lock, while freeing bitmaps happens under the ring's mutex. A null ring argument
 * stands for the global ring, which the adding functions create when needed.
 */
#include "engine/subtitle_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

std::atomic<SubtitleStream*> globalSubtitleHandle{nullptr};

namespace {

std::mutex g_createLock; // guards creating and freeing the global ring

SubtitleStream* createRing() {
    auto* ring = new SubtitleStream();
    // The full 200 entries are allocated whatever the capacity becomes, so lowering it later needs
    // no reallocation.
    ring->entries = new SubtitleEntry[kSubtitleEntries];
    return ring;
}

SubtitleStream* ringOrGlobal(SubtitleStream* ring) {
    return ring ? ring : globalSubtitleHandle.load();
}

// The writers create the global ring on first use.
SubtitleStream* ensureRing(SubtitleStream* ring) {
    if (ring) return ring;
    if (SubtitleStream* g = globalSubtitleHandle.load()) return g;
    std::lock_guard<std::mutex> guard(g_createLock);
    // Checked again under the lock, because another writer may have created the ring since the
    // first test.
    if (!globalSubtitleHandle.load()) globalSubtitleHandle = createRing();
    return globalSubtitleHandle.load();
}

void freeBitmap(AVSubtitle* bitmap) {
    if (!bitmap) return;
    // avsubtitle_free releases only what the structure points to; the structure itself came from
    // av_malloc and is freed separately.
    avsubtitle_free(bitmap);
    av_free(bitmap);
}

// Caller holds ring->lock.
void clearSlotBitmap(SubtitleEntry& e) {
    // The pointer is taken out of the slot before it is freed, so the slot never shows a freed
    // bitmap.
    freeBitmap(e.bitmap.exchange(nullptr));
}

// Count 205 falls in slot 5 at a capacity of 200, and also at 100.
int slotOf(const SubtitleStream* ring, int count) {
    return count % ring->capacity.load();
}

} // namespace

void InitSubtitleStream() {
    if (globalSubtitleHandle.load()) {
        // An existing ring is emptied in place, so pointers to it stay valid.
        ResetSubtitleSteram(nullptr);
        return;
    }
    ensureRing(nullptr);
}

void ResetSubtitleSteram(SubtitleStream* ring) {
    ring = ringOrGlobal(ring);
    if (!ring) return;
    std::lock_guard<std::mutex> guard(ring->lock);
    // Goes over all 200 entries rather than the current capacity, since slots above 100 may have
    // been filled before it was halved. The capacity itself is not restored.
    for (int i = 0; i < kSubtitleEntries; ++i) {
        SubtitleEntry& e = ring->entries[i];
        clearSlotBitmap(e);
        e.time = 0;
        e.kind = 0;
    }
    ring->writeCount = 0;
    ring->readCount = 0;
}

void ReleaseSubtitleStream(SubtitleStream* ring) {
    std::lock_guard<std::mutex> create(g_createLock);
    bool global = !ring || ring == globalSubtitleHandle.load();
    if (!ring) ring = globalSubtitleHandle.load();
    if (!ring) return;
    {
        // This inner scope ends before the delete below, because the mutex is part of the ring and
        // must not be destroyed while held.
        std::lock_guard<std::mutex> guard(ring->lock);
        for (int i = 0; i < kSubtitleEntries; ++i)
            clearSlotBitmap(ring->entries[i]);
    }
    // Cleared before the memory goes, so later lookups find no ring. A thread that already holds
    // the pointer must have stopped using it.
    if (global) globalSubtitleHandle = nullptr;
    delete[] ring->entries;
    delete ring;
}

int AddSubtitle(SubtitleStream* ring, const char* text, int length, float time) {
    ring = ensureRing(ring);
    int w = ring->writeCount.load(std::memory_order_relaxed);
    int r = ring->readCount.load(std::memory_order_acquire);
    int cap = ring->capacity.load();
    if (w - r >= cap) return -1;
    SubtitleEntry& slot = ring->entries[slotOf(ring, w)];
    slot.kind = SUBTITLE_KIND_TEXT;
    if (length > 0 && text) {
        int n = std::min(length, kSubtitleTextMax);
        std::memcpy(slot.text, text, static_cast<size_t>(n));
        slot.text[n] = 0;
        // The merge below and the readers find the end of the text by its first NUL, so one inside
        // would hide the rest.
        for (int i = 0; i < n; ++i)
            if (slot.text[i] == 0) slot.text[i] = ' ';
        {
            std::lock_guard<std::mutex> guard(ring->lock);
            clearSlotBitmap(slot);
        }
        // A cue no later than the newest pending one is merged into it. With w = 5, r = 3 and 200
        // slots, that one is in slot 204 % 200 = 4. Needing more than one pending cue keeps the
        // merge away from the cue at r, which the reader may be using.
        if (w - r > 1) {
            SubtitleEntry& prev = ring->entries[slotOf(ring, w - 1 + cap)];
            if (time <= prev.time.load()) {
                if (prev.text[0]) {
                    size_t used = std::strlen(prev.text);
                    // With 1000 bytes used there is room for 23 more; the rest of the new text is
                    // dropped.
                    size_t room = used < kSubtitleTextMax ? kSubtitleTextMax - used : 0;
                    size_t add = std::min(std::strlen(slot.text), room);
                    std::memcpy(prev.text + used, slot.text, add);
                    prev.text[used + add] = 0;
                } else {
                    // The previous cue is a blank end marker, so the new text takes its place and
                    // its time.
                    std::memcpy(prev.text, slot.text, std::strlen(slot.text) + 1);
                    prev.time = time;
                }
                return 1;
            }
        }
    } else {
        slot.text[0] = 0;
    }
    slot.time = time;
    // Must come last: text is a plain array, and the reader may look at it as soon as the count
    // covers the slot.
    ring->writeCount.store(w + 1, std::memory_order_release);
    return 1;
}

void RemovePlayedBitmapSubtitles(SubtitleStream* ring) {
    ring = ringOrGlobal(ring);
    if (!ring) return;
    std::lock_guard<std::mutex> guard(ring->lock);
    int w = ring->writeCount.load();
    int r = ring->readCount.load(std::memory_order_acquire);
    int cap = ring->capacity.load();
    // Visits exactly the slots that are not pending. With w = 5, r = 3 and a capacity of 100,
    // counts 5 to 102 cover slots 5 to 99 and 0 to 2, leaving 3 and 4 alone.
    for (int n = w; n < r + cap; ++n) {
        SubtitleEntry& e = ring->entries[slotOf(ring, n)];
        if (e.bitmap.load()) {
            clearSlotBitmap(e);
            e.kind = 0;
            e.text[0] = 0;
        }
    }
}

int AddSubtitleBitmap(SubtitleStream* ring, AVSubtitle* bitmap, float time) {
    ring = ensureRing(ring);
    if (ring->capacity.load() == kSubtitleEntries) ring->capacity = kSubtitleEntries / 2;
    // Has to run before the lock is taken here, since it takes the same non-recursive mutex.
    RemovePlayedBitmapSubtitles(ring);
    std::lock_guard<std::mutex> guard(ring->lock);
    int w = ring->writeCount.load(std::memory_order_relaxed);
    int r = ring->readCount.load(std::memory_order_acquire);
    int cap = ring->capacity.load();
    if (w - r >= cap) {
        // A cue that does not fit is dropped; the ring took it, so it frees it.
        freeBitmap(bitmap);
        return -1;
    }
    SubtitleEntry& slot = ring->entries[slotOf(ring, w)];
    clearSlotBitmap(slot);
    SubtitleEntry* target = &slot;
    bool advance = true;
    if (w - r > 1) {
        SubtitleEntry& prev = ring->entries[slotOf(ring, w - 1 + cap)];
        // Only a cue without a bitmap is replaced, so no stored bitmap is lost. A picture that
        // starts at the very time of an end marker takes over the marker's slot.
        if (time <= prev.time.load() && !prev.bitmap.load()) {
            target = &prev;
            advance = false;
        }
    }
    target->text[0] = 0;
    target->bitmap = bitmap;
    target->time = time;
    // Set after the bitmap: a reused previous cue is already visible to the reader, and one that
    // changes from text must not be marked as a bitmap before its pointer is in place.
    target->kind = SUBTITLE_KIND_BITMAP;
    if (advance) ring->writeCount.store(w + 1, std::memory_order_release);
    return 1;
}

int isSubtitleToDisplay(SubtitleStream* ring, float time) {
    ring = ringOrGlobal(ring);
    if (!ring) return 0;
    int r = ring->readCount.load();
    int w = ring->writeCount.load(std::memory_order_acquire);
    if (w - r <= 0) return 0;
    int found = -1;
    // The last due cue wins. With times 1, 4 and 9 and time 5, the cue at 4 is found and the one
    // at 1 is skipped.
    for (int n = r; n < w; ++n)
        if (ring->entries[slotOf(ring, n)].time.load() <= time) found = n;
    if (found < 0) return 0;
    for (int n = r; n < found; ++n) {
        SubtitleEntry& e = ring->entries[slotOf(ring, n)];
        if (e.kind.load() == SUBTITLE_KIND_BITMAP && e.bitmap.load()) e.kind = SUBTITLE_KIND_PASSED;
    }
    // From here on the writer may free or overwrite the skipped slots, so they are marked
    // beforehand. The found cue stays pending until it is consumed.
    ring->readCount.store(found, std::memory_order_release);
    // A bitmap end marker also gives 2; GetSubTitleBitmap then returns null for it.
    return ring->entries[slotOf(ring, found)].kind.load() == SUBTITLE_KIND_BITMAP ? 2 : 1;
}

namespace {
// The entry at the read position when it is due at `time`, else NULL.
SubtitleEntry* dueEntry(SubtitleStream* ring, float time, int* readPos) {
    if (!ring) return nullptr;
    int r = ring->readCount.load();
    int w = ring->writeCount.load(std::memory_order_acquire);
    if (w - r <= 0) return nullptr;
    SubtitleEntry& e = ring->entries[slotOf(ring, r)];
    if (time < e.time.load()) return nullptr;
    *readPos = r;
    return &e;
}
} // namespace

const char* GetSubTitle(SubtitleStream* ring, float time) {
    ring = ringOrGlobal(ring);
    int r = 0;
    SubtitleEntry* e = dueEntry(ring, time, &r);
    if (!e) return nullptr;
    // The cue is consumed before the caller has read it, so the returned text holds only until the
    // writer comes round to this slot again.
    ring->readCount.store(r + 1, std::memory_order_release);
    return e->text;
}

AVSubtitle* GetSubTitleBitmap(SubtitleStream* ring, float time) {
    int r = 0;
    SubtitleEntry* e = dueEntry(ringOrGlobal(ring), time, &r);
    // Does not consume the cue, so the bitmap stays pending and is not freed by the writer.
    // RemoveLastSubtitleBitmap gives it up.
    return e ? e->bitmap.load() : nullptr;
}

void RemoveLastSubtitleBitmap(SubtitleStream* ring) {
    ring = ringOrGlobal(ring);
    if (!ring) return;
    int r = ring->readCount.load();
    int w = ring->writeCount.load(std::memory_order_acquire);
    if (w - r > 0) ring->readCount.store(r + 1, std::memory_order_release);
}

// Splits whole milliseconds: 3661.5 seconds are 3661500 ms and print as 01:01:01.500. At the upper
// limit the hours take six digits, which still fits the buffer.
void timeToVTTStyle(char* buffer, double start, double end) {
    // Cue times come from files: NaN and negative ones are 0, and none goes past what the counts hold (~31 years).
    auto parts = [](double t, long long* h, long long* m, long long* s, long long* ms) {
        const long long all = static_cast<long long>((t > 0 ? std::min(t, 1e9) : 0.0) * 1000);
        *h = all / 3600000;
        *m = all / 60000 % 60;
        *s = all / 1000 % 60;
        *ms = all % 1000;
    };
    long long h1, m1, s1, ms1, h2, m2, s2, ms2;
    parts(start, &h1, &m1, &s1, &ms1);
    parts(end, &h2, &m2, &s2, &ms2);
    std::snprintf(buffer, kVTTTimingLineSize, "%02lld:%02lld:%02lld.%03lld --> %02lld:%02lld:%02lld.%03lld", h1, m1, s1,
                  ms1, h2, m2, s2, ms2);
}

std::string GetSubtitleToPip(float a, float b) {
    std::string out;
    SubtitleStream* ring = globalSubtitleHandle.load();
    if (!ring) return out;
    if (ring->entries[0].kind.load() == SUBTITLE_KIND_BITMAP) return out;
    // Cue times run at twice the scale of the arguments and are halved on output. With a = 10 and
    // b = 5, cues from 20 to 30 come out between 10 and 15. Only the local r moves, so nothing is
    // consumed.
    double A = 2.0 * a;
    int r = ring->readCount.load();
    int w = ring->writeCount.load(std::memory_order_acquire);
    while (r < w && ring->entries[slotOf(ring, r)].time.load() < A)
        ++r;
    if (r >= w) return out;
    char line[kVTTTimingLineSize];
    for (int n = r; n < w; ++n) {
        SubtitleEntry& e = ring->entries[slotOf(ring, n)];
        double d = e.time.load();
        if (std::strlen(e.text) <= 2 || d < A) continue;
        if (d > A + 2.0 * b) break;
        // A cue ends where the next one starts. For the newest cue the next slot is not published
        // yet, and if the time left in it is earlier than d, the cue is left out.
        double next = ring->entries[slotOf(ring, n + 1)].time.load();
        if (next >= d) {
            timeToVTTStyle(line, d / 2, next / 2);
            out += line;
            out += '\n';
            out += e.text;
            out += "\n\n"; // a blank line ends a WebVTT cue
        }
    }
    return out;
}

std::string GetDummySubtitleInPip(float t) {
    char line[kVTTTimingLineSize];
    // The timing line has no line break yet, so the cue settings below join it. For t = 10 the
    // hidden cue runs from 9.700 to 10.000.
    timeToVTTStyle(line, t - 0.3, t);
    std::string out = line;
    out += " line:0% align:start\n<c.hide></c>\n\n";
    return out;
}
