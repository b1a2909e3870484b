#include "platform/foundation/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void runInBackground(const char* name) {
    // Never the main thread itself (work that happens to run there stays at the window's level).
    if (gettid() == getpid()) return;
    if (name) pthread_setname_np(pthread_self(), name);
    // Relative to the main thread (its id is the process's), not to the caller: a background thread that starts
    // another does not push it further down.
    errno = 0;
    const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (mainNice == -1 && errno != 0) return;
    // On Linux a nice value belongs to one thread: PRIO_PROCESS with a thread id sets that thread alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(19, mainNice + kBackgroundNiceSteps));
}

} // namespace platform
