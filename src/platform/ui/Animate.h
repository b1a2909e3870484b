#pragma once
// Animated changes with completion: animate(0.3, [&]{ view->setGeometry(...); }, [](bool){ ... }).
// The changes run at once; the geometry and alpha they changed are then animated from their old values.
// A widget that is animating reads as the value it is heading to inside the changes; a value the changes set for it
// (even the one on screen) takes over from what is shown. A layout that resizes an animating widget keeps its size.
// Tests can put the animations on a virtual clock and advance it by hand.
#include <QWidget>
#include <functional>

namespace platform {

// `completion(finished)` runs when the time is up (finished true) or when another animation of the same widget
// and property takes over first (finished false). It always runs later, never inside animate().
void animate(double duration, const std::function<void()>& changes, std::function<void(bool finished)> completion = {});
void animate(double duration, double delay, const std::function<void()>& changes,
             std::function<void(bool finished)> completion = {});

// Opacity of a widget (1 when never set), drawn through a QGraphicsOpacityEffect; animate() animates it.
double alpha(const QWidget* view);
void setAlpha(QWidget* view, double alpha);

class AnimationClock {
public:
    // Virtual: animations move only when advance() is called. Switching back finishes nothing by itself.
    static void setVirtual(bool on);
    static bool isVirtual();
    // Moves the virtual clock on (applies the in-between values; runs completions that are due).
    static void advance(double seconds);
    // Jumps every running animation to its end and runs the completions (either clock).
    static void finishAll();
    // Animations (and pending completions) still running.
    static int running();
};

} // namespace platform
