// wm-ping: pings the window of a process with the window manager's ping (_NET_WM_PING), for window tests that check
// the program keeps answering while it works.
//
//   wm-ping PID SECONDS   pings for a while; prints "answered N unanswered M" (a ping counts as unanswered after
//                         5 s) and exits 0
//   wm-ping PID --once    sends one ping and waits for its answer (at most a minute); prints "answered" and exits 0,
//                         or "no answer" and exits 3
// Either exits 1 when the process has no window.
#include "../../bench/WindowPing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One ping and its answer, with no give-up of its own short of `timeoutSeconds`.
int pingOnce(pid_t pid, double timeoutSeconds) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY; // the answer goes to the root window
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_window_t window = windowping::findWindow(c, root, pid, windowping::atom(c, "_NET_WM_PID"));
    if (!window) {
        std::fprintf(stderr, "wm-ping: no window of process %d\n", pid);
        xcb_disconnect(c);
        return 1;
    }
    const xcb_atom_t ping = windowping::atom(c, "_NET_WM_PING");
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = windowping::atom(c, "WM_PROTOCOLS");
    e.data.data32[0] = ping;
    e.data.data32[1] = 0x5eed; // stands in for the time stamp: the answer carries it back
    e.data.data32[2] = window;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    xcb_flush(c);
    const auto giveUp = windowping::Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool answered = false;
    while (!answered && windowping::Clock::now() < giveUp && !xcb_connection_has_error(c)) {
        xcb_generic_event_t* ev = xcb_poll_for_event(c);
        if (!ev) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
            answered = m->data.data32[0] == ping && m->data.data32[1] == 0x5eed;
        }
        std::free(ev);
    }
    xcb_disconnect(c);
    std::printf(answered ? "answered\n" : "no answer\n");
    return answered ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wm-ping PID SECONDS | wm-ping PID --once\n");
        return 2;
    }
    if (std::strcmp(argv[2], "--once") == 0) return pingOnce(static_cast<pid_t>(std::atoi(argv[1])), 60);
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
