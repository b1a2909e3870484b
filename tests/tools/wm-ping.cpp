// wm-ping: pings the window of a process with the window manager's ping (_NET_WM_PING) for a while and says how
// many pings it answered, for window tests that check the program keeps answering while it works.
//
//   wm-ping PID SECONDS
//
// Prints "answered N unanswered M" (a ping counts as unanswered after 5 s) and exits 0, or 1 when the process has
// no window.
#include "../../bench/WindowPing.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wm-ping PID SECONDS\n");
        return 2;
    }
    windowping::Observer observer;
    if (!observer.start(static_cast<pid_t>(std::atoi(argv[1])))) {
        std::fprintf(stderr, "wm-ping: no window of process %s\n", argv[1]);
        return 1;
    }
    const auto begin = windowping::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    observer.stop();
    int answered = 0, unanswered = 0;
    for (const auto& s : observer.between(begin - std::chrono::seconds(1), windowping::Clock::now()))
        (s.delayMs >= 5000 ? unanswered : answered)++;
    std::printf("answered %d unanswered %d\n", answered, unanswered);
    return 0;
}
