/*
 * Runs each listing or sort on a detached thread and passes its result back to the main thread
 * only if its serial is still the newest of its kind. The threads and the posted blocks hold the
 * shared state, not the jobs object, so that object may be destroyed while they run. Listings and
 * sorts count separately, so starting one leaves the other's result valid.
 */
#include "FolderView/FolderListJobs.h"

#include "FolderView/ThumbnailRules.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadPriority.h"

#include <atomic>
#include <thread>

namespace library {

// Shared with the workers. The serials change on the main thread only (workers read them to stop early); the
// pending serials say which result the main thread still waits for.
struct FolderListJobs::State {
    std::atomic<uint64_t> listSerial{0};
    std::atomic<uint64_t> sortSerial{0};
    uint64_t pendingList = 0;
    uint64_t pendingSort = 0;
};

FolderListJobs::FolderListJobs() : m_state(std::make_shared<State>()) {}

FolderListJobs::~FolderListJobs() {
    cancel();
}

void FolderListJobs::list(const QString& path, uint8_t mode, bool descending, Done done) {
    const uint64_t serial = ++m_state->listSerial;
    m_state->pendingList = serial;
    std::thread([state = m_state, serial, path, mode, descending, done = std::move(done)]() mutable {
        platform::runInBackground("ks-listing");
        // Handed to the directory read so that it can stop midway, and asked once more before the
        // costly sort.
        auto superseded = [&] { return state->listSerial.load() != serial; };
        FolderList list = FolderUtils::listFolder(path, superseded);
        if (superseded()) return;
        FolderUtils::sortPathArray(list, mode, descending, path);
        FolderList grid = thumbs::gridList(list);
        platform::dispatchMain([state, serial, list = std::move(list), grid = std::move(grid), done = std::move(done)] {
            // A newer job may start after this block was posted: with listing 1 waiting here,
            // starting listing 2 makes the serial 2, so 1 is dropped and pendingList stays 2.
            if (state->listSerial.load() != serial) return;
            // Cleared before the callback, which therefore sees isListing() as false and may start
            // another listing without its mark being wiped afterwards.
            state->pendingList = 0;
            done(list, grid);
        });
    }).detach();
}

void FolderListJobs::sort(const FolderList& list, uint8_t mode, bool descending, const QString& folder, Done done) {
    const uint64_t serial = ++m_state->sortSerial;
    m_state->pendingSort = serial;
    // The init capture makes the thread's own list, so sorting reorders that and not the caller's.
    std::thread([state = m_state, serial, list = list, mode, descending, folder, done = std::move(done)]() mutable {
        platform::runInBackground("ks-sort");
        FolderUtils::sortPathArray(list, mode, descending, folder);
        FolderList grid = thumbs::gridList(list);
        platform::dispatchMain([state, serial, list = std::move(list), grid = std::move(grid), done = std::move(done)] {
            if (state->sortSerial.load() != serial) return;
            state->pendingSort = 0;
            done(list, grid);
        });
    }).detach();
}

void FolderListJobs::cancel() {
    // Raising the serials without starting a job leaves no running job with a matching one.
    ++m_state->listSerial;
    ++m_state->sortSerial;
    m_state->pendingList = m_state->pendingSort = 0;
}

void FolderListJobs::cancelSort() {
    ++m_state->sortSerial;
    m_state->pendingSort = 0;
}

bool FolderListJobs::isListing() const {
    return m_state->pendingList != 0;
}

bool FolderListJobs::isSorting() const {
    return m_state->pendingSort != 0;
}

void releaseInBackground(FolderList list) {
    if (list.isEmpty()) return;
    // The caller has to move its list in; a reference it keeps would hold the entries alive past
    // this thread.
    std::thread([list = std::move(list)]() mutable {
        platform::runInBackground("ks-release");
        list = FolderList();
    }).detach();
}

} // namespace library
