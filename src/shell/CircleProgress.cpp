#include "shell/CircleProgress.h"

#include <QPainter>
#include <QPainterPath>

CircleProgress::CircleProgress(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

CircleProgress::CircleProgress(const QRect& frame, QWidget* parent) : CircleProgress(parent) {
    setGeometry(frame);
}

void CircleProgress::setValue(float value) {
    m_value = value;
    update();
}

void CircleProgress::setImage(const QImage& image) {
    m_image = image;
    update();
}

void CircleProgress::paintEvent(QPaintEvent*) {
    if (m_value == 0) return;
    const double w = width(), h = height(), r = w / 2;
    // From the centre up to the top of the circle, then clockwise (a negative sweep on screen) by the value.
    QPainterPath sector;
    sector.moveTo(w / 2, h / 2);
    sector.arcTo(QRectF(w / 2 - r, h / 2 - r, 2 * r, 2 * r), 90.0, -360.0 * m_value);
    sector.closeSubpath();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipPath(sector);
    p.drawImage(QPointF((w - m_image.width()) / 2, (h - m_image.height()) / 2), m_image);
}
