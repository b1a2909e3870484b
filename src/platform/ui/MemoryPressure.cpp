#include "platform/ui/MemoryPressure.h"

#include "platform/ui/AppLifecycle.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

MemoryPressureMonitor::MemoryPressureMonitor(QString path, QString trigger, QObject* parent)
    : QObject(parent), m_path(std::move(path)), m_trigger(std::move(trigger)) {}

MemoryPressureMonitor::~MemoryPressureMonitor() {
    delete m_notifier;
    if (m_ownsFd && m_fd >= 0) ::close(m_fd);
}

bool MemoryPressureMonitor::start() {
    if (m_notifier) return true;
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // The kernel takes the trigger with its terminating NUL.
    const QByteArray trigger = m_trigger.toLatin1();
    if (fd < 0 || ::write(fd, trigger.constData(), size_t(trigger.size()) + 1) < 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "memory pressure: %s cannot report (%s); no memory warnings\n", path.constData(),
                     std::strerror(error));
        return false;
    }
    m_ownsFd = true;
    watchDescriptor(fd);
    return true;
}

void MemoryPressureMonitor::watchDescriptor(int fd) {
    delete m_notifier;
    m_fd = fd;
    m_notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Exception, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &MemoryPressureMonitor::onReport);
}

void MemoryPressureMonitor::onReport() {
    // One warning per window: the kernel reports at most once a window, and a descriptor whose condition stays set
    // does not turn into a stream of warnings.
    m_notifier->setEnabled(false);
    QTimer::singleShot(kWindowMs, this, [this] {
        if (m_notifier) m_notifier->setEnabled(true);
    });
    AppLifecycle::shared().receiveMemoryWarning();
    emit pressureReported();
}

} // namespace platform
