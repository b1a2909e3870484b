#pragma once
// Taking things down off the main thread: a pipeline that joins its threads and frees its pictures, a conversion
// thread in the middle of a picture. The window goes on answering meanwhile; the process waits for what is still
// under way before it ends, so that nothing is cut off halfway.
#include <functional>

namespace platform {

// Runs `work` on a thread of its own named `name`, then `onMain` (if any) on the main thread. Counted until both
// have run.
void tearDownInBackground(const char* name, std::function<void()> work, std::function<void()> onMain = {});

// Waits until every teardown has ended, its main-thread part included: the main thread's posted events are handled
// meanwhile (a teardown may hand steps of its own to the main thread and wait for them). On the main thread, at the
// process's end, while the application object still exists. A teardown stuck for `maxSeconds` is left behind.
void finishTeardowns(double maxSeconds = 30);

// Teardowns under way (tests).
int teardownsUnderWay();

} // namespace platform
