// The core's rings: slot ring, packet queue, picture buffers, PCM byte ring with media time, and two-thread transfer.
#include "engine/ks_decoder.h"
#include "engine/ks_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

TEST(CoreQueue, SlotRingCountsWrapsAndRefusesWhenFull) {
    ks_queue* q = ks_init_queue(240, 4);
    for (int i = 0; i < 240; ++i) {
        ASSERT_GT(ks_get_queue_available(q), 0);
        ks_add_queue(q, &i);
    }
    EXPECT_EQ(ks_get_queue_available(q), 0);
    EXPECT_EQ(ks_get_queue_count(q), 240);
    EXPECT_FLOAT_EQ(ks_get_queue_filled_rate(q), 1.0f);
    EXPECT_EQ(nullptr, ks_get_queue_index(q, 240));
    EXPECT_EQ(239, *static_cast<int*>(ks_get_queue_index(q, 239)));
    // Counters keep growing past the capacity; slots are reused in order.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 240; ++i) {
            EXPECT_EQ(round * 240 + i, *static_cast<int*>(ks_get_queue(q)));
            ks_get_queue_done(q);
            const int v = (round + 1) * 240 + i;
            ks_add_queue(q, &v);
        }
    EXPECT_EQ(q->writeCount.load(), 4 * 240);
    ks_reset_queue(q);
    EXPECT_EQ(nullptr, ks_get_queue(q));
    EXPECT_EQ(0, ks_get_queue_count(q));
    ks_release_queue(q);

    EXPECT_EQ(nullptr, ks_get_queue(nullptr));
    EXPECT_EQ(0, ks_get_queue_count(nullptr));
    EXPECT_EQ(0.0f, ks_get_queue_filled_rate(nullptr));
    EXPECT_EQ(nullptr, ks_get_queue_ptr(nullptr));
}

TEST(CoreQueue, PictureBuffersAreAllocatedOnceAndGrowPerSlot) {
    ks_queue* q = ks_init_queue(3, sizeof(void*));
    EXPECT_EQ(nullptr, ks_get_queue_ptr(q));
    EXPECT_EQ(nullptr, ks_write_ptr_with_size(q, 100)); // no buffer yet
    ks_pre_alloc(q, 100);
    void* a = ks_write_ptr_with_size(q, 100);
    ASSERT_NE(nullptr, a);
    std::memset(a, 7, 100);
    ks_write_ptr_done(q);
    // A larger picture replaces only its own slot's buffer.
    void* b = ks_write_ptr_with_size(q, 5000);
    ASSERT_NE(nullptr, b);
    std::memset(b, 9, 5000);
    ks_write_ptr_done(q);
    EXPECT_EQ(a, ks_get_queue_ptr(q));
    EXPECT_EQ(b, ks_peek_queue_ptr(q, 1));
    EXPECT_EQ(9, static_cast<uint8_t*>(ks_peek_queue_ptr(q, 1))[4999]);
    ks_get_queue_done(q);
    ks_get_queue_done(q);
    EXPECT_EQ(nullptr, ks_get_queue_ptr(q));
    // A reset that left the reader ahead is repaired by the next read.
    q->readCount.store(q->writeCount.load() + 2);
    EXPECT_EQ(nullptr, ks_get_queue_ptr(q));
    EXPECT_EQ(q->readCount.load(), q->writeCount.load());
    ks_free_pre_alloc(q);
    EXPECT_EQ(nullptr, ks_write_ptr(q));
    ks_release_queue(q);
}

TEST(CoreQueue, PacketQueueMovesReferences) {
    ks_queue* q = ks_init_packet_queue(4);
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, av_new_packet(pkt, 16 + i));
        pkt->pts = i;
        ks_add_packet_queue(q, pkt);
        EXPECT_EQ(nullptr, pkt->buf); // the queue took the reference
    }
    EXPECT_EQ(0, ks_get_queue_available(q));
    AVPacket* head = ks_get_packet_queue(q);
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(0, head->pts);
    EXPECT_EQ(16, head->size);
    av_packet_unref(head);
    ks_get_queue_done(q);
    ks_flush_packet_queue(q);
    EXPECT_EQ(0, ks_get_queue_count(q));
    av_packet_free(&pkt);
    ks_release_queue(q);
}

TEST(CoreQueue, PcmRingWrapsAndKeepsMediaTime) {
    ks_stream_queue* r = ks_init_stream_queue(4000);
    ks_set_stream_sample_rate(r, 1000);
    EXPECT_EQ(-1.0f, ks_get_stream_time(r));
    std::vector<uint8_t> block(3000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i);
    ks_stream_write(r, block.data(), 3000);
    EXPECT_EQ(1000, ks_stream_write_available(r));
    EXPECT_EQ(3000, ks_stream_read_available(r));
    EXPECT_EQ(750, ks_stream_read_available_time(r)); // 3000 × 250 / 1000
    ks_stream_read_done(r, 2000);
    // A block crossing the end stores its tail at the start.
    ks_stream_write(r, block.data(), 2500);
    EXPECT_EQ(2000, ks_stream_read_available_once(r)); // up to the end of the buffer
    EXPECT_EQ(0, std::memcmp(r->buffer, block.data() + 1000, 1500));
    EXPECT_EQ(0, std::memcmp(r->buffer + 3000, block.data(), 1000));

    // The write position carries the time set; reads advance it.
    ks_set_stream_time(r, 10.0);
    EXPECT_FLOAT_EQ(10.0f - 3500 / 4 / 1000.0f, ks_get_stream_time(r));
    ks_stream_skip_time(r, -1.0f);
    EXPECT_EQ(3500, ks_stream_read_available(r));
    ks_stream_skip_time(r, 0.5f); // 2000 bytes
    EXPECT_EQ(1500, ks_stream_read_available(r));
    EXPECT_FLOAT_EQ(10.0f - 1500 / 4 / 1000.0f, ks_get_stream_time(r));
    ks_stream_skip_time(r, 100.0f); // more than buffered: empties it exactly
    EXPECT_EQ(0, ks_stream_read_available(r));
    EXPECT_EQ(0, ks_stream_read_available_once(r));
    EXPECT_FLOAT_EQ(10.0f, ks_get_stream_time(r));
    // An origin before zero reads as 0, never negative.
    ks_set_stream_time(r, -50.0);
    EXPECT_EQ(0.0f, ks_get_stream_time(r));
    ks_reset_stream_queue(r);
    EXPECT_EQ(-1.0f, ks_get_stream_time(r));
    ks_release_stream_queue(r);
}

TEST(CoreQueue, PictureCapacityFollowsSizeAndMemoryClass) {
    struct Case {
        int w, h, memoryClass, capacity;
    } cases[] = {{1920, 1080, 0, 33}, {640, 480, 0, 100}, {1920, 1080, 2, 13}, {1280, 720, 0, 75},
                 {1920, 1080, 1, 16}, {320, 240, 2, 40},  {3840, 2160, 0, 33}};
    for (const auto& c : cases)
        EXPECT_EQ(c.capacity, ks_picture_capacity(c.w, c.h, c.memoryClass))
            << c.w << "x" << c.h << " " << c.memoryClass;
}

// One writer and one reader per ring: everything arrives once, in order.
TEST(CoreQueue, TwoThreadTransferLosesAndDuplicatesNothing) {
    constexpr int kItems = 200000;
    ks_queue* q = ks_init_queue(64, sizeof(void*));
    ks_pre_alloc(q, 64);
    ks_stream_queue* r = ks_init_stream_queue(4096);
    ks_set_stream_sample_rate(r, 48000);

    std::thread writer([&] {
        std::mt19937 rng(1);
        for (int i = 0; i < kItems;) {
            if (ks_get_queue_available(q) > 0) {
                auto* p = static_cast<int*>(ks_write_ptr_with_size(q, 64));
                p[0] = i;
                p[15] = ~i;
                ks_write_ptr_done(q);
                ++i;
            } else if (rng() % 64 == 0) {
                std::this_thread::yield();
            }
        }
        uint32_t next = 0;
        while (next < kItems) {
            int n = std::min<int>(ks_stream_write_available(r) / 4, static_cast<int>(rng() % 300) + 1);
            n = std::min<int>(n, kItems - static_cast<int>(next));
            std::vector<uint32_t> words(n);
            for (auto& w : words)
                w = next++;
            ks_stream_write(r, words.data(), n * 4);
        }
    });
    int expected = 0;
    bool ok = true;
    while (expected < kItems) {
        if (auto* p = static_cast<int*>(ks_get_queue_ptr(q))) {
            ok = ok && p[0] == expected && p[15] == ~expected;
            ++expected;
            ks_get_queue_done(q);
        }
    }
    uint32_t word = 0;
    while (word < kItems) {
        const int n = ks_stream_read_available_once(r) / 4 * 4;
        if (n == 0) continue;
        const uint8_t* p = ks_stream_read_ptr(r);
        for (int i = 0; i < n; i += 4) {
            uint32_t v;
            std::memcpy(&v, p + i, 4);
            ok = ok && v == word;
            ++word;
        }
        ks_stream_read_done(r, n);
    }
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(0, ks_get_queue_count(q));
    ks_release_queue(q);
    ks_release_stream_queue(r);
}

// The picture writer takes the buffer the reader released last: a reader that keeps up leaves two buffers in use,
// one that lags gets one per waiting picture, and no buffer ever moves from under a picture not yet read. The
// planes after the 4-byte time start on a 64-byte boundary.
TEST(CoreQueue, PictureBuffersAreReusedHotAndNeverMovedUnderAPicture) {
    constexpr int kBytes = 4096;
    ks_queue* q = ks_init_queue(8, sizeof(void*));
    auto buffers = [q] {
        int n = 0;
        for (int i = 0; i < q->capacity; ++i)
            n += reinterpret_cast<uint8_t**>(q->slots)[i] != nullptr;
        return n;
    };
    auto write = [q](int value) {
        auto* p = static_cast<uint8_t*>(ks_write_ptr_reuse(q, kBytes));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p + 4) % 64);
        std::memset(p, value & 0xff, kBytes);
        ks_write_ptr_done(q);
    };
    for (int i = 0; i < 50; ++i) {
        write(i);
        ASSERT_NE(nullptr, ks_get_queue_ptr(q));
        ks_get_queue_done(q);
    }
    EXPECT_LE(buffers(), 2);

    std::mt19937 rng(7);
    int written = 0, read = 0;
    for (int step = 0; step < 5000; ++step) {
        if (rng() % 2 && ks_get_queue_available(q) > 0) {
            write(written++);
        } else if (auto* p = static_cast<uint8_t*>(ks_get_queue_ptr(q))) {
            bool intact = true;
            for (int i = 0; i < kBytes; ++i)
                intact = intact && p[i] == (read & 0xff);
            ASSERT_TRUE(intact) << "picture " << read;
            ++read;
            ks_get_queue_done(q);
        }
    }
    EXPECT_GT(read, 1000);
    EXPECT_LE(buffers(), q->capacity);
    ks_release_queue(q);

    // A queue filled before its first picture is read, at a capacity that is not a power of two (33 at 1080p): every
    // picture is still there, in order, with its own buffer.
    for (int capacity : {33, 15, 8}) {
        SCOPED_TRACE(capacity);
        ks_queue* fresh = ks_init_queue(capacity, sizeof(void*));
        for (int i = 0; i < capacity; ++i) {
            auto* p = static_cast<uint8_t*>(ks_write_ptr_reuse(fresh, kBytes));
            ASSERT_NE(nullptr, p);
            std::memset(p, i, kBytes);
            ks_write_ptr_done(fresh);
        }
        for (int i = 0; i < capacity; ++i) {
            auto* p = static_cast<uint8_t*>(ks_get_queue_ptr(fresh));
            ASSERT_NE(nullptr, p) << "picture " << i;
            EXPECT_EQ(i, p[0]) << "picture " << i;
            EXPECT_EQ(i, p[kBytes - 1]) << "picture " << i;
            ks_get_queue_done(fresh);
        }
        ks_release_queue(fresh);
    }
}

// A picture may keep its planes in a decoded frame: the slot holds a reference, the reader sees the frame's planes
// and row lengths, and the reference goes back as soon as the reader is done (not when the slot is written again).
// A picture written with its planes after the time in the same slot later no longer reports the frame.
TEST(CoreQueue, PictureFramesAreHeldUntilTheReaderIsDone) {
    AVFrame* decoded = av_frame_alloc();
    decoded->format = 0; // yuv420p
    decoded->width = 100;
    decoded->height = 50;
    ASSERT_EQ(0, av_frame_get_buffer(decoded, 0));
    AVBufferRef* watch = av_buffer_ref(decoded->buf[0]);
    uint8_t* const y = decoded->data[0];
    const int yLine = decoded->linesize[0], uLine = decoded->linesize[1];

    ks_queue* q = ks_init_queue(2, sizeof(void*));
    void* payload = ks_write_ptr_reuse(q, 4);
    ASSERT_NE(nullptr, payload);
    ks_picture_set_frame(payload, decoded);
    EXPECT_EQ(nullptr, decoded->buf[0]);
    ks_write_ptr_done(q);
    EXPECT_EQ(2, av_buffer_get_ref_count(watch));

    const ks_picture_planes p = ks_get_picture_planes(ks_get_queue_ptr(q), 999, 999);
    EXPECT_TRUE(p.inFrame);
    EXPECT_EQ(y, p.data[0]);
    EXPECT_EQ(yLine, p.linesize[0]);
    EXPECT_EQ(uLine, p.linesize[1]);
    ks_get_queue_done(q);
    EXPECT_EQ(1, av_buffer_get_ref_count(watch));

    // Both slots written with planes of their own: the buffer that held the frame is reused and reports its own.
    for (int i = 0; i < 2; ++i) {
        auto* own = static_cast<uint8_t*>(ks_write_ptr_reuse(q, 64 * 4 * 3 / 2 + 4));
        ks_picture_set_frame(own, nullptr);
        ks_write_ptr_done(q);
        const ks_picture_planes c = ks_get_picture_planes(ks_get_queue_ptr(q), 64, 4);
        EXPECT_FALSE(c.inFrame);
        EXPECT_EQ(own + 4, c.data[0]);
        EXPECT_EQ(own + 4 + 64 * 4, c.data[1]);
        EXPECT_EQ(own + 4 + 64 * 4 + 32 * 2, c.data[2]);
        EXPECT_EQ(32, c.linesize[2]);
        ks_get_queue_done(q);
    }

    // A frame still queued when the queue goes is released with it.
    decoded->format = 0;
    decoded->width = 100;
    decoded->height = 50;
    ASSERT_EQ(0, av_frame_get_buffer(decoded, 0));
    av_buffer_unref(&watch);
    watch = av_buffer_ref(decoded->buf[0]);
    ks_picture_set_frame(ks_write_ptr_reuse(q, 4), decoded);
    ks_write_ptr_done(q);
    ks_release_queue(q);
    EXPECT_EQ(1, av_buffer_get_ref_count(watch));
    av_buffer_unref(&watch);
    av_frame_free(&decoded);
}

// A waiter sleeps through changes it did not ask for: a writer waiting to refill a full packet queue is not woken by
// pictures, nor by every packet taken, only where the queue passes a mark (room for one, room for a run).
TEST(CoreQueue, RefillWaiterWakesOnlyAtTheQueuesMarks) {
    ks_event event;
    ks_queue* packets = ks_init_packet_queue(64);
    ks_queue* pictures = ks_init_queue(4, sizeof(void*));
    packets->event = pictures->event = &event;
    const int run = packets->refillBatch;
    ASSERT_GT(run, 2);
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(0, av_new_packet(pkt, 8));
        ks_add_packet_queue(packets, pkt);
    }
    std::atomic<int> checks{0};
    bool woke = false;
    std::thread writer([&] {
        woke = event.waitFor(
            60000,
            [&] {
                ++checks;
                return ks_get_queue_available(packets) >= run;
            },
            KS_EV_FLAGS | KS_EV_ROOM);
    });
    while (event.waiters.load() == 0)
        std::this_thread::yield();
    // The pauses only give a wrongly woken waiter the time to look again.
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(nullptr, ks_write_ptr_reuse(pictures, 16));
        ks_write_ptr_done(pictures);
        ks_get_queue_ptr(pictures);
        ks_get_queue_done(pictures);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < run; ++i) {
        av_packet_unref(ks_get_packet_queue(packets));
        ks_get_queue_done(packets);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    EXPECT_TRUE(woke);
    EXPECT_LE(checks.load(), 3); // first look, room for one, room for the run
    av_packet_free(&pkt);
    ks_release_queue(packets);
    ks_release_queue(pictures);
}
