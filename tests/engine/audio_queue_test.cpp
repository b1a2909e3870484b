// The audio queue without a sound device: a driver that cannot come up falls back to SDL's "dummy" driver, which
// still pulls buffers at the real rate, so a clock driven by the callbacks keeps running.
#include "platform/av/AudioQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

TEST(AudioQueue, FallsBackToTheDummyDriverAndPullsAtTheRealRate) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    std::atomic<int> callbacks{0};
    auto queue =
        platform::AudioQueue::createOutput(48000, 2, [&](platform::AudioQueue& q, platform::AudioQueueBuffer* b) {
            ++callbacks;
            b->dataSize = static_cast<int>(b->data.size());
            q.enqueueBuffer(b);
        });
    ASSERT_NE(queue, nullptr);
    EXPECT_STREQ(queue->driverName(), "dummy");
    for (int i = 0; i < 3; ++i) {
        platform::AudioQueueBuffer* b = queue->allocateBuffer(48000); // 0.25 s each
        b->dataSize = 48000;
        ASSERT_TRUE(queue->enqueueBuffer(b));
    }
    ASSERT_TRUE(queue->start());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = queue->bytesPlayed() / elapsed;
    // About the real rate: never faster, and slower only by what a loaded machine's late wake-ups cost.
    EXPECT_LT(rate, 192000.0 * 1.15);
    EXPECT_GT(rate, 192000.0 * 0.5);
    EXPECT_GE(callbacks.load(), 4);

    // Paused, nothing more is pulled; a reset drops the queued buffers without handing them back.
    queue->pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int64_t played = queue->bytesPlayed();
    int before = callbacks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(queue->bytesPlayed(), played);
    queue->reset();
    EXPECT_EQ(queue->queuedBufferCount(), 0);
    EXPECT_EQ(callbacks.load(), before);

    // A buffer the queue did not allocate is refused.
    platform::AudioQueueBuffer stray;
    stray.data.resize(16);
    EXPECT_FALSE(queue->enqueueBuffer(&stray));
}

TEST(AudioQueue, StopAfterDrainPlaysWhatIsQueued) {
    auto queue =
        platform::AudioQueue::createOutput(48000, 2, [](platform::AudioQueue&, platform::AudioQueueBuffer*) {});
    ASSERT_NE(queue, nullptr);
    platform::AudioQueueBuffer* b = queue->allocateBuffer(19200); // 0.1 s
    b->dataSize = 19200;
    queue->enqueueBuffer(b);
    queue->start();
    queue->stop(false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (queue->isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(queue->isRunning());
    EXPECT_EQ(queue->bytesPlayed(), 19200);
}
