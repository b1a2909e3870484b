#include "shell/ScreenFacts.h"

#include "platform/foundation/Device.h"
#include "platform/ui/Orientation.h"
#include "platform/ui/StatusBar.h"
#include "shell/ShellStores.h"

#include <algorithm>

namespace shell {
double currentScreenWidth() {
    return platform::Device::current().screenSize().width();
}
double currentScreenHeight() {
    return platform::Device::current().screenSize().height();
}
bool isPadScreen() {
    return platform::Device::current().isPad();
}
bool isiPhoneX() {
    return platform::Device::current().hasHomeIndicator();
}

bool is4InchiPhone() {
    const auto& d = platform::Device::current();
    QSizeF s = d.screenSize();
    return std::max(s.width(), s.height()) * d.scale() > 960;
}

float systemVersion() {
    return platform::Device::current().systemVersionFloat();
}
double statusBarHeight() {
    return platform::StatusBar::height();
}

bool useLandscape() {
    return stores::useLandscape();
}
double menuSlideWidth() {
    return stores::menuSlideWidth();
}

int fullScreenOrientationMask() {
    return useLandscape() ? platform::MaskLandscape : platform::MaskAllButUpsideDown;
}

bool fullScreenShouldAutorotate(int orientation) {
    if (!useLandscape()) return true;
    return orientation == platform::OrientationLandscapeRight || orientation == platform::OrientationLandscapeLeft;
}

} // namespace shell
