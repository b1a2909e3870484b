#include "platform/ui/Window.h"

#include "platform/foundation/Device.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/ViewController.h"

#include <QPainter>
#include <QResizeEvent>
#include <QTime>

namespace platform {
namespace {

QPointer<Window> g_main;

// The strip that stands for the status bar: dark with light text in the light style, light with dark text else.
class StatusBarStrip : public QWidget {
public:
    explicit StatusBarStrip(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("statusBar"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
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
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("9:41"));
    }
};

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
    m_statusBar = new StatusBarStrip(this);
    QSizeF size = Device::current().screenSize();
    resize(size.toSize());
    updateStatusBar();
}

Window::~Window() {
    if (m_root && m_root->isViewLoaded() && m_root->view()->parentWidget() == this) m_root->view()->setParent(nullptr);
}

Window* Window::main() {
    return g_main;
}

void Window::setRootViewController(ViewController* controller) {
    if (controller == m_root) return;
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
    v->show();
    v->lower();
    updateStatusBar();
    controller->viewDidAppear(false);
    applySupportedOrientations();
}

int Window::orientation() const {
    return width() > height() ? OrientationLandscapeRight : OrientationPortrait;
}

void Window::rotateTo(int target) {
    if (target == OrientationUnknown || !m_root) return;
    int from = orientation();
    if (isLandscape(from) == isLandscape(target)) return;
    int mask = m_root->supportedInterfaceOrientations();
    if (mask == 0 || !m_root->shouldAutorotate() || !(mask & (1 << target))) return;
    const double duration = 0.3;
    m_root->willRotateToInterfaceOrientation(target, duration);
    resize(height(), width());
    m_root->willAnimateRotationToInterfaceOrientation(target, duration);
    m_root->didRotateFromInterfaceOrientation(from);
}

void Window::applySupportedOrientations() {
    if (!m_root) return;
    int mask = m_root->supportedInterfaceOrientations();
    if (mask == 0 || (mask & (1 << orientation()))) return;
    for (int o :
         {OrientationPortrait, OrientationLandscapeRight, OrientationLandscapeLeft, OrientationPortraitUpsideDown}) {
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
        if (isRoot || w->property("kestrelModal").toBool()) w->setGeometry(rect());
    }
    updateStatusBar();
}

} // namespace platform
