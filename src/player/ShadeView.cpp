#include "player/ShadeView.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

void ShadeView::setShade(const QColor& colour) {
    if (colour == m_shade) return;
    m_shade = colour;
    update();
}

void ShadeView::fillInBands(QPainter& painter, const QRect& rect, const QColor& colour) {
    constexpr int kBand = 64;
    for (int y = rect.top(); y <= rect.bottom(); y += kBand)
        painter.fillRect(QRect(rect.left(), y, rect.width(), std::min(kBand, rect.bottom() + 1 - y)), colour);
}

void ShadeView::paintEvent(QPaintEvent* event) {
    if (m_shade.alpha() == 0) return;
    QPainter painter(this);
    for (const QRect& part : event->region())
        fillInBands(painter, part & rect(), m_shade);
}
