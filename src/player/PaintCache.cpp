#include "player/PaintCache.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

PaintCache::PaintCache(QWidget* control) : QObject(control), m_control(control) {
    setObjectName(QStringLiteral("paintCache"));
    control->installEventFilter(this);
}

void PaintCache::cacheControls(QWidget* root) {
    if (!root) return;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // Subclasses may paint from state of their own; only the plain classes are known here.
        const QMetaObject* meta = w->metaObject();
        if (meta != &QPushButton::staticMetaObject && meta != &QLabel::staticMetaObject) continue;
        if (w->findChild<PaintCache*>(QStringLiteral("paintCache"), Qt::FindDirectChildrenOnly)) continue;
        new PaintCache(w);
    }
}

PaintCache::State PaintCache::state() const {
    State s;
    s.size = m_control->size();
    s.dpr = m_control->devicePixelRatioF();
    s.flags = (m_control->isEnabled() ? 1 : 0) | (m_control->underMouse() ? 2 : 0) | (m_control->hasFocus() ? 4 : 0) |
              (m_control->isActiveWindow() ? 8 : 0);
    if (auto* b = qobject_cast<const QPushButton*>(m_control)) {
        s.text = b->text();
        s.image = b->icon().cacheKey();
        s.imageSize = b->iconSize();
        s.flags |=
            (b->isDown() ? 16 : 0) | (b->isChecked() ? 32 : 0) | (b->isFlat() ? 64 : 0) | (b->isDefault() ? 128 : 0);
    } else if (auto* l = qobject_cast<const QLabel*>(m_control)) {
        s.text = l->text();
        s.image = l->pixmap().cacheKey();
        s.layout[0] = static_cast<int>(l->alignment());
        s.layout[1] = l->indent();
        s.layout[2] = l->margin();
        s.layout[3] = static_cast<int>(l->textFormat());
        s.flags |= l->wordWrap() ? 16 : 0;
    }
    return s;
}

bool PaintCache::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_control) return false;
    if (event->type() != QEvent::Paint) {
        // Anything the control hears may change its look: made again after its next paint.
        m_image = QImage();
        return false;
    }
    if (m_rendering) return false; // the control painting into the kept image
    // A control drawn through an effect (a fade) paints as it is.
    if (m_control->graphicsEffect()) {
        m_image = QImage();
        return false;
    }
    if (!m_image.isNull() && state() == m_state) {
        QPainter painter(m_control);
        painter.drawImage(0, 0, m_image);
        return true;
    }
    // Painted as it is this time; the image is made once this paint is over (a control cannot be rendered from
    // within its own paint).
    m_image = QImage();
    if (!m_scheduled) {
        m_scheduled = true;
        QMetaObject::invokeMethod(this, &PaintCache::keepImage, Qt::QueuedConnection);
    }
    return false;
}

void PaintCache::keepImage() {
    m_scheduled = false;
    if (!m_control->isVisible() || m_control->size().isEmpty() || m_control->graphicsEffect()) return;
    const qreal dpr = m_control->devicePixelRatioF();
    QImage image(m_control->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return;
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    const State s = state();
    m_rendering = true;
    m_control->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    m_rendering = false;
    m_image = std::move(image);
    m_state = s;
}
