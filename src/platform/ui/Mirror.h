#pragma once
// Mirrored views. A view with a scale transform of -1 shows its content mirrored about its centre; Qt widgets
// cannot be transformed as a whole, so a mirrored view keeps its frame and each drawing widget mirrors what it
// paints, while a container places its children at their mirrored frames.
#include <QRect>
#include <QTransform>

class QWidget;

namespace platform {

// Marks a view as mirrored left-right and/or upside down and redraws it.
void setMirror(QWidget* view, bool horizontal, bool vertical);
bool isMirroredHorizontally(const QWidget* view);
bool isMirroredVertically(const QWidget* view);
// The painter transform that draws a view's content mirrored as marked (identity when it is not); combine it
// with the painter's own (a widget drawn into another device may already be offset).
QTransform mirrorTransform(const QWidget* view);
// Where a child frame goes inside a parent of the given size when the parent is mirrored.
QRect mirroredRect(const QRect& frame, const QSize& parent, bool horizontal, bool vertical);

} // namespace platform
