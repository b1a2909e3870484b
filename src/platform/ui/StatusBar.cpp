#include "platform/ui/StatusBar.h"

#include "platform/foundation/Device.h"
#include "platform/ui/Window.h"

namespace platform {
namespace {
bool g_hidden = false;
StatusBarStyle g_style = StatusBarStyle::Default;

void refresh() {
    if (Window* w = Window::main()) w->updateStatusBar();
}
} // namespace

bool StatusBar::isHidden() {
    return g_hidden;
}

void StatusBar::setHidden(bool hidden) {
    if (g_hidden == hidden) return;
    g_hidden = hidden;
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
    if (g_hidden) return {};
    return QRectF(0, 0, Device::current().screenSize().width(), kHeight);
}

double StatusBar::height() {
    return g_hidden ? 0.0 : kHeight;
}

void StatusBar::reset() {
    g_hidden = false;
    g_style = StatusBarStyle::Default;
    refresh();
}

} // namespace platform
