#include "shell/ScreenFacts.h"

#include "platform/foundation/Device.h"
#include "platform/ui/Orientation.h"
#include "platform/ui/StatusBar.h"
#include "shell/ShellStores.h"

#include <QWidget>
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

void statusbarLayout(QWidget* view) {
    QWidget* super = view ? view->parentWidget() : nullptr;
    if (!super) return;
    QRect F = super->rect();
    if (systemVersion() >= 11.0f) {
        if (isPadScreen()) return;
        QMarginsF inset = platform::Device::current().safeAreaInsets();
        double top = inset.top() > 0 ? inset.top() : statusBarHeight();
        view->setGeometry(
            QRectF(inset.left(), top, F.width() - (inset.left() + inset.right()), F.height() - (top + inset.bottom()))
                .toRect());
        return;
    }
    double bar = statusBarHeight();
    view->setGeometry(QRectF(F.x(), F.y() + bar, F.width(), F.height() - bar).toRect());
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
