#include "shell/ScreenFacts.h"

#include "platform/foundation/Device.h"
#include "platform/ui/Orientation.h"
#include "shell/ShellStores.h"
#include "shell/UIDeviceHardware.h"

// The screen facts are the device information's; the screens read them through here.
namespace shell {
double currentScreenWidth() {
    return UIDeviceHardware::currentScreenWidth();
}
double currentScreenHeight() {
    return UIDeviceHardware::currentScreenHeight();
}
bool isPadScreen() {
    return UIDeviceHardware::isIPADScreen();
}
bool isiPhoneX() {
    return UIDeviceHardware::isiPhoneX();
}
bool is4InchiPhone() {
    return UIDeviceHardware::is4InchiPhone();
}
float systemVersion() {
    return platform::Device::current().systemVersionFloat();
}
double statusBarHeight() {
    return UIDeviceHardware::statusBarHeight();
}
void statusbarLayout(QWidget* view) {
    UIDeviceHardware::statusbarLayout(view);
}

bool useLandscape() {
    return stores::useLandscape();
}
double menuSlideWidth() {
    return stores::menuSlideWidth();
}

// 30 holds every orientation bit the screens know; the window never turns upside down here anyway.
int fullScreenOrientationMask() {
    return useLandscape() ? platform::MaskLandscape : platform::MaskAll;
}

bool fullScreenShouldAutorotate(int orientation) {
    if (!useLandscape()) return true;
    return orientation == platform::OrientationLandscapeRight || orientation == platform::OrientationLandscapeLeft;
}

} // namespace shell
