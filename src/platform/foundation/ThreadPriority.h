#pragma once
// Background work (folder listings and sorts, thumbnails, network listings and transfers) runs on threads below the
// window's main thread, so that on a busy machine the window never waits for a core behind the program's own
// workers. The playback core's threads keep the normal priority: they feed the screen.
namespace platform {

// How far below the main thread background threads run (nice steps; the lowest level is 19).
inline constexpr int kBackgroundNiceSteps = 10;

// Names the calling thread (profilers, /proc/PID/task/*/comm; 15 bytes show) and puts it at the background level:
// the main thread's nice value plus kBackgroundNiceSteps. Threads it starts afterwards inherit that level. Calling
// it again on the same thread changes nothing more; on the main thread it does nothing.
void runInBackground(const char* name);

} // namespace platform
