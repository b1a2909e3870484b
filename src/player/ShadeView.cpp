/*
 * Fills the exposed parts of a widget with one colour in bands, skipping the work when that colour
 * is fully transparent.
 */
#include "player/ShadeView.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

void ShadeView::setShade(const QColor& colour) {
    if (colour == m_shade) return;
    m_shade = colour;
    update();
}

void ShadeView::paintEvent(QPaintEvent* event) {
    if (m_shade.alpha() == 0) return;
    constexpr int kBand = 64;
    QPainter painter(this);
    // QRect::bottom() is inclusive, hence the + 1: 150 rows become bands of 64, 64 and 22.
    for (const QRect& part : event->region())
        for (int y = part.top(); y <= part.bottom(); y += kBand)
            painter.fillRect(QRect(part.left(), y, part.width(), std::min(kBand, part.bottom() + 1 - y)), m_shade);
}
