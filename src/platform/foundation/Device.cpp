#include "platform/foundation/Device.h"

#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <sched.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {
// Main-thread only, like the widgets they point at.
QPointer<QWidget> g_mainWindow;
QPointer<QWidget> g_rootView;
constexpr double kStatusBarHeight = 20.0;

bool isLandscapeOrUnknown(Orientation o) { return o != Orientation::Portrait && o != Orientation::PortraitUpsideDown; }
} // namespace

Device& Device::current() {
    static Device device;
    return device;
}

Device::Device() { reset(); }

void Device::reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    const char* kind = std::getenv("KESTREL_DEVICE");
    m_idiom = (kind && std::string(kind) == "phone") ? Idiom::Phone : Idiom::Pad;
    m_screen = m_idiom == Idiom::Phone ? QSizeF(375, 667) : QSizeF(768, 1024);
    m_scale = 2.0;
    m_statusBarHidden = false;
    m_orientation = Orientation::Portrait;
    m_insets = QMarginsF();
    const char* version = std::getenv("KESTREL_SYSTEM_VERSION");
    m_version = (version && *version) ? version : "12.0";
    const char* model = std::getenv("KESTREL_DEVICE_MODEL");
    if (model && *model) {
        m_model = model;
    } else {
        struct utsname u {};
        m_model = uname(&u) == 0 ? u.machine : "unknown";
    }
}

Idiom Device::idiom() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_idiom;
}
void Device::setIdiom(Idiom idiom) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_idiom = idiom;
}
QSizeF Device::screenSize() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_screen;
}
void Device::setScreenSize(const QSizeF& size) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_screen = size;
}
double Device::scale() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_scale;
}
void Device::setScale(double scale) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_scale = scale;
}
std::string Device::systemVersion() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_version;
}
float Device::systemVersionFloat() const { return std::strtof(systemVersion().c_str(), nullptr); }
void Device::setSystemVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_version = version;
}
std::string Device::model() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_model;
}
void Device::setModel(const std::string& model) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_model = model;
}
QSizeF Device::screenModeSize() const {
    std::lock_guard<std::mutex> lock(m_lock);
    double shortSide = std::min(m_screen.width(), m_screen.height());
    double longSide = std::max(m_screen.width(), m_screen.height());
    return QSizeF(shortSide * m_scale, longSide * m_scale);
}

bool Device::statusBarHidden() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_statusBarHidden;
}
void Device::setStatusBarHidden(bool hidden) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_statusBarHidden = hidden;
}
Orientation Device::statusBarOrientation() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_orientation;
}
void Device::setStatusBarOrientation(Orientation orientation) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_orientation = orientation;
}
QRectF Device::statusBarFrame() const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_statusBarHidden)
        return QRectF();
    double shortSide = std::min(m_screen.width(), m_screen.height());
    double longSide = std::max(m_screen.width(), m_screen.height());
    return QRectF(0, 0, isLandscapeOrUnknown(m_orientation) ? longSide : shortSide, kStatusBarHeight);
}

QMarginsF Device::safeAreaInsets() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_insets;
}
void Device::setSafeAreaInsets(const QMarginsF& insets) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_insets = insets;
}

void Device::setMainWindow(QWidget* window, QWidget* rootView) {
    g_mainWindow = window;
    g_rootView = rootView ? rootView : window;
}
QWidget* Device::mainWindow() const { return g_mainWindow.data(); }
QWidget* Device::rootView() const { return g_rootView.data(); }

QSizeF Device::windowSize() const {
    if (QWidget* w = g_mainWindow.data())
        return QSizeF(w->size());
    std::lock_guard<std::mutex> lock(m_lock);
    double shortSide = std::min(m_screen.width(), m_screen.height());
    double longSide = std::max(m_screen.width(), m_screen.height());
    return isLandscapeOrUnknown(m_orientation) ? QSizeF(longSide, shortSide) : QSizeF(shortSide, longSide);
}

QMarginsF safeAreaInsets(const QWidget* view) {
    if (!view)
        return QMarginsF();
    QMarginsF window = Device::current().safeAreaInsets();
    const QWidget* top = view->window();
    QPoint origin = view->mapTo(top, QPoint(0, 0));
    double left = origin.x(), topEdge = origin.y();
    double right = top->width() - (origin.x() + view->width());
    double bottom = top->height() - (origin.y() + view->height());
    return QMarginsF(std::max(0.0, window.left() - left), std::max(0.0, window.top() - topEdge),
                     std::max(0.0, window.right() - right), std::max(0.0, window.bottom() - bottom));
}

int Device::cpuCount() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        n = static_cast<long>(std::thread::hardware_concurrency());
    return n < 1 ? 1 : static_cast<int>(n);
}

} // namespace platform
