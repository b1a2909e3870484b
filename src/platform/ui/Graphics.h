#pragma once
// Pictures and fonts by the names screens use: pictures are bundle PNGs ("name" or "name.png"); fonts are named
// like "Helvetica-Light" and map onto the nearest installed family and weight.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace platform {

// The picture (cached), or a null pixmap when the bundle has none.
QPixmap imageNamed(const QString& name);
bool hasImage(const QString& name);
// A button's icon from the picture: a disabled button shows it dimmed. (Qt's own disabled form greys the picture,
// which leaves the white glyphs of the bars looking enabled.)
QIcon buttonIcon(const QString& name);
// A font by name ("Helvetica", "Helvetica-Light", "Helvetica-Bold", ...) at a size in points (= pixels).
QFont fontNamed(const QString& name, double size);
// A grey of brightness `white` (0..1) with alpha.
inline QColor whiteColor(double white, double alpha = 1.0) {
    return QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white), static_cast<float>(white),
                            static_cast<float>(alpha));
}

} // namespace platform
