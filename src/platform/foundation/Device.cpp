#include "platform/foundation/Device.h"

#include <algorithm>
#include <cstdlib>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace platform {

Device& Device::current() {
    static Device device;
    return device;
}

Device::Device() {
    reset();
}

void Device::reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    const char* kind = std::getenv("KESTREL_DEVICE");
    m_idiom = (kind && std::string(kind) == "phone") ? Idiom::Phone : Idiom::Pad;
    m_screen = m_idiom == Idiom::Phone ? QSizeF(375, 667) : QSizeF(768, 1024);
    m_scale = 2.0;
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
bool Device::hasHomeIndicator() const {
    QSizeF s = screenSize();
    double longSide = std::max(s.width(), s.height()), shortSide = std::min(s.width(), s.height());
    return (longSide == 812 && shortSide == 375) || (longSide == 896 && shortSide == 414);
}
QMarginsF Device::safeAreaInsets() const {
    if (!hasHomeIndicator()) return {};
    QSizeF s = screenSize();
    if (s.width() > s.height()) return QMarginsF(44, 0, 44, 21);
    return QMarginsF(0, 44, 0, 34);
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
float Device::systemVersionFloat() const {
    return std::strtof(systemVersion().c_str(), nullptr);
}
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
int Device::cpuCount() const {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = static_cast<long>(std::thread::hardware_concurrency());
    return n < 1 ? 1 : static_cast<int>(n);
}

} // namespace platform
