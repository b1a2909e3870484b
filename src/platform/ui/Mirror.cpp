/*
 * Keeps the mirror flags as dynamic properties on the widget and derives the painter transform
 * from them; child frames are mirrored by plain arithmetic on the arguments.
 */
#include "platform/ui/Mirror.h"

#include <QVariant>
#include <QWidget>

namespace platform {

void setMirror(QWidget* view, bool horizontal, bool vertical) {
    if (!view) return;
    view->setProperty("mirrorX", horizontal);
    view->setProperty("mirrorY", vertical);
    view->update();
}

bool isMirroredHorizontally(const QWidget* view) {
    return view && view->property("mirrorX").toBool();
}

bool isMirroredVertically(const QWidget* view) {
    return view && view->property("mirrorY").toBool();
}

QTransform mirrorTransform(const QWidget* view) {
    const bool h = isMirroredHorizontally(view), v = isMirroredVertically(view);
    if (!h && !v) return QTransform();
    // The offset brings the flipped content back into the view: at width 100, x = 30 maps to -30 +
    // 100 = 70.
    return QTransform(h ? -1 : 1, 0, 0, v ? -1 : 1, h ? view->width() : 0, v ? view->height() : 0);
}

QRect mirroredRect(const QRect& frame, const QSize& parent, bool horizontal, bool vertical) {
    QRect r = frame;
    // In a parent 100 wide, a frame at x = 10 with width 30 moves to 100 - 10 - 30 = 60.
    if (horizontal) r.moveLeft(parent.width() - frame.x() - frame.width());
    if (vertical) r.moveTop(parent.height() - frame.y() - frame.height());
    return r;
}

} // namespace platform
