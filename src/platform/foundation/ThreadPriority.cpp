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
    // Lowered before it is named: a thread seen under its name already runs below the window.
    // Relative to the main thread (its id is the process's), not to the caller: a background thread that starts
    // another does not push it further down.
    errno = 0;
    const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    // On Linux a nice value belongs to one thread: PRIO_PROCESS with a thread id sets that thread alone.
    if (mainNice != -1 || errno == 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(19, mainNice + kBackgroundNiceSteps));
    if (name) pthread_setname_np(pthread_self(), name);
}

} // namespace platform
