/*
 * Shows a view controller's view in a panel beside an anchor rectangle, on a clear layer that
 * covers the window. The first presentation builds layer and panel; later ones reuse them, because
 * dismissal only hides the layer. Both presenting and moving position the panel through place. The
 * event filter dismisses on a press outside the panel and keeps the layer at the window's size.
 */
#include "platform/ui/Popover.h"

#include "platform/ui/Animate.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>

namespace platform {

Popover::Popover(ViewController* content, QObject* parent) : QObject(parent), m_content(content) {
    // As QObject parent, the popover deletes the controller along with itself.
    if (content) content->setParent(this);
}

Popover::~Popover() {
    if (m_panel) delete m_panel->parentWidget(); // the catcher layer, with the panel in it
}

void Popover::setPopoverContentSize(const QSize& size) {
    m_size = size;
    if (m_panel) m_panel->resize(size);
}

QWidget* Popover::panel() const {
    return m_panel;
}

bool Popover::isPopoverVisible() const {
    return m_panel && m_panel->isVisible();
}

void Popover::presentFromRect(const QRect& rect, QWidget* view, int arrowDirections, bool animated) {
    QWidget* window = view ? view->window() : Window::main();
    if (!window || !m_content) return;
    if (!m_panel) {
        // A clear layer over the window catches touches outside the panel.
        auto* catcher = new QWidget(window);
        catcher->setObjectName(QStringLiteral("popoverLayer"));
        catcher->installEventFilter(this);
        window->installEventFilter(this);
        m_panel = new QFrame(catcher);
        m_panel->setObjectName(QStringLiteral("popover"));
        m_panel->setStyleSheet(QStringLiteral(
            "QFrame#popover { background-color: #2c2c2e; border: 1px solid #4a4a4e; border-radius: 10px; }"));
        if (!m_navigationTitle.isEmpty()) {
            auto* bar = new QLabel(m_navigationTitle, m_panel);
            bar->setObjectName(QStringLiteral("popoverTitle"));
            bar->setAlignment(Qt::AlignCenter);
            bar->setStyleSheet(QStringLiteral("QLabel { color: white; font-weight: bold; font-size: 17px;"
                                              " background: transparent; border-bottom: 1px solid #4a4a4e; }"));
        }
        QWidget* content = m_content->view();
        content->setParent(m_panel);
        content->show();
    }
    // Done before viewWillAppear, so the content already has its new geometry when it is told.
    place(rect, view, arrowDirections);
    QWidget* catcher = m_panel->parentWidget();
    m_content->viewWillAppear(animated);
    catcher->show();
    catcher->raise();
    if (animated) {
        setAlpha(m_panel, 0.0);
        // Becomes null if the panel is deleted before the animation runs, where a plain pointer
        // would dangle.
        QPointer<QFrame> panel(m_panel);
        animate(0.2, [panel] { setAlpha(panel, 1.0); });
    }
    m_content->viewDidAppear(animated);
}

void Popover::moveToRect(const QRect& rect, QWidget* view, int arrowDirections) {
    if (isPopoverVisible()) place(rect, view, arrowDirections);
}

void Popover::place(const QRect& rect, QWidget* view, int arrowDirections) {
    QWidget* window = m_panel->window();
    auto* bar = m_panel->findChild<QLabel*>(QStringLiteral("popoverTitle"), Qt::FindDirectChildrenOnly);
    const int barHeight = bar ? kNavigationBarHeight : 0;
    QWidget* catcher = m_panel->parentWidget();
    catcher->setGeometry(window->rect());
    // A QRectF's bottom is top plus height, where QRect's is one less. Without a view, rect is
    // taken as window coordinates.
    const QRectF anchor(view ? QPointF(view->mapTo(window, rect.topLeft())) : QPointF(rect.topLeft()),
                        QSizeF(rect.size()));
    const QSize size = (m_size + QSize(0, barHeight)).boundedTo(window->size() - QSize(20, 20));
    const double w = size.width(), h = size.height();
    const QRectF area = QRectF(window->rect()).adjusted(10, 10, -10, -10);
    QPointF at;
    // An up arrow puts the panel below the anchor. The order is below, above, right; left is the
    // fallback and is not checked for room. In a window 300 high, with the anchor from 180 to 200
    // and a panel 150 high, below would end at 358, past 290, while above starts at 180 - 8 - 150
    // = 22 and fits.
    if ((arrowDirections & ArrowUp) && anchor.bottom() + 8 + h <= area.bottom())
        at = QPointF(anchor.center().x() - w / 2, anchor.bottom() + 8);
    else if ((arrowDirections & ArrowDown) && anchor.top() - 8 - h >= area.top())
        at = QPointF(anchor.center().x() - w / 2, anchor.top() - 8 - h);
    else if ((arrowDirections & ArrowLeft) && anchor.right() + 8 + w <= area.right())
        at = QPointF(anchor.right() + 8, anchor.center().y() - h / 2);
    else
        at = QPointF(anchor.left() - 8 - w, anchor.center().y() - h / 2);
    QRect frame(at.toPoint(), size);
    const QRect inside = area.toRect();
    // QRect::right() is left + width - 1, so a panel filling an area 380 wide from x = 10 would
    // get an upper bound of 389 - 380 = 9. std::max lifts it to 10, since std::clamp needs its
    // bounds in order.
    frame.moveLeft(std::clamp(frame.left(), inside.left(), std::max(inside.left(), inside.right() - size.width())));
    frame.moveTop(std::clamp(frame.top(), inside.top(), std::max(inside.top(), inside.bottom() - size.height())));
    m_panel->setGeometry(frame);
    if (bar) bar->setGeometry(1, 1, frame.width() - 2, barHeight);
    m_content->view()->setGeometry(m_panel->rect().adjusted(1, 1 + barHeight, -1, -1));
}

void Popover::dismissPopoverAnimated(bool animated) {
    // A popover that is already hidden returns here, so the content does not get its disappear
    // calls twice.
    if (!m_panel || !m_panel->parentWidget()->isVisible()) return;
    m_content->viewWillDisappear(animated);
    m_panel->parentWidget()->hide();
    m_content->viewDidDisappear(animated);
}

bool Popover::eventFilter(QObject* watched, QEvent* event) {
    if (!m_panel) return false;
    QWidget* catcher = m_panel->parentWidget();
    if (watched == catcher && event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        // Presses that the panel's widgets leave unhandled travel up to the layer as well; those
        // must not dismiss.
        if (!m_panel->geometry().contains(e->position().toPoint())) {
            if (!m_delegate || m_delegate->popoverShouldDismiss(this)) {
                // Callbacks during dismissal may delete this popover, so it is checked before its
                // members are used again. The delegate hears only of dismissals made by an outside
                // press, not of direct calls to dismissPopoverAnimated.
                QPointer<Popover> self(this);
                dismissPopoverAnimated(true);
                if (self && m_delegate) m_delegate->popoverDidDismiss(this);
            }
            // The press is consumed even when the delegate refuses to dismiss.
            return true;
        }
    } else if (watched == catcher->parentWidget() && event->type() == QEvent::Resize) {
        catcher->setGeometry(catcher->parentWidget()->rect());
    }
    return false;
}

} // namespace platform
