// Teardowns held for window tests, preloaded into `kestrel` (LD_PRELOAD). The program itself knows nothing of it.
//
// KESTREL_HOLD_TEARDOWN=DIR: the first media pipeline taken down from playing or paused to nothing (GStreamer's NULL
// state), by whichever thread, is held there until the file DIR/release exists.
// KESTREL_HOLD_CONVERSION=DIR: once DIR/arm exists, the next picture the video surface's conversion thread scales is
// held until DIR/release exists, and with it that thread (and whoever waits for it to end).
// DIR/held is made as the hold begins and DIR/done once what was held has been done.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include <gst/gst.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

std::atomic<bool> g_holding{false};

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void touch(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// Marks the hold, waits for the release (a test that died leaves the program going on after a few minutes), runs
// what was held and marks it done.
template <class Fn> auto hold(const std::string& dir, Fn fn) {
    touch(dir + "/held");
    for (int i = 0; i < 3000 && !exists(dir + "/release"); ++i)
        usleep(100000);
    auto result = fn();
    touch(dir + "/done");
    return result;
}

} // namespace

extern "C" GstStateChangeReturn gst_element_set_state(GstElement* element, GstState state) {
    using Real = GstStateChangeReturn (*)(GstElement*, GstState);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gst_element_set_state"));
    const char* dir = std::getenv("KESTREL_HOLD_TEARDOWN");
    // A pipeline made and reset before it plays (a new player's) is already down and passes.
    const bool teardown =
        dir && element && state == GST_STATE_NULL && GST_IS_PIPELINE(element) && GST_STATE(element) >= GST_STATE_PAUSED;
    if (!teardown || g_holding.exchange(true)) return real(element, state);
    return hold(dir, [&] { return real(element, state); });
}

extern "C" int sws_scale_frame(SwsContext* c, AVFrame* dst, const AVFrame* src) {
    using Real = int (*)(SwsContext*, AVFrame*, const AVFrame*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sws_scale_frame"));
    const char* dir = std::getenv("KESTREL_HOLD_CONVERSION");
    if (!dir || !exists(std::string(dir) + "/arm") || g_holding.exchange(true)) return real(c, dst, src);
    return hold(dir, [&] { return real(c, dst, src); });
}
