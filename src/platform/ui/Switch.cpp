/*
 * Keeps a logical on/off state apart from a knob position between 0 and 1, and paints from the
 * position alone. setOn changes the state at once, then either jumps the position or lets the
 * animation carry it there, repainting at each step.
 */
#include "platform/ui/Switch.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace platform {

Switch::Switch(QWidget* parent) : QWidget(parent) {
    resize(sizeHint());
    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(200);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_knob = v.toDouble();
        update();
    });
}

void Switch::setOn(bool on, bool animated) {
    m_on = on;
    // A running slide is stopped first, or its next step would overwrite the position set below.
    m_animation->stop();
    if (animated && isVisible()) {
        // Starting from the current position lets a flip in mid-slide turn back without a jump.
        m_animation->setStartValue(m_knob);
        m_animation->setEndValue(on ? 1.0 : 0.0);
        m_animation->start();
    } else {
        m_knob = on ? 1.0 : 0.0;
        update();
    }
}

void Switch::setOnTintColor(const QColor& color) {
    m_onTint = color;
    update();
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    double r = track.height() / 2;
    QColor off(72, 72, 76);
    QColor fill = QColor::fromRgbF(off.redF() + (m_onTint.redF() - off.redF()) * m_knob,
                                   off.greenF() + (m_onTint.greenF() - off.greenF()) * m_knob,
                                   off.blueF() + (m_onTint.blueF() - off.blueF()) * m_knob);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, r, r);
    double d = track.height() - 4;
    // At 51 by 31 the track is 49 by 29 and the knob 25 wide, so x runs from 3 (off) to 23 (on).
    double x = track.left() + 2 + (track.width() - 4 - d) * m_knob;
    p.setBrush(QColor(245, 245, 245));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

void Switch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    setOn(!m_on, true);
    emit valueChanged(m_on);
}

} // namespace platform
