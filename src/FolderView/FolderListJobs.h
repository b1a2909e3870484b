#pragma once
// Listing and sorting a folder list away from the main thread. A large folder takes a noticeable time to read and
// to sort; the work runs on a thread of its own and the finished list is handed to the main thread, so the window
// keeps answering meanwhile.
//
// Each kind of job (listings, sorts) keeps a serial on the main thread: a result lands only when no job of its
// kind was started after it. A listing that finishes after the user went to another folder, or the older of two
// listings of one folder, is dropped whole, never mixed with the newer one. Superseded listings also stop early.
// Each result comes with its grid list (the entries the grid shows), walked on the worker too.
#include "FolderView/FolderUtils.h"

#include <functional>
#include <memory>

namespace library {

class FolderListJobs {
public:
    // The sorted list and its grid list (thumbs::gridList), sharing the entries.
    using Done = std::function<void(FolderList list, FolderList grid)>;

    FolderListJobs();
    // Results still under way are dropped (their threads finish on their own).
    ~FolderListJobs();
    FolderListJobs(const FolderListJobs&) = delete;
    FolderListJobs& operator=(const FolderListJobs&) = delete;

    // Lists `path` and sorts it in `mode` (ascending unless `descending`); `done` runs on the main thread with the
    // sorted list, unless another listing was started or cancel() was called in the meantime.
    void list(const QString& path, uint8_t mode, bool descending, Done done);
    // Sorts `list` (a copy of the references; the entries are shared) in `mode`; `folder` is where dates that
    // entries lack are read. `done` as above, for sorts.
    void sort(const FolderList& list, uint8_t mode, bool descending, const QString& folder, Done done);
    // Drops the results of every job started so far, or of the sorts only.
    void cancel();
    void cancelSort();
    // A listing or a sort whose result is still to come.
    bool isListing() const;
    bool isSorting() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Lets a list go on a worker: the last reference to each of a large folder's entries, with their names and dates,
// takes longer to free than one turn of the window should last. Entries still shown elsewhere stay alive.
void releaseInBackground(FolderList list);

} // namespace library
