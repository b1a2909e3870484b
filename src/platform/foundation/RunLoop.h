#pragma once
// The main run loop (the Qt GUI thread): hand-offs and delayed calls that can be cancelled per target.
#include <functional>

namespace platform {

bool isMainThread();
// Runs fn on the main thread later (always asynchronously, also when called from the main thread).
void dispatchMain(std::function<void()> fn);
// Runs fn on the main thread and waits for it; runs it at once when already on the main thread.
void dispatchMainSync(const std::function<void()>& fn);
// Runs fn on the main thread after `seconds`, unless cancelPerforms(target) comes first.
void performAfter(const void* target, double seconds, std::function<void()> fn);
// Cancels every pending performAfter of target. Call it on the main thread (or it is handed over and waited for).
void cancelPerforms(const void* target);
// Number of pending performAfter calls of target.
int pendingPerforms(const void* target);

} // namespace platform
