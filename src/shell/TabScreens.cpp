/*
 * Holds the shared ScreenFactories object, created on first use, and resets factories by assigning
 * a fresh one.
 */
#include "shell/TabScreens.h"

namespace shell {

ScreenFactories& ScreenFactories::shared() {
    static ScreenFactories factories;
    return factories;
}

void ScreenFactories::reset() {
    *this = ScreenFactories();
}

} // namespace shell
