#include "platform/foundation/LargeBlocks.h"

#include "platform/foundation/ThreadPriority.h"

#include <chrono>
#include <malloc.h>
#include <mutex>
#include <thread>

namespace platform {

namespace {
constexpr int kOwnMappingFrom = 1 << 20;
constexpr int kPictureHeapsUpTo = 32 << 20; // glibc's largest mapping threshold on 64-bit systems
std::mutex g_lock;
int g_pictureStreams = 0;

// A second from now, on a background thread, once the pipeline has wound down: the free memory of every heap goes
// back to the system.
void giveBackFreedMemory() {
    std::thread([] {
        runInBackground("ks-trim");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        malloc_trim(0);
    }).detach();
}
} // namespace

void keepLargeBlocksInMappings() {
    mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
}

void holdPicturesInHeaps() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pictureStreams++ == 0) mallopt(M_MMAP_THRESHOLD, kPictureHeapsUpTo);
}

void releasePicturesInHeaps() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_pictureStreams == 0 || --g_pictureStreams > 0) return;
        mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    }
    giveBackFreedMemory();
}

} // namespace platform
