/*
 * Passes data between one writing and one reading thread without a lock: pictures and packets
 * through rings of fixed slots, sound through a ring of bytes. Each side advances its own running
 * count, and the difference of the two is what is queued. The writer fills a slot first and
 * publishes it by a release store of its count, which the reader loads with acquire; the reader
 * gives slots back the same way. Most write calls do not check for room, so the caller asks for it
 * first. Both sides wake the attached event, so waiting threads see the change.
 */
#include "engine/ks_queue.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The running count is made unsigned before the modulo, so the index always lies inside the ring.
// With 6 slots, count 13 is slot 1. Count -1 is not the last slot but 4294967295 % 6 = 3, so
// callers must not step below zero.
size_t slotIndex(const ks_queue* q, int n) {
    return static_cast<unsigned>(n) % static_cast<unsigned>(q->capacity);
}

uint8_t* slotAt(ks_queue* q, int n) {
    return q->slots + slotIndex(q, n) * q->itemSize;
}

// Gives a reference to the pointer stored in the slot, so callers can replace, swap or clear the
// buffer in place. Usable only on a ring whose items are such pointers.
uint8_t*& bufferAt(ks_queue* q, int n) {
    return *reinterpret_cast<uint8_t**>(slotAt(q, n));
}

// A picture buffer is [capacity][payload]; the payload is [time][planes]. The allocation starts 56 bytes before the
// buffer so that the planes (buffer + 8) are 64-byte aligned, as the scaler's and memcpy's fast paths want them, and
// ends with a cache line of slack for readers that fetch a little past the last row. The 8 bytes right before the
// buffer hold the decoded frame whose planes the picture uses in place of its own (NULL when the planes follow); the
// 8 before them the colours of planes that follow (colour space and range, two 32-bit words).
constexpr size_t kBufferLead = 56;
constexpr size_t kBufferSlack = 64;

// A reference again: av_frame_free and the lazy allocation in ks_picture_set_frame write the
// pointer back into the buffer's lead.
AVFrame*& frameOf(uint8_t* b) {
    return *reinterpret_cast<AVFrame**>(b - sizeof(AVFrame*));
}

int32_t* colorOf(uint8_t* b) {
    return reinterpret_cast<int32_t*>(b - sizeof(AVFrame*) - 2 * sizeof(int32_t));
}

// Goes from the payload back over the 4-byte capacity to the buffer start. The const is cast away
// only to share frameOf; nothing is written.
AVFrame* frameOfPayload(const void* payload) {
    return frameOf(const_cast<uint8_t*>(static_cast<const uint8_t*>(payload)) - 4);
}

// `bytes` counts the payload only. The capacity word and the time follow the lead, so the planes
// start at 56 + 4 + 4 = 64 bytes from the aligned base. A 1920 × 1080 picture has a payload of
// 3110404 bytes and takes 3110528 in all. The payload itself is left unset, and a negative size or
// a failed allocation gives null.
uint8_t* newPictureBuffer(int bytes) {
    void* base = nullptr;
    if (bytes < 0 || posix_memalign(&base, 64, kBufferLead + 4 + static_cast<size_t>(bytes) + kBufferSlack) != 0)
        return nullptr;
    auto* b = static_cast<uint8_t*>(base) + kBufferLead;
    std::memcpy(b, &bytes, 4);
    frameOf(b) = nullptr;
    colorOf(b)[0] = AVCOL_SPC_UNSPECIFIED;
    colorOf(b)[1] = AVCOL_RANGE_MPEG;
    return b;
}

// The frame goes first, because its pointer lives inside the block being freed. free() must get
// the address posix_memalign returned, which is kBufferLead before `b`.
void freePictureBuffer(uint8_t* b) {
    if (!b) return;
    av_frame_free(&frameOf(b));
    std::free(b - kBufferLead);
}

void wake(ks_event* e, unsigned kinds) {
    if (e) e->wake(kinds);
}

// What an item added to or taken from the queue is, for its waiters.
unsigned itemKind(const ks_queue* q) {
    return q->packetSlots ? KS_EV_PACKETS : KS_EV_PICTURES;
}

// The kinds a take that left `count` items in the queue is about: on a packet queue, passing a mark that a writer
// waiting for room may wait for is also KS_EV_ROOM.
unsigned takeKind(const ks_queue* q, int count) {
    // The marks are tested for equality, so a take between them wakes no thread that waits for
    // KS_EV_ROOM alone; such a writer has to wait for one of these fill levels. With 1024 slots
    // and a refillBatch of 64 they are 1023, 960, 256 and 0 packets left.
    if (!q->packetSlots) return KS_EV_PICTURES;
    const int room = q->capacity - count;
    const bool mark = room == 1 || room == q->refillBatch || count == q->capacity / 4 || count == 0;
    return mark ? KS_EV_PACKETS | KS_EV_ROOM : KS_EV_PACKETS;
}

int bufferCapacity(const uint8_t* b) {
    int c;
    std::memcpy(&c, b, 4);
    return c;
}

} // namespace

// ---- fixed-slot ring ----

ks_queue* ks_init_queue(int capacity, int itemSize) {
    if (capacity <= 0 || itemSize <= 0) return nullptr;
    auto* q = new ks_queue;
    // The zero fill matters: a null pointer in a slot means that it has no packet or buffer yet,
    // and the write, read and release functions rely on that.
    q->slots = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), static_cast<size_t>(itemSize)));
    if (!q->slots) {
        delete q;
        return nullptr;
    }
    q->capacity = capacity;
    q->itemSize = itemSize;
    return q;
}

// Both threads must be done with the queue. Only packet slots and owned picture buffers are
// followed as pointers; items of a plain ring are bytes of the caller's, and whatever they refer
// to is not freed here.
void ks_release_queue(ks_queue* q) {
    if (!q) return;
    if (q->packetSlots) {
        for (int i = 0; i < q->capacity; ++i) {
            auto* p = reinterpret_cast<AVPacket**>(q->slots)[i];
            av_packet_free(&p);
        }
        std::free(q->packetBytes);
        std::free(q->packetTimes);
    } else if (q->preAllocSize > 0 || q->ownsBuffers) {
        ks_free_pre_alloc(q);
    }
    std::free(q->slots);
    delete q;
}

// Copies itemSize bytes into the write slot without checking for room: on a full ring this would
// overwrite the oldest unread item. Call ks_get_queue_available first.
void ks_add_queue(ks_queue* q, const void* item) {
    const int w = q->writeCount.load(std::memory_order_relaxed);
    std::memcpy(slotAt(q, w), item, q->itemSize);
    q->writeCount.store(w + 1, std::memory_order_release);
    wake(q->event, itemKind(q));
}

// Returns the slot itself, not a copy. It stays the reader's until ks_get_queue_done, after which
// the writer may fill it again.
void* ks_get_queue(ks_queue* q) {
    if (!q) return nullptr;
    const int r = q->readCount.load(std::memory_order_relaxed);
    if (q->writeCount.load(std::memory_order_acquire) - r <= 0) return nullptr;
    return slotAt(q, r);
}

// Call it only after a get that returned an item, since an empty queue is not detected here.
// Everything that touches the slot comes before the store of readCount, because from that store on
// the slot belongs to the writer.
void ks_get_queue_done(ks_queue* q) {
    if (q->ownsBuffers) {
        // The reader is done with the picture: its frame goes back to the decoder's pool now rather than when the
        // writer comes round to the slot again.
        uint8_t* b = bufferAt(q, q->readCount.load(std::memory_order_relaxed));
        if (b && frameOf(b)) av_frame_unref(frameOf(b));
    }
    if (q->packetSlots)
        av_packet_free(reinterpret_cast<AVPacket**>(slotAt(q, q->readCount.load(std::memory_order_relaxed))));
    // Uses the size noted when the packet was added, as the packet itself has just been freed.
    // Subtracting the same number that was added keeps ks_packet_queue_bytes exact.
    if (q->packetBytes) {
        const int taken = q->packetBytes[slotIndex(q, q->readCount.load(std::memory_order_relaxed))];
        q->bytesOut.store(q->bytesOut.load(std::memory_order_relaxed) + taken, std::memory_order_release);
    }
    const int r = q->readCount.load(std::memory_order_relaxed) + 1;
    q->readCount.store(r, std::memory_order_release);
    if (q->event) q->event->wake(takeKind(q, q->writeCount.load(std::memory_order_acquire) - r));
}

// Looks ahead without taking: n = 0 is the oldest item, n = 1 the one after it. Null when fewer
// than n + 1 items are queued.
void* ks_get_queue_index(ks_queue* q, int n) {
    if (!q) return nullptr;
    const int r = q->readCount.load(std::memory_order_relaxed);
    if (q->writeCount.load(std::memory_order_acquire) - (r + n) <= 0) return nullptr;
    return slotAt(q, r + n);
}

// For rings of picture buffers: returns the payload, past the capacity word, of the oldest picture
// and leaves it queued.
void* ks_get_queue_ptr(ks_queue* q) {
    if (!q) return nullptr;
    const int r = q->readCount.load(std::memory_order_relaxed);
    const int w = q->writeCount.load(std::memory_order_acquire);
    if (r > w) {
        // A reset raced with the reader: snap back to the writer.
        q->readCount.store(w, std::memory_order_release);
        return nullptr;
    }
    if (r == w) return nullptr;
    uint8_t* b = bufferAt(q, r);
    return b ? b + 4 : nullptr;
}

// Here the caller must already know that item n is queued. Only an assert checks it, and builds
// with NDEBUG drop that.
void* ks_peek_queue_ptr(ks_queue* q, int n) {
    const int r = q->readCount.load(std::memory_order_relaxed);
    assert(q->writeCount.load(std::memory_order_acquire) - (r + n) > 0);
    uint8_t* b = bufferAt(q, r + n);
    return b ? b + 4 : nullptr;
}

// Grows the write slot's buffer when it is too small, which discards its old contents. The slot
// must have a buffer already and there must be room in the ring. If the new allocation fails the
// slot is left null, and later calls for it return null too. The reader sees nothing until
// ks_write_ptr_done.
void* ks_write_ptr_with_size(ks_queue* q, int bytes) {
    if (!q) return nullptr;
    const int w = q->writeCount.load(std::memory_order_relaxed);
    uint8_t*& b = bufferAt(q, w);
    if (!b) return nullptr;
    if (bufferCapacity(b) < bytes) {
        freePictureBuffer(b);
        b = newPictureBuffer(bytes);
        if (!b) return nullptr;
    }
    return b + 4;
}

// Replaces the buffer of every slot, queued pictures included, so neither side may be using one. A
// slot whose allocation fails stays null, and the write functions report that when they reach it.
void ks_pre_alloc(ks_queue* q, int bytes) {
    if (!q) return;
    for (int i = 0; i < q->capacity; ++i) {
        uint8_t*& b = bufferAt(q, i);
        freePictureBuffer(b);
        b = newPictureBuffer(bytes);
    }
    q->preAllocSize = bytes;
    q->ownsBuffers = true;
}

// Leaves the counts and ownsBuffers as they are. Running it again is harmless, since the slots are
// null by then.
void ks_free_pre_alloc(ks_queue* q) {
    if (!q || q->packetSlots) return;
    for (int i = 0; i < q->capacity; ++i) {
        uint8_t*& b = bufferAt(q, i);
        freePictureBuffer(b);
        b = nullptr;
    }
    q->preAllocSize = 0;
}

void* ks_write_ptr(ks_queue* q) {
    if (!q) return nullptr;
    uint8_t* b = bufferAt(q, q->writeCount.load(std::memory_order_relaxed));
    return b ? b + 4 : nullptr;
}

void ks_write_ptr_done(ks_queue* q) {
    q->writeCount.store(q->writeCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    wake(q->event, itemKind(q));
}

// Checks for room itself and returns null on a full ring. Buffers are allocated on demand and
// travel with the writer: with 16 slots, w = 5 and r = 3, an empty slot 5 takes the buffer of slot
// 2, which was just read. A ring that stays nearly empty therefore needs only a few buffers,
// however many slots it has.
void* ks_write_ptr_reuse(ks_queue* q, int bytes) {
    if (!q || q->packetSlots) return nullptr;
    const int w = q->writeCount.load(std::memory_order_relaxed);
    const int r = q->readCount.load(std::memory_order_acquire);
    if (q->capacity + r - w <= 0) return nullptr;
    uint8_t*& b = bufferAt(q, w);
    // Slot r - 1 was released by the reader (acquire above) and is not the write slot unless only one slot is free;
    // the reader never looks at it again before the writer passes it, so its buffer may move. Before the first take
    // there is no such slot (and -1 taken modulo the capacity would name a slot that still waits to be read).
    if (r > 0) {
        uint8_t*& last = bufferAt(q, r - 1);
        // An empty write slot takes the released buffer whatever its size, and the check below
        // replaces it if it is too small. A slot that has a buffer swaps only for one that is
        // large enough, so a fitting buffer is not traded for a smaller one.
        if (&last != &b && last && (!b || bufferCapacity(last) >= bytes)) std::swap(b, last);
    }
    if (!b || bufferCapacity(b) < bytes) {
        freePictureBuffer(b);
        b = newPictureBuffer(bytes);
        if (!b) return nullptr;
        q->ownsBuffers = true;
    }
    return b + 4;
}

// Moves the frame's references into the picture and leaves `frame` blank for the next decode. Null
// makes the picture use its own planes again. If the holder cannot be allocated, `frame` is
// untouched and still the caller's.
void ks_picture_set_frame(void* payload, AVFrame* frame) {
    AVFrame*& held = frameOf(static_cast<uint8_t*>(payload) - 4);
    if (!frame) {
        if (held) av_frame_unref(held);
        return;
    }
    if (!held) held = av_frame_alloc();
    if (!held) return;
    // av_frame_move_ref overwrites its target without releasing it, so a frame left from the
    // slot's last use has to be dropped first.
    av_frame_unref(held);
    av_frame_move_ref(held, frame);
}

// These values describe planes stored in the buffer. While the picture holds a frame,
// ks_get_picture_planes takes the colours from the frame instead.
void ks_picture_set_color(void* payload, int colorspace, int colorRange) {
    int32_t* c = colorOf(static_cast<uint8_t*>(payload) - 4);
    c[0] = colorspace;
    c[1] = colorRange;
}

// The YUVJ formats mean full range by definition, so they win over whatever colorRange says.
bool ks_full_range(int format, int colorRange) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return colorRange == AVCOL_RANGE_JPEG;
    }
}

// A stream that names its colour space keeps it; otherwise the picture size decides. 1280 × 536
// gives BT.709 by its width, 720 × 576 gives SMPTE 170M.
int ks_picture_colorspace(int colorspace, int width, int height) {
    if (colorspace != AVCOL_SPC_UNSPECIFIED && colorspace != AVCOL_SPC_RESERVED) return colorspace;
    return width >= 1280 || height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

const AVFrame* ks_picture_frame(const void* payload) {
    if (!payload) return nullptr;
    const AVFrame* f = frameOfPayload(payload);
    // An unreferenced frame stays attached for reuse with data[0] null, so the pointer alone does
    // not tell whether the picture lies in a frame.
    return f && f->data[0] ? f : nullptr;
}

// `pitch` and `height` count only for planes stored in the buffer; a frame brings its own line
// sizes. With pitch 1920 and height 1080, U starts 2073600 bytes after Y and V 518400 after U. The
// pointers last only as long as the reader holds the picture.
ks_picture_planes ks_get_picture_planes(const void* payload, int pitch, int height) {
    ks_picture_planes p{};
    p.format = AV_PIX_FMT_NONE;
    p.colorspace = AVCOL_SPC_UNSPECIFIED;
    if (!payload) return p;
    const AVFrame* f = frameOfPayload(payload);
    if (f && f->data[0]) {
        for (int i = 0; i < 3; ++i) {
            p.data[i] = f->data[i];
            p.linesize[i] = f->linesize[i];
        }
        p.inFrame = true;
        p.format = f->format;
        p.colorspace = f->colorspace;
        p.fullRange = ks_full_range(f->format, f->color_range);
        return p;
    }
    const int32_t* c = colorOf(const_cast<uint8_t*>(static_cast<const uint8_t*>(payload)) - 4);
    p.format = AV_PIX_FMT_YUV420P;
    p.colorspace = c[0];
    p.fullRange = c[1] == AVCOL_RANGE_JPEG;
    const uint8_t* y = static_cast<const uint8_t*>(payload) + 4;
    const size_t ySize = static_cast<size_t>(pitch) * height;
    const size_t cSize = static_cast<size_t>(pitch / 2) * (height / 2);
    p.data[0] = y;
    p.data[1] = y + ySize;
    p.data[2] = y + ySize + cSize;
    p.linesize[0] = pitch;
    p.linesize[1] = p.linesize[2] = pitch / 2;
    return p;
}

// Accepts three separate planes of 8 to 16 bits with chroma at full or half size, and `layout` may
// be null to only ask. YUV420P gives {1, 1, 1, 8}, and 10-bit YUV420P in native byte order gives
// {1, 1, 2, 10}. NV12 is refused by the plane check, since its U and V share a plane.
bool ks_surface_layout(int format, ks_plane_layout* layout) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!d || d->nb_components != 3 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR)) return false;
    constexpr uint64_t kOther = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER |
                                AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_FLOAT;
    if (d->flags & kOther) return false;
    // Samples are uploaded as they lie in memory.
    const bool bigEndian = (d->flags & AV_PIX_FMT_FLAG_BE) != 0;
    // Byte order matters only for samples of two bytes, so 8-bit formats pass whatever their flag
    // says.
    if (bigEndian != (std::endian::native == std::endian::big) && d->comp[0].depth > 8) return false;
    const int depth = d->comp[0].depth;
    const int bytes = depth > 8 ? 2 : 1;
    if (depth < 8 || depth > 16 || d->log2_chroma_w > 1 || d->log2_chroma_h > 1) return false;
    for (int i = 0; i < 3; ++i)
        if (d->comp[i].plane != i || d->comp[i].step != bytes || d->comp[i].offset != 0 || d->comp[i].shift != 0 ||
            d->comp[i].depth != depth)
            return false;
    if (layout) *layout = {d->log2_chroma_w, d->log2_chroma_h, bytes, depth};
    return true;
}

// Drops what is queued by moving the reader's count up to the writer's. Nothing is freed: a packet
// or frame left in a slot stays there until the slot is written again or the queue is released.
// Since it changes the reader's side, the reader should be paused.
void ks_reset_queue(ks_queue* q) {
    if (!q) return;
    q->readCount.store(q->writeCount.load(std::memory_order_acquire), std::memory_order_release);
    q->bytesOut.store(q->bytesIn.load(std::memory_order_acquire), std::memory_order_release);
    wake(q->event, KS_EV_ALL);
}

int ks_get_queue_count(const ks_queue* q) {
    if (!q) return 0;
    return q->writeCount.load(std::memory_order_acquire) - q->readCount.load(std::memory_order_acquire);
}

// When the writer asks, the answer can only be too low: the reader may free more slots meanwhile,
// but no other thread fills them. Room found here is still there for the write that follows.
int ks_get_queue_available(const ks_queue* q) {
    if (!q) return 0;
    return q->capacity + q->readCount.load(std::memory_order_acquire) - q->writeCount.load(std::memory_order_acquire);
}

float ks_get_queue_filled_rate(const ks_queue* q) {
    if (!q) return 0;
    return static_cast<float>(ks_get_queue_count(q)) / static_cast<float>(q->capacity);
}

// ---- packet queues ----

ks_queue* ks_init_packet_queue(int capacity) {
    ks_queue* q = ks_init_queue(capacity, sizeof(AVPacket*));
    if (!q) return nullptr;
    q->packetSlots = true;
    // One sixteenth of the ring, but at least one slot: 64 for 1024 slots, 1 for 8.
    q->refillBatch = std::max(1, capacity / 16);
    q->packetBytes = static_cast<int*>(std::calloc(static_cast<size_t>(capacity), sizeof(int)));
    q->packetTimes = static_cast<float*>(std::calloc(static_cast<size_t>(capacity), sizeof(float)));
    if (!q->packetBytes || !q->packetTimes) {
        // packetSlots is already set, so the release takes the packet branch and frees whichever
        // of the two arrays was allocated.
        ks_release_queue(q);
        return nullptr;
    }
    // A slot gets its packet when a packet is written to it and gives it back when the reader is done: a queue of
    // tens of thousands of slots holds only the packets it carries.
    return q;
}

// Takes over the packet's data and leaves `pkt` blank, even when the packet is lost. The caller
// makes sure there is room.
void ks_add_packet_queue(ks_queue* q, AVPacket* pkt, float time) {
    const int w = q->writeCount.load(std::memory_order_relaxed);
    auto** at = reinterpret_cast<AVPacket**>(slotAt(q, w));
    if (!*at) *at = av_packet_alloc();
    AVPacket* slot = *at;
    if (!slot) {
        av_packet_unref(pkt); // out of memory: the packet is lost, the queue stays whole
        return;
    }
    // A reset can leave an old packet in the slot, and av_packet_move_ref would overwrite it
    // without releasing its data.
    av_packet_unref(slot);
    const int bytes = std::max(pkt->size, 0);
    // A negative time means unknown: the packet takes the time of the one before it, so it does
    // not distort ks_packet_queue_duration. The very first packet gets 0.
    if (time < 0) time = w > 0 ? q->packetTimes[slotIndex(q, w - 1)] : 0;
    q->packetBytes[slotIndex(q, w)] = bytes;
    q->packetTimes[slotIndex(q, w)] = time;
    // Counted before the packet is published, so the reader cannot add its bytes to bytesOut while
    // bytesIn still lacks them.
    q->bytesIn.store(q->bytesIn.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    av_packet_move_ref(slot, pkt);
    q->writeCount.store(w + 1, std::memory_order_release);
    wake(q->event, KS_EV_PACKETS);
}

int64_t ks_packet_queue_bytes(const ks_queue* q) {
    if (!q) return 0;
    return q->bytesIn.load(std::memory_order_acquire) - q->bytesOut.load(std::memory_order_acquire);
}

// The span from the oldest packet's time to the newest's: times 2.0 to 5.5 give 3.5 s. The length
// of the last packet is not included, so a single packet counts as 0. Meant for the writer's
// thread, which is why writeCount is loaded relaxed.
float ks_packet_queue_duration(const ks_queue* q) {
    if (!q || !q->packetTimes) return 0;
    const int w = q->writeCount.load(std::memory_order_relaxed);
    const int r = q->readCount.load(std::memory_order_acquire);
    if (w - r < 2) return 0;
    return q->packetTimes[slotIndex(q, w - 1)] - q->packetTimes[slotIndex(q, r)];
}

// The packet still belongs to the queue, and ks_get_queue_done frees it. A reader that wants to
// keep the data moves or references it before that.
AVPacket* ks_get_packet_queue(ks_queue* q) {
    void* slot = ks_get_queue(q);
    return slot ? *static_cast<AVPacket**>(slot) : nullptr;
}

// Unlike ks_reset_queue alone, this releases the data of the queued packets at once. It takes
// items as the reader does, so the reader must not run beside it.
void ks_flush_packet_queue(ks_queue* q) {
    if (!q) return;
    while (AVPacket* p = ks_get_packet_queue(q)) {
        av_packet_unref(p);
        ks_get_queue_done(q);
    }
    ks_reset_queue(q);
}

// ---- PCM byte ring ----

ks_stream_queue* ks_init_stream_queue(int bytes) {
    if (bytes <= 0) return nullptr;
    auto* r = new ks_stream_queue;
    r->buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (!r->buffer) {
        delete r;
        return nullptr;
    }
    r->capacity = bytes;
    return r;
}

void ks_release_stream_queue(ks_stream_queue* r) {
    if (!r) return;
    std::free(r->buffer);
    delete r;
}

void ks_set_stream_sample_rate(ks_stream_queue* r, int rate) {
    r->sampleRate.store(rate);
}

// Both positions go back to 0, so neither side may be using the ring. The clock is unset until
// ks_set_stream_time runs again.
void ks_reset_stream_queue(ks_stream_queue* r) {
    if (!r) return;
    r->readPos.store(0);
    r->writePos.store(0);
    r->timeOrigin.store(KS_STREAM_TIME_UNSET);
    wake(r->event, KS_EV_PCM_READ);
}

// Copies in two parts when the data crosses the end of the buffer: with capacity 100 and position
// 90, 30 bytes go as 10 at the end and 20 at the start. `length` must not exceed
// ks_stream_write_available, or unread sound is overwritten.
void ks_stream_write(ks_stream_queue* r, const void* bytes, int length) {
    if (length <= 0) return;
    const int64_t w = r->writePos.load(std::memory_order_relaxed);
    const int64_t at = w % r->capacity;
    const int64_t first = std::min<int64_t>(length, r->capacity - at);
    std::memcpy(r->buffer + at, bytes, static_cast<size_t>(first));
    if (first < length)
        std::memcpy(r->buffer, static_cast<const uint8_t*>(bytes) + first, static_cast<size_t>(length - first));
    r->writePos.store(w + length, std::memory_order_release);
    wake(r->event, KS_EV_PCM);
}

int ks_stream_write_available(const ks_stream_queue* r) {
    return static_cast<int>(r->capacity + r->readPos.load(std::memory_order_acquire) -
                            r->writePos.load(std::memory_order_acquire));
}

int ks_stream_read_available(const ks_stream_queue* r) {
    return static_cast<int>(r->writePos.load(std::memory_order_acquire) - r->readPos.load(std::memory_order_acquire));
}

// The bytes readable in one piece from ks_stream_read_ptr. With capacity 100, position 90 and 30
// bytes buffered it returns 10, and after ks_stream_read_done(10) the other 20.
int ks_stream_read_available_once(const ks_stream_queue* r) {
    const int64_t rd = r->readPos.load(std::memory_order_acquire);
    const int64_t avail = r->writePos.load(std::memory_order_acquire) - rd;
    if (avail <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(avail, r->capacity - rd % r->capacity));
}

uint8_t* ks_stream_read_ptr(ks_stream_queue* r) {
    return r->buffer + r->readPos.load(std::memory_order_relaxed) % r->capacity;
}

void ks_stream_read_done(ks_stream_queue* r, int bytes) {
    r->readPos.store(r->readPos.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    wake(r->event, KS_EV_PCM_READ);
}

// Milliseconds of buffered sound. A frame of 16-bit stereo is 4 bytes, and 1000 / 4 = 250: 19200
// bytes at 48000 Hz are 100 ms. The product is taken in 64 bits so that a large ring cannot
// overflow it.
int ks_stream_read_available_time(const ks_stream_queue* r) {
    const int rate = r->sampleRate.load();
    if (rate <= 0) return 0;
    return static_cast<int>(static_cast<int64_t>(ks_stream_read_available(r)) * 250 / rate);
}

float ks_stream_buffered_time(const ks_stream_queue* r) {
    const int rate = r->sampleRate.load();
    if (rate <= 0) return 0;
    return static_cast<float>(static_cast<double>(ks_stream_read_available(r) / 4) / rate);
}

// Media time of the next byte to be read. -1 means that no time or rate is set; a time before zero
// is returned as 0, so the two cannot be confused.
float ks_get_stream_time(const ks_stream_queue* r) {
    const double origin = r->timeOrigin.load(std::memory_order_acquire);
    const int rate = r->sampleRate.load();
    if (origin == KS_STREAM_TIME_UNSET || rate <= 0) return -1;
    const double t = origin + static_cast<double>(r->readPos.load(std::memory_order_acquire) / 4) / rate;
    return t < 0 ? 0.0f : static_cast<float>(t);
}

// The same clock in double and without the clamp, so a time slightly below zero stays visible. NAN
// stands for unset here, since -1 could be a real value.
double ks_stream_time(const ks_stream_queue* r) {
    const double origin = r->timeOrigin.load(std::memory_order_acquire);
    const int rate = r->sampleRate.load();
    if (origin == KS_STREAM_TIME_UNSET || rate <= 0) return NAN;
    return origin + static_cast<double>(r->readPos.load(std::memory_order_acquire) / 4) / rate;
}

// `seconds` is the media time of the next byte to be written, and the stored origin is the time
// that byte position 0 would have. At 48000 Hz, 12.5 s at write position 1920000 (10 s) gives
// origin 2.5, and a reader at 960000 (5 s) then reads 7.5. The origin depends on the rate, so set
// the time again after changing the rate.
void ks_set_stream_time(ks_stream_queue* r, double seconds) {
    const int rate = r->sampleRate.load();
    if (rate <= 0) return;
    const double origin = seconds - static_cast<double>(r->writePos.load(std::memory_order_relaxed) / 4) / rate;
    r->timeOrigin.store(origin, std::memory_order_release);
}

// Moves the reader ahead without playing, so it belongs to the reader's side. The step is cut to
// whole 4-byte frames, which keeps left and right in place, and to what is buffered: 0.1 s at
// 48000 Hz is 19200 bytes. Negative times are ignored.
void ks_stream_skip_time(ks_stream_queue* r, float seconds) {
    const int64_t n = static_cast<int64_t>(static_cast<double>(seconds) * 4 * r->sampleRate.load());
    if (n < 0) return;
    const int64_t avail = ks_stream_read_available(r);
    const int64_t step = std::min<int64_t>(n & ~int64_t(3), avail);
    r->readPos.store(r->readPos.load(std::memory_order_relaxed) + step, std::memory_order_release);
    wake(r->event, KS_EV_PCM_READ);
}

// ---- pool ----

ks_alloc_pool* ks_init_alloc(int count) {
    auto* pool = new ks_alloc_pool;
    pool->count = count > 0 ? count : 0;
    // One entry more than asked for, so the array ends in a null and a pool of 0 still gets a real
    // allocation.
    pool->buffers = static_cast<uint8_t**>(std::calloc(static_cast<size_t>(pool->count) + 1, sizeof(uint8_t*)));
    return pool;
}

// Writes 1 into the word before every payload, the same mark that ks_free_alloc leaves on a single
// buffer. The memory itself is kept.
void ks_reset_alloc(ks_alloc_pool* pool) {
    if (!pool) return;
    const int one = 1;
    for (int i = 0; i < pool->count; ++i)
        if (pool->buffers[i]) std::memcpy(pool->buffers[i], &one, 4);
}

// Finds the buffer by its payload address, 4 bytes past its start. A pointer that is not from this
// pool matches nothing and is ignored.
void ks_free_alloc(ks_alloc_pool* pool, void* payload) {
    if (!pool) return;
    const int one = 1;
    for (int i = 0; i < pool->count; ++i)
        if (pool->buffers[i] && pool->buffers[i] + 4 == payload) std::memcpy(pool->buffers[i], &one, 4);
}

// Stops at the first null, so the pool has to be filled from the front without gaps. The buffers
// go to free() as they are, so they must start at their allocation, unlike the picture buffers
// above with their lead.
void ks_release_alloc(ks_alloc_pool* pool) {
    if (!pool) return;
    for (int i = 0; i < pool->count && pool->buffers[i]; ++i)
        std::free(pool->buffers[i]);
    std::free(pool->buffers);
    delete pool;
}
