// A system player whose teardown is held, for window tests, preloaded into `kestrel` (LD_PRELOAD): with
// KESTREL_HOLD_TEARDOWN=DIR, the first media pipeline taken down from playing or paused to nothing (GStreamer's NULL
// state) is held there, whichever thread takes it down, until the file DIR/release exists. DIR/held is made as the
// hold begins and DIR/done once the pipeline is down. The program itself knows nothing of it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include <gst/gst.h>

namespace {

std::atomic<bool> g_holding{false};

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void touch(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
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
    const std::string base(dir);
    touch(base + "/held");
    // Released by the test; a test that died leaves the program going on after a few minutes.
    for (int i = 0; i < 3000 && !exists(base + "/release"); ++i)
        usleep(100000);
    const GstStateChangeReturn r = real(element, state);
    touch(base + "/done");
    return r;
}
