// ksn-ls URL: lists a folder through the network-file layer (ksn_connect_, ksn_dir_) as the layer's items, one a
// line: type (1 file, 2 folder), size, modification time (Unix seconds) and name, separated by tabs.
// A failure prints the layer's error code ("error N") and exits with 1.
#include "netfile/KSFileItem.h"
#include "netfile/ksn.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ksn_error error = 0;
};

void onConnect(void* user, ksn_error e) {
    static_cast<Wait*>(user)->error = e;
}

void onDir(void*, ksn_dir_result* r) {
    if (r->items)
        for (const auto& i : *r->items)
            std::printf("%d\t%lld\t%lld\t%s\n", i->attributes, static_cast<long long>(i->size),
                        static_cast<long long>(i->modtime), i->name().c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ksn-ls URL\n");
        return 2;
    }
    ksn_session* s = ksn_create_session(argv[1]);
    Wait w;
    ksn_connect_(s, &w, onConnect);
    ksn_dir_(s, argv[1], &w, onDir);
    // Operations run in order: a marker after the listing ends the wait (a session without a listing never calls
    // back).
    ksn_thread* worker = s->worker;
    ksn_add_op(worker, [&w] {
        std::lock_guard<std::mutex> g(w.m);
        w.done = true;
        w.cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(w.m);
        w.cv.wait(g, [&] { return w.done; });
    }
    std::fflush(stdout);
    ksn_error e = w.error;
    if (!e) e = ksn_last_error(s);
    ksn_release_session(s);
    ksn_wait_sessions_freed(5000);
    if (e) {
        std::fprintf(stderr, "error %d\n", e);
        return 1;
    }
    return 0;
}
