/*
 * Watches the mouse events of a row widget and of the children it has at construction, and turns
 * horizontal drags into showing or hiding a Delete button laid over the row. A press stores the
 * start point, moves are measured against it, and crossing a threshold or releasing ends the
 * tracking. The filter answers false throughout, so the row and its children still receive their
 * own events.
 */
#include "platform/ui/SwipeDelete.h"

#include "platform/foundation/Bundle.h"

#include <QMouseEvent>
#include <QPushButton>
#include <QWidget>
#include <cstdlib>

namespace platform {

SwipeDelete::SwipeDelete(QWidget* row, std::function<void()> onDelete)
    : QObject(row), m_row(row), m_onDelete(std::move(onDelete)) {
    m_button = new QPushButton(localized(QStringLiteral("Delete")), row);
    m_button->setObjectName(QStringLiteral("swipeDeleteButton"));
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #e0433a; color: white; border: none; font-weight: bold; }"));
    m_button->hide();
    connect(m_button, &QPushButton::clicked, this, [this] {
        m_button->hide();
        if (m_onDelete) m_onDelete();
    });
    row->installEventFilter(this);
    // Children are hooked once, here, so the row should have its child widgets before this object
    // is built.
    for (QWidget* child : row->findChildren<QWidget*>())
        if (child != m_button) child->installEventFilter(this);
}

void SwipeDelete::setEnabled(bool on) {
    m_enabled = on;
    if (!on) m_button->hide();
}

void SwipeDelete::hideButton() {
    m_button->hide();
}

void SwipeDelete::layout() {
    m_button->setGeometry(m_row->width() - m_width, 1, m_width, m_row->height() - 2);
    m_button->raise();
}

bool SwipeDelete::eventFilter(QObject* watched, QEvent* event) {
    if (!m_enabled || watched == m_button) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // Positions are mapped to the row because a press over a child arrives in that child's
        // coordinates.
        m_pressAt = w->mapTo(m_row, static_cast<QMouseEvent*>(event)->position().toPoint());
        m_tracking = true;
        break;
    case QEvent::MouseMove:
        if (m_tracking) {
            const QPoint d = w->mapTo(m_row, static_cast<QMouseEvent*>(event)->position().toPoint()) - m_pressAt;
            // A press at x 200 reveals the button at x 159 (-41) but not at 160, provided the drag
            // strays less than 30 vertically.
            if (d.x() < -40 && std::abs(d.y()) < 30 && (!m_canReveal || m_canReveal())) {
                layout();
                m_button->show();
                m_tracking = false;
            } else if (d.x() > 40) {
                m_button->hide();
                m_tracking = false;
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        m_tracking = false;
        break;
    default:
        break;
    }
    return false;
}

} // namespace platform
