#pragma once
// Memory warnings from the kernel's pressure stall information: a trigger written to /proc/pressure/memory asks the
// kernel to report when tasks stalled on memory for longer than a threshold within a window; each report becomes one
// AppLifecycle::receiveMemoryWarning() on the main thread. Kernels without pressure information (or that refuse the
// trigger to this user) give no warnings; start() says so once on the console.
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace platform {

class MemoryPressureMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDefaultPath = "/proc/pressure/memory";
    // 150 ms of stall by some task within a 2 s window; unprivileged triggers need a window of whole seconds, in
    // steps of 2 s.
    static constexpr const char* kDefaultTrigger = "some 150000 2000000";
    static constexpr int kWindowMs = 2000;

    explicit MemoryPressureMonitor(QString path = QString::fromLatin1(kDefaultPath),
                                   QString trigger = QString::fromLatin1(kDefaultTrigger), QObject* parent = nullptr);
    ~MemoryPressureMonitor() override;

    // Opens the pressure file, writes the trigger and watches for its reports. False (with one console line) when
    // the kernel offers none.
    bool start();
    // Watches a descriptor that signals an urgent condition (POLLPRI) as the pressure file does; it stays owned by
    // the caller. For tests.
    void watchDescriptor(int fd);
    bool isWatching() const { return m_notifier != nullptr; }

signals:
    // One report of the kernel, just after the application was told.
    void pressureReported();

private:
    void onReport();

    QString m_path;
    QString m_trigger;
    int m_fd = -1;
    bool m_ownsFd = false;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace platform
