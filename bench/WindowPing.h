#pragma once
// The window manager's ping (_NET_WM_PING) sent to another program's window from an X connection of our own. The
// program answers it from its main thread, so the delay of each answer is how long that thread kept an event
// waiting at that moment: a measure of the program taken from outside.
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace windowping {

using Clock = std::chrono::steady_clock;

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// The largest viewable window whose _NET_WM_PID is `pid` (0 when none): a top-level window, or one a window
// manager has put into a frame of its own.
inline xcb_window_t findWindow(xcb_connection_t* c, xcb_window_t root, pid_t pid, xcb_atom_t pidAtom, int depth = 2) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) return 0;
    xcb_window_t best = 0;
    int bestArea = 0;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_property_reply_t* p =
            xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        const bool ours = p && xcb_get_property_value_length(p) == 4 &&
                          *static_cast<uint32_t*>(xcb_get_property_value(p)) == static_cast<uint32_t>(pid);
        std::free(p);
        xcb_window_t candidate = ours ? kids[i] : 0;
        if (!ours && depth > 1) candidate = findWindow(c, kids[i], pid, pidAtom, depth - 1);
        if (!candidate) continue;
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, candidate), nullptr);
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, candidate), nullptr);
        if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && g->width * g->height > bestArea) {
            best = candidate;
            bestArea = g->width * g->height;
        }
        std::free(a);
        std::free(g);
    }
    std::free(tree);
    return best;
}

// Pings the window of a process without pause (2 ms between an answer and the next ping) on a thread of its own
// and keeps every answer's send time and delay. An answer that takes longer than 5 s counts as 5 s.
class Observer {
public:
    struct Sample {
        Clock::time_point sent;
        double delayMs;
        // What the program's main thread did meanwhile, from the kernel's scheduler statistics: time on a CPU and
        // time ready but waiting for one (a busy machine's share of the delay).
        double cpuMs = 0, queuedMs = 0;
        // Time Qt's X event reader thread (which takes the ping off the X connection and wakes the main thread) was
        // ready but waiting for a core; 0 where the program has no such thread.
        double readerQueuedMs = 0;
        // Time the X server's threads were ready but waiting for a core (Xvfb under the display of DISPLAY), which
        // holds the ping and every round trip of the program's main thread meanwhile; 0 where it was not found.
        double serverQueuedMs = 0;
        // Where the main thread was seen asleep most often while the answer was awaited (its system call and the
        // kernel function it waited in, from /proc, sampled every fifth of a millisecond after the first 5 ms), or ""
        // when it answered sooner or was never seen asleep: "poll:..." is the thread waiting for events that had not
        // reached it (the X server or Qt's reader held them), anything else the program's own wait.
        std::string sleptIn;
    };

    // False when no window of `pid` showed within `waitSeconds`.
    bool start(pid_t pid, double waitSeconds = 30) {
        m_schedstat = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat";
        m_task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return false;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        // The answer goes to the root window, to clients that watch its structure.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, root, XCB_CW_EVENT_MASK, &mask);
        const xcb_atom_t pidAtom = atom(m_c, "_NET_WM_PID");
        m_protocols = atom(m_c, "WM_PROTOCOLS");
        m_ping = atom(m_c, "_NET_WM_PING");
        const auto begin = Clock::now();
        while (!m_window && Clock::now() - begin < std::chrono::duration<double>(waitSeconds)) {
            m_window = findWindow(m_c, root, pid, pidAtom);
            if (!m_window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!m_window) return false;
        m_readerSchedstat = readerSchedstat(pid);
        m_serverSchedstats = serverSchedstats();
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_c) xcb_disconnect(m_c);
        m_c = nullptr;
    }

    ~Observer() { stop(); }

    // The answers to pings sent from `from` to `to`.
    std::vector<Sample> between(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(m_lock);
        std::vector<Sample> out;
        for (const Sample& s : m_samples)
            if (s.sent >= from && s.sent < to) out.push_back(s);
        return out;
    }

private:
    // The schedstat file of the thread of `pid` named "QXcbEventQueue", or "".
    static std::string readerSchedstat(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::string found;
        if (DIR* d = opendir(tasks.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                char comm[64] = {};
                if (FILE* f = std::fopen((tasks + "/" + e->d_name + "/comm").c_str(), "r")) {
                    if (!std::fgets(comm, sizeof comm, f)) comm[0] = 0;
                    std::fclose(f);
                }
                if (std::strncmp(comm, "QXcbEventQueue", 14) == 0) found = tasks + "/" + e->d_name + "/schedstat";
            }
            closedir(d);
        }
        return found;
    }

    // The schedstat files of the threads of the X server that serves DISPLAY: the process named Xvfb or Xorg whose
    // command line names the display.
    static std::vector<std::string> serverSchedstats() {
        std::vector<std::string> found;
        const char* env = std::getenv("DISPLAY");
        std::string display = env ? env : "";
        if (const size_t dot = display.find('.', display.find(':')); dot != std::string::npos) display.resize(dot);
        if (display.empty() || display[0] != ':') return found;
        DIR* proc = opendir("/proc");
        if (!proc) return found;
        while (dirent* e = readdir(proc)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string dir = std::string("/proc/") + e->d_name;
            std::string cmdline;
            if (FILE* f = std::fopen((dir + "/cmdline").c_str(), "r")) {
                char buf[4096];
                const size_t n = std::fread(buf, 1, sizeof buf, f);
                std::fclose(f);
                cmdline.assign(buf, n);
            }
            std::vector<std::string> args;
            for (size_t at = 0; at < cmdline.size();) {
                const size_t end = cmdline.find('\0', at);
                args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
                if (end == std::string::npos) break;
                at = end + 1;
            }
            if (args.empty()) continue;
            const std::string exe = args[0].substr(args[0].rfind('/') + 1);
            if (exe != "Xvfb" && exe != "Xorg" && exe != "X") continue;
            if (std::find(args.begin(), args.end(), display) == args.end()) continue;
            if (DIR* tasks = opendir((dir + "/task").c_str())) {
                while (dirent* t = readdir(tasks))
                    if (t->d_name[0] != '.') found.push_back(dir + "/task/" + t->d_name + "/schedstat");
                closedir(tasks);
            }
        }
        closedir(proc);
        return found;
    }

    long long serverWait() const {
        long long wait = 0;
        for (const std::string& path : m_serverSchedstats)
            wait += schedstat(path).second;
        return wait;
    }

    // A thread's time on a CPU and waiting for one, in ns (the main thread's by default).
    std::pair<long long, long long> schedstat(const std::string& path = {}) const {
        long long run = 0, wait = 0;
        if (FILE* f = std::fopen((path.empty() ? m_schedstat : path).c_str(), "r")) {
            if (std::fscanf(f, "%lld %lld", &run, &wait) != 2) run = wait = 0;
            std::fclose(f);
        }
        return {run, wait};
    }

    // The main thread's state now: "" while it runs, else its system call's name (or number) and kernel wait.
    std::string sleepState() const {
        char stat[512] = {};
        if (FILE* f = std::fopen((m_task + "/stat").c_str(), "r")) {
            if (!std::fgets(stat, sizeof stat, f)) stat[0] = 0;
            std::fclose(f);
        }
        const char* close = std::strrchr(stat, ')');
        if (!close || close[1] != ' ' || close[2] == 'R') return {};
        char call[64] = {}, wchan[64] = {};
        if (FILE* f = std::fopen((m_task + "/syscall").c_str(), "r")) {
            if (std::fscanf(f, "%63s", call) != 1) call[0] = 0;
            std::fclose(f);
        }
        if (FILE* f = std::fopen((m_task + "/wchan").c_str(), "r")) {
            if (!std::fgets(wchan, sizeof wchan, f)) wchan[0] = 0;
            std::fclose(f);
        }
        static const std::map<std::string, std::string> names = {{"0", "read"},
                                                                 {"1", "write"},
                                                                 {"3", "close"},
                                                                 {"7", "poll"},
                                                                 {"23", "select"},
                                                                 {"35", "nanosleep"},
                                                                 {"45", "recvfrom"},
                                                                 {"47", "recvmsg"},
                                                                 {"61", "wait4"},
                                                                 {"74", "fsync"},
                                                                 {"75", "fdatasync"},
                                                                 {"202", "futex"},
                                                                 {"230", "clock_nanosleep"},
                                                                 {"232", "epoll_wait"},
                                                                 {"257", "openat"},
                                                                 {"262", "newfstatat"},
                                                                 {"271", "ppoll"},
                                                                 {"281", "epoll_pwait"}};
        const auto n = names.find(call);
        return (n == names.end() ? std::string(call) : n->second) + ":" + wchan;
    }

    void run() {
        uint32_t serial = 1;
        while (!m_stop) {
            xcb_client_message_event_t e{};
            e.response_type = XCB_CLIENT_MESSAGE;
            e.format = 32;
            e.window = m_window;
            e.type = m_protocols;
            e.data.data32[0] = m_ping;
            e.data.data32[1] = ++serial; // stands in for the time stamp: the answer carries it back
            e.data.data32[2] = m_window;
            const auto before = schedstat();
            const auto readerBefore =
                m_readerSchedstat.empty() ? std::pair<long long, long long>{} : schedstat(m_readerSchedstat);
            const long long serverBefore = serverWait();
            const auto sent = Clock::now();
            xcb_send_event(m_c, 0, m_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
            xcb_flush(m_c);
            bool answered = false;
            std::map<std::string, int> slept;
            while (!answered && !m_stop && Clock::now() - sent < std::chrono::seconds(5)) {
                xcb_generic_event_t* ev = xcb_poll_for_event(m_c);
                if (!ev) {
                    if (xcb_connection_has_error(m_c)) return;
                    if (Clock::now() - sent > std::chrono::milliseconds(5))
                        if (std::string state = sleepState(); !state.empty()) ++slept[state];
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
                    if (m->data.data32[0] == m_ping && m->data.data32[1] == serial) answered = true;
                }
                std::free(ev);
            }
            if (m_stop && !answered) return;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            const auto after = schedstat();
            const auto readerAfter =
                m_readerSchedstat.empty() ? std::pair<long long, long long>{} : schedstat(m_readerSchedstat);
            const long long serverAfter = serverWait();
            std::string sleptIn;
            int most = 0;
            for (const auto& [state, count] : slept)
                if (count > most) {
                    most = count;
                    sleptIn = state;
                }
            {
                std::lock_guard lock(m_lock);
                m_samples.push_back({sent, ms, (after.first - before.first) / 1e6, (after.second - before.second) / 1e6,
                                     (readerAfter.second - readerBefore.second) / 1e6,
                                     (serverAfter - serverBefore) / 1e6, sleptIn});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string m_schedstat, m_readerSchedstat, m_task;
    std::vector<std::string> m_serverSchedstats;
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_protocols = 0, m_ping = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<Sample> m_samples;
};

} // namespace windowping
