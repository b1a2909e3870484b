#pragma once
// The simulated status bar: a 20-point strip at the top of the main window with a hidden flag and a style.
#include <QRectF>

namespace platform {

enum class StatusBarStyle { Default, LightContent };

class StatusBar {
public:
    static constexpr double kHeight = 20.0;

    static bool isHidden();
    static void setHidden(bool hidden);
    static StatusBarStyle style();
    static void setStyle(StatusBarStyle style);
    // (0, 0, screen width, 20) while shown; an empty rectangle while hidden.
    static QRectF frame();
    // 0 while hidden, else 20.
    static double height();
    // Shown, default style (tests).
    static void reset();
};

} // namespace platform
