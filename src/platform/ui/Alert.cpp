/*
 * Shows alerts and action sheets as a dimmed overlay covering the host window, without a nested
 * event loop. Showing either one builds an Overlay with its buttons, gives it a place function
 * that positions the panel, and adds the object to a file-wide list of shown ones. A button click
 * ends in dismissWithClickedButtonIndex, which runs the delegate, then the handler, hides the
 * overlay, tells the delegate again and by default deletes the object. Those callbacks may destroy
 * the alert or sheet, so each dismissal watches itself through a QPointer.
 */
#include "platform/ui/Alert.h"

#include "platform/ui/Window.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace platform {
namespace {

// Kept in show order. The pointers are guarded: an object destroyed without being dismissed leaves
// a null entry, which the visible lists skip.
QList<QPointer<Alert>> g_alerts;
QList<QPointer<ActionSheet>> g_sheets;

// May return null when there is no main or active window; Overlay then stays a separate dialog.
QWidget* hostWindow(QWidget* hint = nullptr) {
    if (hint) return hint->window();
    if (Window* w = Window::main()) return w;
    return QApplication::activeWindow();
}

// The selectors depend on the object names and on the "destructive" and "cancel" properties set
// below, so rename both together.
const char* kOverlayStyle =
    "QWidget#overlay { background-color: rgba(0,0,0,140); }"
    "QFrame#panel { background-color: #2c2c2e; border: 1px solid #3d3d40; border-radius: 12px; }"
    "QLabel { color: #ececec; background: transparent; }"
    "QLabel#title { font-weight: bold; font-size: 16px; }"
    "QLabel#message { font-size: 14px; color: #c8c8cc; }"
    "QPushButton { background-color: #3a3a3e; color: #ececec; border: none; border-radius: 8px;"
    " min-height: 38px; font-size: 15px; padding: 0 12px; }"
    "QPushButton:pressed { background-color: #e0433a; color: white; }"
    "QPushButton[destructive=\"true\"] { color: #ff6b61; }"
    "QPushButton[cancel=\"true\"] { font-weight: bold; }";

// A dimmed layer over the whole window that holds a panel; a press outside the panel runs `outside`.
class Overlay : public QDialog {
public:
    Overlay(QWidget* window, std::function<void()> outside) : QDialog(window), m_outside(std::move(outside)) {
        if (window) {
            // A QDialog is a top-level window by default; this flag embeds it as a child, so its
            // coordinates are those of the window.
            setWindowFlags(Qt::Widget);
            setGeometry(window->rect());
        } else {
            resize(320, 240);
        }
        setObjectName(QStringLiteral("overlay"));
        setAttribute(Qt::WA_StyledBackground, true);
        setStyleSheet(QLatin1String(kOverlayStyle));
        panel = new QFrame(this);
        panel->setObjectName(QStringLiteral("panel"));
        layout = new QVBoxLayout(panel);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(8);
        // A child is not resized along with its parent, so the overlay watches the window to keep
        // covering it.
        if (window) window->installEventFilter(this);
    }
    QFrame* panel;
    QVBoxLayout* layout;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (!panel->geometry().contains(e->position().toPoint()) && m_outside) m_outside();
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == parentWidget() && e->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            place();
        }
        // False lets the window handle its own event as well.
        return false;
    }
    void resizeEvent(QResizeEvent*) override { place(); }
    // The base class is not called, so Escape does not reject the dialog by itself; with no
    // outside function it does nothing.
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape && m_outside) m_outside();
    }

public:
    std::function<void()> m_outside;
    // Starts as a no-op because calling an empty std::function throws, and a resize may come
    // before the real one is set.
    std::function<void()> place = [] {};
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
Alert::Alert(const QString& title, const QString& message, AlertDelegate* delegate, const QString& cancelButtonTitle,
             const QStringList& otherButtonTitles, QObject* parent)
    : QObject(parent), m_title(title), m_message(message), m_delegate(delegate) {
    if (!cancelButtonTitle.isEmpty()) {
        m_cancelIndex = 0;
        m_buttons << cancelButtonTitle;
    }
    m_buttons << otherButtonTitles;
}

// The overlay belongs to the window, not to the alert, so it has to be deleted here; the pointer
// is null if the window went first.
Alert::~Alert() {
    if (m_dialog) delete m_dialog.data();
}

void Alert::setMessage(const QString& message) {
    m_message = message;
    if (m_dialog) {
        if (auto* l = m_dialog->findChild<QLabel*>(QStringLiteral("message"))) l->setText(message);
    }
}

// show() creates the buttons from this list once, so add them before it. With a cancel and one
// other button, the new index is 2.
int Alert::addButtonWithTitle(const QString& title) {
    m_buttons << title;
    return static_cast<int>(m_buttons.size()) - 1;
}

void Alert::show() {
    if (m_dialog) return;
    // Runs before the title, message and buttons are read, so the delegate can still change the
    // message or add buttons.
    if (m_delegate) m_delegate->willPresentAlert(this);
    QWidget* window = hostWindow();
    // No outside function: a press beside the panel or Escape leaves the alert open.
    auto* overlay = new Overlay(window, nullptr);
    m_dialog = overlay;
    auto* title = new QLabel(m_title, overlay->panel);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setHidden(m_title.isEmpty());
    auto* message = new QLabel(m_message, overlay->panel);
    message->setObjectName(QStringLiteral("message"));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    message->setHidden(m_message.isEmpty());
    overlay->layout->addWidget(title);
    overlay->layout->addWidget(message);
    // Two buttons side by side, more in a column, as alerts show them.
    QBoxLayout* row =
        m_buttons.size() == 2 ? static_cast<QBoxLayout*>(new QHBoxLayout) : static_cast<QBoxLayout*>(new QVBoxLayout);
    row->setSpacing(8);
    for (int i = 0; i < m_buttons.size(); ++i) {
        auto* b = new QPushButton(m_buttons[i], overlay->panel);
        b->setObjectName(QStringLiteral("alertButton%1").arg(i));
        b->setProperty("cancel", i == m_cancelIndex);
        // Having the alert as context drops the connection when the alert is destroyed.
        QObject::connect(b, &QPushButton::clicked, this, [this, i] { dismissWithClickedButtonIndex(i); });
        row->addWidget(b);
    }
    overlay->layout->addLayout(row);
    Overlay* o = overlay;
    overlay->place = [o] {
        // In a window 390 wide the panel is 300 at x 45; in one 320 wide it is 280 at x 20.
        int w = std::min(300, o->width() - 40);
        o->panel->setFixedWidth(w);
        // The width must be fixed first, since the height of the wrapped labels depends on it.
        o->panel->adjustSize();
        o->panel->move((o->width() - w) / 2, (o->height() - o->panel->height()) / 2);
    };
    overlay->place();
    overlay->show();
    overlay->raise();
    g_alerts.append(this);
}

// Turns false as dismissal begins, even while the first delegate call runs with the overlay still
// on screen.
bool Alert::isVisible() const {
    return m_dialog && !m_dismissed;
}

void Alert::dismissWithClickedButtonIndex(int index, bool) {
    if (m_dismissed) return;
    // Set before any callback, so a second click or a dismissal from inside a callback returns at
    // once.
    m_dismissed = true;
    QPointer<Alert> self(this);
    if (m_delegate) m_delegate->alertClickedButtonAtIndex(this, index);
    if (self && m_handler) m_handler(index);
    // If a callback destroyed the alert, its destructor has removed the overlay and no member may
    // be touched.
    if (!self) return;
    if (m_dialog) {
        m_dialog->hide();
        // Deferred because this may be running inside the clicked signal of a button that the
        // overlay owns.
        m_dialog->deleteLater();
    }
    g_alerts.removeAll(self);
    if (m_delegate) m_delegate->alertDidDismissWithButtonIndex(this, index);
    if (self && m_deleteOnDismiss) deleteLater();
}

QList<Alert*> Alert::visibleAlerts() {
    QList<Alert*> out;
    for (auto& a : g_alerts) {
        if (a && a->isVisible()) out << a;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
ActionSheet::ActionSheet(const QString& title, ActionSheetDelegate* delegate, const QString& cancelButtonTitle,
                         const QString& destructiveButtonTitle, const QStringList& otherButtonTitles, QObject* parent)
    : QObject(parent), m_title(title), m_delegate(delegate) {
    if (!destructiveButtonTitle.isEmpty()) {
        m_destructiveIndex = 0;
        m_buttons << destructiveButtonTitle;
    }
    m_buttons << otherButtonTitles;
    if (!cancelButtonTitle.isEmpty()) {
        // The size before appending is the cancel index: one destructive and two other buttons
        // give 3.
        m_cancelIndex = static_cast<int>(m_buttons.size());
        m_buttons << cancelButtonTitle;
    }
}

ActionSheet::~ActionSheet() {
    if (m_sheet) delete m_sheet.data();
}

void ActionSheet::showInView(QWidget* view) {
    // A null rectangle selects the placement at the bottom of the window.
    showFromRect(QRect(), view);
}

void ActionSheet::showFromRect(const QRect& rect, QWidget* view) {
    if (m_sheet) return;
    QWidget* window = hostWindow(view);
    // A press outside or Escape reports the cancel index, which is -1 when the sheet has no cancel
    // button.
    auto* overlay = new Overlay(window, [this] { dismissWithClickedButtonIndex(m_cancelIndex); });
    m_sheet = overlay;
    if (!m_title.isEmpty()) {
        auto* title = new QLabel(m_title, overlay->panel);
        title->setObjectName(QStringLiteral("title"));
        title->setAlignment(Qt::AlignCenter);
        title->setWordWrap(true);
        overlay->layout->addWidget(title);
    }
    for (int i = 0; i < m_buttons.size(); ++i) {
        auto* b = new QPushButton(m_buttons[i], overlay->panel);
        b->setObjectName(QStringLiteral("sheetButton%1").arg(i));
        b->setProperty("destructive", i == m_destructiveIndex);
        b->setProperty("cancel", i == m_cancelIndex);
        QObject::connect(b, &QPushButton::clicked, this, [this, i] { dismissWithClickedButtonIndex(i); });
        overlay->layout->addWidget(b);
    }
    // Next to the spot when one is given (in `view`'s coordinates), else at the bottom of the window.
    QRect anchor = rect;
    // The overlay starts at the window's origin, so window coordinates serve for the panel too.
    // Without a view, the rectangle is taken as it is.
    if (!rect.isNull() && view && window) anchor = QRect(view->mapTo(window, rect.topLeft()), rect.size());
    Overlay* o = overlay;
    // The anchor is copied, so later resizes place the panel by the spot given at the time of
    // showing.
    overlay->place = [o, anchor] {
        int w = std::min(anchor.isNull() ? o->width() - 20 : 300, o->width() - 20);
        o->panel->setFixedWidth(w);
        o->panel->adjustSize();
        int h = o->panel->height();
        if (anchor.isNull()) {
            o->panel->move((o->width() - w) / 2, o->height() - h - 10);
        } else {
            // Centred on the anchor but 10 from the edges: with width 390, panel 300 and anchor
            // centre 380, 230 is clamped to 80. The width limit above keeps the upper bound at 10
            // or more, as std::clamp needs.
            int x = std::clamp(anchor.center().x() - w / 2, 10, std::max(10, o->width() - w - 10));
            int y = anchor.bottom() + 6;
            // Flips above the anchor when there is no room below. With height 844, panel 200 and
            // an anchor from 700 to 739, 745 would end at 945, so y becomes 494; if that is too
            // high as well, it stops at 10.
            if (y + h > o->height() - 10) y = std::max(10, anchor.top() - 6 - h);
            o->panel->move(x, y);
        }
    };
    overlay->place();
    overlay->show();
    overlay->raise();
    g_sheets.append(this);
}

bool ActionSheet::isVisible() const {
    return m_sheet && !m_dismissed;
}

void ActionSheet::dismissWithClickedButtonIndex(int index, bool) {
    if (m_dismissed) return;
    // Buttons, outside presses and Escape all pass here, so finish() runs at most once per sheet.
    m_dismissed = true;
    finish(index);
}

void ActionSheet::finish(int index) {
    QPointer<ActionSheet> self(this);
    if (m_delegate) m_delegate->actionSheetClickedButtonAtIndex(this, index);
    if (self && m_handler) m_handler(index);
    if (!self) return;
    if (m_sheet) {
        m_sheet->hide();
        m_sheet->deleteLater();
    }
    // Taken off the list before the last callback, which may itself destroy the sheet; hence the
    // check of self after it.
    g_sheets.removeAll(self);
    if (m_delegate) m_delegate->actionSheetDidDismissWithButtonIndex(this, index);
    if (self && m_deleteOnDismiss) deleteLater();
}

QList<ActionSheet*> ActionSheet::visibleSheets() {
    QList<ActionSheet*> out;
    for (auto& s : g_sheets) {
        if (s && s->isVisible()) out << s;
    }
    return out;
}

} // namespace platform
