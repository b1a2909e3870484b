// The audio queue without a sound device: a driver that cannot come up falls back to SDL's "dummy" driver, which
// still pulls buffers at the real rate, so a clock driven by the callbacks keeps running.
#include "platform/av/AudioQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// SDL's audio threads of this process ("SDLAudioP1" ...): each wakes once a period while it exists, paused or not.
int sdlAudioThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind("SDLAudio", 0) == 0) ++n;
    }
    return n;
}

} // namespace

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
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(queue->start());
    // It keeps pulling: each buffer handed back is played and comes back again.
    const auto deadline = t0 + std::chrono::minutes(2);
    while (callbacks.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(callbacks.load(), 4);
    // Never faster than the real rate (a busy machine can only make it slower): no more played than the time since
    // the start holds, give or take the one buffer the driver may take ahead.
    const int64_t played = queue->bytesPlayed();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(played, 4 * 48000);
    EXPECT_LE(played, 192000.0 * elapsed + 48000);

    // Paused, nothing more is pulled (the pause holds the device, so no pull is under way once it returns); a reset
    // drops the queued buffers without handing them back.
    queue->pause();
    // A pause keeps the device for a while, so that play goes on at once after a seek or a short pause.
    EXPECT_TRUE(queue->isDeviceOpen());
    const int64_t atPause = queue->bytesPlayed();
    int before = callbacks.load();
    // ... and once the pause has lasted a few seconds, no audio thread is left to wake; nothing played meanwhile.
    const auto closing = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // (The audio thread is gone before the close that waits for it returns.)
    while ((sdlAudioThreads() != 0 || queue->isDeviceOpen()) && std::chrono::steady_clock::now() < closing)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sdlAudioThreads(), 0);
    EXPECT_EQ(queue->bytesPlayed(), atPause);
    EXPECT_FALSE(queue->isDeviceOpen());
    queue->reset();
    EXPECT_EQ(queue->queuedBufferCount(), 0);
    EXPECT_EQ(callbacks.load(), before);

    // Started again, it plays on from what is queued then.
    platform::AudioQueueBuffer* more = queue->allocateBuffer(19200);
    more->dataSize = 19200;
    ASSERT_TRUE(queue->enqueueBuffer(more));
    ASSERT_TRUE(queue->start());
    const auto restarted = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (queue->bytesPlayed() == atPause && std::chrono::steady_clock::now() < restarted)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(queue->bytesPlayed(), atPause);
    EXPECT_EQ(sdlAudioThreads(), 1);
    queue->pause();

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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (queue->isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(queue->isRunning());
    EXPECT_EQ(queue->bytesPlayed(), 19200);
}

// A queue disposed of while it plays: the callback is done with once the call returns (what it touches may go at
// once), and a queue opened straight after, on the dummy driver's one device, still opens and plays.
TEST(AudioQueue, DisposedInTheBackgroundWhilePlaying) {
    struct Owner {
        std::atomic<int> calls{0};
        std::atomic<bool> gone{false};
        std::atomic<int> callsAfterGone{0};
    };
    auto owner = std::make_shared<Owner>();
    auto refill = [owner](platform::AudioQueue& q, platform::AudioQueueBuffer* b) {
        ++owner->calls;
        if (owner->gone) ++owner->callsAfterGone;
        b->dataSize = static_cast<int>(b->data.size());
        q.enqueueBuffer(b);
    };
    auto first = platform::AudioQueue::createOutput(48000, 2, refill);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 3; ++i) {
        platform::AudioQueueBuffer* b = first->allocateBuffer(4800); // 25 ms each: handed back every period
        b->dataSize = 4800;
        first->enqueueBuffer(b);
    }
    ASSERT_TRUE(first->start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (owner->calls.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(owner->calls.load(), 3);

    platform::AudioQueue::disposeInBackground(std::move(first));
    owner->gone = true;

    std::atomic<int> secondCalls{0};
    auto second =
        platform::AudioQueue::createOutput(48000, 2, [&](platform::AudioQueue& q, platform::AudioQueueBuffer* b) {
            ++secondCalls;
            q.enqueueBuffer(b);
        });
    ASSERT_NE(second, nullptr);
    platform::AudioQueueBuffer* b = second->allocateBuffer(4800);
    b->dataSize = 4800;
    second->enqueueBuffer(b);
    ASSERT_TRUE(second->start());
    const auto playing = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (secondCalls.load() < 2 && std::chrono::steady_clock::now() < playing)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(secondCalls.load(), 2);
    // The first queue's audio thread has ended by now (the second took the one device), and never called back
    // after its disposal.
    EXPECT_EQ(owner->callsAfterGone.load(), 0);
    EXPECT_EQ(sdlAudioThreads(), 1);
    second->pause();
}

// The start's first period handed to the device is told once, to the last function given, after the sound was handed.
TEST(AudioQueue, TellsOnceWhenTheDeviceTakesItsFirstPeriod) {
    auto queue =
        platform::AudioQueue::createOutput(48000, 2, [](platform::AudioQueue& q, platform::AudioQueueBuffer* b) {
            b->dataSize = static_cast<int>(b->data.size());
            q.enqueueBuffer(b);
        });
    ASSERT_NE(queue, nullptr);
    for (int i = 0; i < 3; ++i) {
        platform::AudioQueueBuffer* b = queue->allocateBuffer(4800);
        b->dataSize = 4800;
        queue->enqueueBuffer(b);
    }
    std::atomic<int> replaced{0}, told{0};
    std::atomic<int64_t> handedWhenTold{-1};
    queue->whenTaking([&] { ++replaced; });
    queue->whenTaking([&] {
        handedWhenTold = queue->bytesPlayed();
        ++told;
    });
    ASSERT_TRUE(queue->start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (told.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(told.load(), 1);
    EXPECT_GT(handedWhenTold.load(), 0);
    // Several periods later it still was told once.
    const int64_t later = handedWhenTold.load() + 4 * 4800;
    while (queue->bytesPlayed() < later && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(queue->bytesPlayed(), later);
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(replaced.load(), 0);
    queue->pause();
}
