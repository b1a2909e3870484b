/*
 * Keeps the registered player screen and the two bar heights as file-wide state behind
 * PlayerHost's static functions.
 */
#include "player/PlayerHost.h"

#include <atomic>

namespace {
PlayerHost* g_live = nullptr;
std::atomic<int> g_topBar{0};
std::atomic<int> g_bottomBar{0};
} // namespace

PlayerHost::~PlayerHost() {
    // Another screen may have registered since, so only the registered one clears the pointer.
    if (g_live == this)
        g_live = nullptr;
}

PlayerHost* PlayerHost::mainPlayerView() { return g_live; }
void PlayerHost::setMainPlayerView(PlayerHost* screen) { g_live = screen; }
int PlayerHost::topBarSize() { return g_topBar.load(); }
int PlayerHost::bottomBarSize() { return g_bottomBar.load(); }
void PlayerHost::setBarSizes(int top, int bottom) {
    g_topBar = top;
    g_bottomBar = bottom;
}
