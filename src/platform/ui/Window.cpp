/*
 * Hosts the root controller's view at full window size under a painted status bar, and reports the
 * main window's size and orientation to the device profile. setRootViewController() swaps views
 * with the life-cycle calls around the swap, then turns the window if the new screen does not
 * accept its orientation. Turns made in code and resizes by the user both reach resizeEvent(),
 * where m_rotating keeps the rotation hooks from running twice. The placement methods store and
 * restore the window's rectangle under a key given by the caller.
 */
#include "platform/ui/Window.h"

#include "platform/foundation/Device.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/ViewController.h"

#include "platform/foundation/UserDefaults.h"

#include <QApplication>
#include <QCursor>
#include <QKeySequence>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QTime>
#include <QTimer>

namespace platform {
namespace {

// Becomes null when the main window is destroyed, so the next window constructed takes the role.
QPointer<Window> g_main;

// The strip that stands for the status bar: dark with light text in the light style, light with dark text else.
class StatusBarStrip : public QWidget {
public:
    explicit StatusBarStrip(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("statusBar"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The clock: repainted when the minute turns (the timer wakes once a minute, not every second).
        m_tick.setSingleShot(true);
        connect(&m_tick, &QTimer::timeout, this, [this] {
            const QString now = QTime::currentTime().toString(QStringLiteral("H:mm"));
            // m_shown holds the text last painted, so a wake-up within the same minute causes no
            // repaint.
            if (now != m_shown) update();
            scheduleTick();
        });
        scheduleTick();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        bool light = StatusBar::style() == StatusBarStyle::LightContent;
        p.fillRect(rect(), light ? QColor(0, 0, 0) : QColor(232, 232, 232));
        p.setPen(light ? QColor(255, 255, 255) : QColor(0, 0, 0));
        QFont f = font();
        f.setPixelSize(12);
        f.setBold(true);
        p.setFont(f);
        m_shown = QTime::currentTime().toString(QStringLiteral("H:mm"));
        p.drawText(rect(), Qt::AlignCenter, m_shown);
    }

private:
    void scheduleTick() {
        // At 42 seconds past the minute this gives 60000 - 42000 = 18000 ms. The extra 50 ms makes
        // the timer land just after the turn, not just before it.
        const int ms = 60000 - QTime::currentTime().msecsSinceStartOfDay() % 60000;
        m_tick.start(ms + 50);
    }
    QString m_shown;
    QTimer m_tick;
};

// Prefers the screen under the mouse pointer. The result can still be null when there is no
// screen, so callers check it.
QScreen* startScreen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    return screen ? screen : QGuiApplication::primaryScreen();
}

} // namespace

Window::Window(QWidget* parent) : QWidget(parent) {
    if (!g_main) {
        g_main = this;
        Device::current().setMainWindow(this);
    }
    setWindowTitle(QStringLiteral("Kestrel"));
    setObjectName(QStringLiteral("window"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0));
    setPalette(pal);
    setAutoFillBackground(true);
    // Has to exist before the first updateStatusBar(), which also runs from resizeEvent() and uses
    // the pointer unchecked.
    m_statusBar = new StatusBarStrip(this);
    QSizeF size = Device::current().screenSize();
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    if (QScreen* screen = startScreen())
        resize(fittedSize(size, Device::current().isPad(), screen->availableGeometry().size()));
    else
        resize(size.toSize());
    updateStatusBar();
    // Quitting from the keyboard ends the application the same way closing its window does.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quit->setContext(Qt::ApplicationShortcut);
    connect(quit, &QShortcut::activated, this, [] { QCoreApplication::quit(); });
}

QSize Window::fittedSize(const QSizeF& profileSize, bool isPad, const QSize& available) {
    QSize size = profileSize.toSize();
    // Leave room for the title bar and borders the window manager adds.
    const QSize room(std::max(kMinimumWidth, available.width() - 16),
                     std::max(kMinimumHeight, available.height() - 48));
    // A tablet held upright that does not fit a wide screen is turned, as a tablet on a desk would be.
    const bool fits = size.width() <= room.width() && size.height() <= room.height();
    // For a 768 by 1024 tablet on a 1366 by 768 screen, room is 1350 by 720. The height does not
    // fit, so the size turns to 1024 by 768 and is then cut to 1024 by 720, provided the minimums
    // are no larger.
    if (isPad && !fits && room.width() > room.height() && size.height() > size.width()) size.transpose();
    // room is never below the minimums, so the final step only enlarges profiles that are
    // themselves too small.
    return size.boundedTo(room).expandedTo(QSize(kMinimumWidth, kMinimumHeight));
}

void Window::restorePlacement(const QString& key) {
    const QRect saved = UserDefaults::standard().objectForKey(key).toRect();
    if (saved.isValid() && saved.width() >= kMinimumWidth && saved.height() >= kMinimumHeight) {
        for (QScreen* screen : QGuiApplication::screens()) {
            // The saved rectangle must lie wholly within one screen's usable area. Otherwise, for
            // instance after a monitor was unplugged, the window gets a fresh size and is centred
            // below.
            if (screen->availableGeometry().contains(saved)) {
                resize(saved.size());
                move(saved.topLeft());
                return;
            }
        }
    }
    if (QScreen* screen = startScreen()) {
        const QRect avail = screen->availableGeometry();
        resize(fittedSize(Device::current().screenSize(), Device::current().isPad(), avail.size()));
        // A 1024 wide window on a 1920 wide area starts (1920 - 1024) / 2 = 448 pixels in. The
        // lower limit of 0 keeps the top left corner on the screen if the window is larger.
        move(avail.x() + std::max(0, (avail.width() - width()) / 2),
             avail.y() + std::max(0, (avail.height() - height()) / 2));
    }
}

void Window::savePlacement(const QString& key) const {
    if (isMaximized() || isFullScreen() || isMinimized()) {
        // The normal size and place under the maximised window are what a restart shows first.
        const QRect normal = normalGeometry();
        // An invalid normal geometry is not stored, so the placement saved earlier stays.
        if (normal.isValid()) UserDefaults::standard().setObject(key, normal);
        return;
    }
    // pos() includes the window frame, as move() in restorePlacement() expects; the client area's
    // corner would shift the window at each restart.
    UserDefaults::standard().setObject(key, QRect(pos(), size()));
}

Window::~Window() {
    // The view belongs to its controller, so it is detached before the QWidget destructor deletes
    // the remaining children.
    if (m_root && m_root->isViewLoaded() && m_root->view()->parentWidget() == this) m_root->view()->setParent(nullptr);
}

Window* Window::main() {
    return g_main;
}

void Window::setRootViewController(ViewController* controller) {
    if (controller == m_root) return;
    // Skipped if the old view has since moved to another parent. The old controller is only
    // detached here, not deleted.
    if (m_root && m_root->isViewLoaded() && m_root->view()->parentWidget() == this) {
        m_root->viewWillDisappear(false);
        m_root->view()->hide();
        m_root->view()->setParent(nullptr);
        m_root->viewDidDisappear(false);
    }
    m_root = controller;
    if (g_main == this) Device::current().setMainWindow(this, controller ? controller->view() : nullptr);
    if (!controller) return;
    QWidget* v = controller->view();
    controller->viewWillAppear(false);
    v->setParent(this);
    v->setGeometry(rect());
    // Needed because setParent() hides a widget. The lower() that follows puts the view beneath
    // the status bar and any modal views.
    v->show();
    v->lower();
    updateStatusBar();
    controller->viewDidAppear(false);
    // Comes last because it can turn the window and call the controller's rotation hooks, which
    // then find the view in place.
    applySupportedOrientations();
}

int Window::orientation() const {
    // Only the shape of the window is known, so the result is never LandscapeLeft or
    // PortraitUpsideDown; a square counts as portrait.
    return width() > height() ? OrientationLandscapeRight : OrientationPortrait;
}

void Window::rotateTo(int target) {
    if (target == OrientationUnknown || !m_root) return;
    int from = orientation();
    // Only a change of side needs a resize, so a turn from portrait to upside down ends here.
    if (isLandscape(from) == isLandscape(target)) return;
    int mask = m_root->supportedInterfaceOrientations();
    if (mask == 0 || !m_root->shouldAutorotate() || !(mask & (1 << target))) return;
    const double duration = 0.3;
    m_root->willRotateToInterfaceOrientation(target, duration);
    // The resize can call resizeEvent() at once, which would take it for a turn by the user and
    // send the hooks a second time.
    m_rotating = true;
    resize(height(), width());
    m_rotating = false;
    m_root->willAnimateRotationToInterfaceOrientation(target, duration);
    m_root->didRotateFromInterfaceOrientation(from);
}

void Window::applySupportedOrientations() {
    if (!m_root) return;
    int mask = m_root->supportedInterfaceOrientations();
    if (mask == 0 || (mask & (1 << orientation()))) return;
    for (int o :
         {OrientationPortrait, OrientationLandscapeRight, OrientationLandscapeLeft, OrientationPortraitUpsideDown}) {
        // The list gives the order of preference. If the window is landscape and the mask holds
        // only LandscapeLeft, rotateTo() finds the side unchanged and nothing moves.
        if (mask & (1 << o)) {
            rotateTo(o);
            return;
        }
    }
}

QMargins Window::safeAreaInsets() const {
    return Device::current().safeAreaInsets().toMargins();
}

void Window::updateStatusBar() {
    m_statusBar->setGeometry(0, 0, width(), static_cast<int>(StatusBar::kHeight));
    m_statusBar->setVisible(!StatusBar::isHidden());
    // Views added or raised since the last call may lie above the strip, so it is raised again
    // each time.
    m_statusBar->raise();
    m_statusBar->update();
}

void Window::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The profile follows the window: its screen size, and the status bar drawn in the window's orientation.
    if (g_main == this) {
        Device::current().setScreenSize(QSizeF(event->size()));
        Device::current().setStatusBarOrientation(
            event->size().width() > event->size().height() ? Orientation::LandscapeRight : Orientation::Portrait);
    }
    for (QObject* child : children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w || w == m_statusBar) continue;
        bool isRoot = m_root && m_root->isViewLoaded() && m_root->view() == w;
        // Only the root view and views marked as modal fill the window; other children keep their
        // own geometry.
        if (isRoot || w->property("kestrelModal").toBool()) w->setGeometry(rect());
    }
    updateStatusBar();
    // A resize by the user that changes the side is laid out as a turn of the device.
    const bool wasLandscape = event->oldSize().width() > event->oldSize().height();
    const bool landscape = event->size().width() > event->size().height();
    // The first resize event has an invalid old size and is no turn. Going from 1000 by 800 to 700
    // by 800 is one, from landscape to portrait; its hooks get a duration of 0 because the new
    // size already applies.
    if (!m_rotating && m_root && event->oldSize().isValid() && wasLandscape != landscape) {
        const int to = landscape ? OrientationLandscapeRight : OrientationPortrait;
        const int from = wasLandscape ? OrientationLandscapeRight : OrientationPortrait;
        m_root->willRotateToInterfaceOrientation(to, 0.0);
        m_root->willAnimateRotationToInterfaceOrientation(to, 0.0);
        m_root->didRotateFromInterfaceOrientation(from);
    }
}

} // namespace platform
