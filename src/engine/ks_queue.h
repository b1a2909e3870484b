#pragma once
// The rings that move data between the playback core's threads.
//
// Every ring has exactly one writer thread and one reader thread. The writer only advances the write counter, the
// reader only advances the read counter; each side reads the other's counter (acquire) after the other published
// it (release), so no lock is needed. Resets and releases happen only while both sides are paused or stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AVPacket;
struct AVFrame;

// What changed, for the threads waiting on a context: each wake names the kinds it is about, each waiter the kinds
// it waits for, so that a waiter sleeps through changes that cannot make its condition true.
enum : unsigned {
    KS_EV_FLAGS = 1u << 0,    // a flag of the context flipped (a stop, pause, seek, end of file ...)
    KS_EV_PACKETS = 1u << 1,  // a packet added to or taken from a packet queue
    KS_EV_ROOM = 1u << 2,     // a packet queue was taken down to one of its refill marks (see ks_queue::refillBatch)
    KS_EV_PICTURES = 1u << 3, // a picture added to or taken from the picture queue
    KS_EV_PCM = 1u << 4,      // PCM written to a byte ring
    KS_EV_PCM_READ = 1u << 5, // PCM read from (or skipped in) a byte ring
    KS_EV_ALL = (1u << 6) - 1,
};

// Wakes the threads that wait for a change on the rings of one decoder context: an item added or taken, a flag
// flipped. A waiter sleeps at most its own time-out and wakes as soon as a change of a kind it waits for came; a wake
// that no waiter asked for costs one atomic read-modify-write and wakes nobody.
//
// No wake is lost: the waker changes the state, then reads `waiters` with a read-modify-write; the waiter adds itself
// with one before it checks the state. Both act on the same atomic, so either the waker sees the waiter (and wakes it
// under the lock), or the waiter's increment reads the waker's and so sees the changed state.
struct ks_event {
    std::mutex lock; // guards `list`
    // Eight bits per kind: how many threads wait for it (a context has a handful of threads, far below 255).
    std::atomic<uint64_t> waiters{0};
    struct Waiter {
        unsigned kinds;
        std::condition_variable cv;
        Waiter* next;
    };
    Waiter* list = nullptr; // the threads waiting now, each on its own condition variable

    static uint64_t counts(unsigned kinds) {
        uint64_t c = 0;
        for (int i = 0; i < 8; ++i)
            if (kinds & (1u << i)) c |= uint64_t(1) << (8 * i);
        return c;
    }

    void wake(unsigned kinds = KS_EV_ALL) {
        if ((waiters.fetch_add(0, std::memory_order_acq_rel) & counts(kinds) * 0xff) == 0) return;
        std::lock_guard<std::mutex> guard(lock);
        for (Waiter* w = list; w; w = w->next)
            if (w->kinds & kinds) w->cv.notify_one();
    }

    // Waits until pred() holds or `ms` milliseconds passed, woken by changes of the given kinds; returns pred().
    // A negative `ms` waits without a time-out: only for a pred() that every change making it true wakes.
    template <class Pred> bool waitFor(int ms, Pred pred, unsigned kinds = KS_EV_ALL) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
        std::unique_lock<std::mutex> guard(lock);
        Waiter self{kinds, {}, list};
        list = &self;
        const uint64_t mine = counts(kinds);
        waiters.fetch_add(mine, std::memory_order_acq_rel);
        bool ok = pred();
        while (ms < 0 && !ok) {
            self.cv.wait(guard);
            ok = pred();
        }
        while (!ok && self.cv.wait_until(guard, deadline) != std::cv_status::timeout)
            ok = pred();
        if (!ok) ok = pred();
        waiters.fetch_sub(mine);
        for (Waiter** w = &list; *w; w = &(*w)->next)
            if (*w == &self) {
                *w = self.next;
                break;
            }
        return ok;
    }
};

// Fixed-slot ring: the video and audio packet queues and the picture queue.
//  - A packet queue (ks_init_packet_queue) holds one pre-allocated AVPacket per slot; packets are moved in by
//    reference, so the packet path never allocates.
//  - The picture queue's slots each hold a pointer to a heap buffer whose first 32-bit word is the payload capacity
//    in bytes, followed by the payload (a ks_picture). Accessors return the payload address.
struct ks_queue {
    uint8_t* slots = nullptr;
    int itemSize = 0;
    std::atomic<int> readCount{0};
    std::atomic<int> writeCount{0};
    int capacity = 0;
    int preAllocSize = 0;
    bool packetSlots = false; // slots hold AVPacket* owned by the queue
    // Slots hold picture buffers the queue allocated. Set by the writer as it allocates, read by the reader as it
    // hands a picture back.
    std::atomic<bool> ownsBuffers{false};
    ks_event* event = nullptr; // woken when an item is added or taken; set by the owner before use
    // Packet queues: a writer that found the queue full waits for room for this many packets before it goes on, so
    // that it refills the queue in runs instead of waking for every packet taken. A take wakes KS_EV_ROOM only where
    // the queue passes a mark such a writer waits for: room for one packet, room for a run, a quarter full, empty.
    int refillBatch = 1;
    // Packet queues: each slot's packet size and media time (seconds; written by the writer as it adds), and the
    // bytes ever added (writer) and ever taken (reader).
    int* packetBytes = nullptr;
    float* packetTimes = nullptr;
    std::atomic<int64_t> bytesIn{0}, bytesOut{0};
};

ks_queue* ks_init_queue(int capacity, int itemSize);
void ks_release_queue(ks_queue* q);
void ks_add_queue(ks_queue* q, const void* item);
void* ks_get_queue(ks_queue* q);
void ks_get_queue_done(ks_queue* q);
void* ks_get_queue_index(ks_queue* q, int n);
void* ks_get_queue_ptr(ks_queue* q);
void* ks_peek_queue_ptr(ks_queue* q, int n);
void* ks_write_ptr_with_size(ks_queue* q, int bytes);
void ks_pre_alloc(ks_queue* q, int bytes);
void ks_free_pre_alloc(ks_queue* q);
void* ks_write_ptr(ks_queue* q);
void ks_write_ptr_done(ks_queue* q);
void ks_reset_queue(ks_queue* q);
// Picture queue, writer side: the write slot's payload with room for `bytes`, allocating only that slot's buffer when
// needed. The buffer of the slot read last (free, and the one most likely still in the cache) is moved into the write
// slot first, so a queue that the reader keeps empty cycles through a few hot buffers instead of all of them.
void* ks_write_ptr_reuse(ks_queue* q, int bytes);
// Picture queue, writer side: the payload's pixels may stay in the decoded frame instead of following the time. Moves
// `frame`'s reference into the payload's buffer (the frame is left blank); NULL drops the frame the buffer held, so
// the planes follow the time again. The reader's ks_get_queue_done drops the frame of the picture it took.
void ks_picture_set_frame(void* payload, AVFrame* frame);
// Whether samples of this AVPixelFormat and AVColorRange span the whole code range (the JPEG formats always do).
bool ks_full_range(int format, int colorRange);
// The matrix a picture of this size is drawn with: its own AVColorSpace, or for one that does not say, BT.709 for HD
// sizes (1280 wide or more than 576 rows) and BT.601 below, as such pictures are made.
int ks_picture_colorspace(int colorspace, int width, int height);
// Picture queue, writer side: the colours of a picture whose planes follow the time (the source's AVColorSpace and
// AVColorRange; a picture held in a frame takes them from the frame).
void ks_picture_set_color(void* payload, int colorspace, int colorRange);
// Where a picture's planes are: the frame's planes and row lengths (bytes) when it holds one, else Y right after the
// time (rows of `pitch` bytes, `height` rows), then U and V (rows of pitch / 2, height / 2 rows each), as yuv420p.
// `format` is the planes' AVPixelFormat; `colorspace` the matrix they were coded with (AVColorSpace) and `fullRange`
// whether their samples span the whole code range (the JPEG formats always do).
struct ks_picture_planes {
    const uint8_t* data[3];
    int linesize[3];
    bool inFrame;
    int format;
    int colorspace;
    bool fullRange;
};
ks_picture_planes ks_get_picture_planes(const void* payload, int pitch, int height);
// The decoded frame a picture's planes stay in, or NULL when they follow the time. A reader that keeps the picture
// past ks_get_queue_done takes its own reference.
const AVFrame* ks_picture_frame(const void* payload);
// Rows of a plane subsampled by 2^shift down: a frame has them rounded up, planes after the time rounded down.
inline int ks_plane_rows(const ks_picture_planes& p, int height, int shift) {
    return p.inFrame ? -((-height) >> shift) : height >> shift;
}

// How the video surface reads the planes of a pixel format it draws as it comes: planar YUV with 8 to 16 bits per
// sample in native byte order, chroma at full or half size in each direction. False for any other format: the video
// thread converts those to yuv420p.
struct ks_plane_layout {
    int chromaShiftW, chromaShiftH; // log2 of the chroma subsampling across and down
    int bytesPerSample;             // 1 or 2
    int depth;                      // significant bits per sample, in the low bits
};
bool ks_surface_layout(int format, ks_plane_layout* layout);
int ks_get_queue_count(const ks_queue* q);
int ks_get_queue_available(const ks_queue* q);
float ks_get_queue_filled_rate(const ks_queue* q);

// Packet queues: capacity slots, each owning one AVPacket.
ks_queue* ks_init_packet_queue(int capacity);
// Moves the packet's reference into the write slot and advances the write counter (the caller checks for space
// first); `pkt` is left blank. `time` is its media time in seconds (negative when it has none: it then counts as the
// time of the packet before it).
void ks_add_packet_queue(ks_queue* q, AVPacket* pkt, float time = -1);
// Payload bytes of the queued packets.
int64_t ks_packet_queue_bytes(const ks_queue* q);
// Media seconds the queued packets span: the newest one's time less the oldest one's (0 for fewer than two).
// Writer side only.
float ks_packet_queue_duration(const ks_queue* q);
// The packet at the read slot, or NULL when empty. The reader unreferences it and calls ks_get_queue_done.
AVPacket* ks_get_packet_queue(ks_queue* q);
// Unreferences every queued packet and empties the queue (both sides paused).
void ks_flush_packet_queue(ks_queue* q);

// Byte ring of 16-bit stereo PCM that knows the media time of the byte under its read position.
struct ks_stream_queue {
    std::atomic<int64_t> readPos{0};
    std::atomic<int64_t> writePos{0};
    int64_t capacity = 0;
    uint8_t* buffer = nullptr;
    std::atomic<double> timeOrigin{-80000000.0}; // media time of byte 0; -80000000.0: no time known
    std::atomic<int> sampleRate{0};
    ks_event* event = nullptr; // woken when bytes are written; set by the owner before use
};

constexpr double KS_STREAM_TIME_UNSET = -80000000.0;

ks_stream_queue* ks_init_stream_queue(int bytes);
void ks_release_stream_queue(ks_stream_queue* r);
void ks_set_stream_sample_rate(ks_stream_queue* r, int rate);
void ks_reset_stream_queue(ks_stream_queue* r);
void ks_stream_write(ks_stream_queue* r, const void* bytes, int length);
int ks_stream_write_available(const ks_stream_queue* r);
int ks_stream_read_available(const ks_stream_queue* r);
int ks_stream_read_available_once(const ks_stream_queue* r);
uint8_t* ks_stream_read_ptr(ks_stream_queue* r);
void ks_stream_read_done(ks_stream_queue* r, int bytes);
int ks_stream_read_available_time(const ks_stream_queue* r);
float ks_stream_buffered_time(const ks_stream_queue* r);
float ks_get_stream_time(const ks_stream_queue* r);
// The same time as it is, below 0 too (the audio delay puts the sound's first moments before the file's start); NAN
// while it is not known.
double ks_stream_time(const ks_stream_queue* r);
void ks_set_stream_time(ks_stream_queue* r, double seconds);
void ks_stream_skip_time(ks_stream_queue* r, float seconds);

// Pool record created and released together with the picture queue. The pictures live in the picture queue's own
// slots, so it never holds buffers of its own.
struct ks_alloc_pool {
    int count = 0;
    uint8_t** buffers = nullptr;
};

ks_alloc_pool* ks_init_alloc(int count);
void ks_reset_alloc(ks_alloc_pool* pool);
void ks_free_alloc(ks_alloc_pool* pool, void* payload);
void ks_release_alloc(ks_alloc_pool* pool);
