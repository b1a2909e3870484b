#include "platform/ui/StatusBar.h"

#include "platform/foundation/Device.h"
#include "platform/ui/Window.h"

namespace platform {
namespace {
StatusBarStyle g_style = StatusBarStyle::Default;

void refresh() {
    if (Window* w = Window::main()) w->updateStatusBar();
}
} // namespace

// The device profile keeps the hidden flag, so every reader of the status bar sees the same one.
bool StatusBar::isHidden() {
    return Device::current().statusBarHidden();
}

void StatusBar::setHidden(bool hidden) {
    if (isHidden() == hidden) return;
    Device::current().setStatusBarHidden(hidden);
    refresh();
}

StatusBarStyle StatusBar::style() {
    return g_style;
}

void StatusBar::setStyle(StatusBarStyle style) {
    g_style = style;
    refresh();
}

QRectF StatusBar::frame() {
    if (isHidden()) return {};
    return QRectF(0, 0, Device::current().screenSize().width(), kHeight);
}

double StatusBar::height() {
    return isHidden() ? 0.0 : kHeight;
}

void StatusBar::reset() {
    Device::current().setStatusBarHidden(false);
    g_style = StatusBarStyle::Default;
    refresh();
}

} // namespace platform
