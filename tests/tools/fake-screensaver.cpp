// A stand-in for the desktop's screen saver on the session bus, for the player's window tests: it owns
// org.freedesktop.ScreenSaver and prints each call on its own line ("inhibit COOKIE APP REASON", "uninhibit COOKIE"),
// then "ready" once the name is its own.
//
//   fake-screensaver        (DBUS_SESSION_BUS_ADDRESS names the bus)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <cstdio>

class ScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        const uint cookie = ++m_last;
        std::printf("inhibit %u %s %s\n", cookie, qPrintable(application), qPrintable(reason));
        std::fflush(stdout);
        return cookie;
    }
    void UnInhibit(uint cookie) {
        std::printf("uninhibit %u\n", cookie);
        std::fflush(stdout);
    }

private:
    uint m_last = 0;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    ScreenSaver saver;
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"))) {
        std::fprintf(stderr, "fake-screensaver: cannot own the name on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake-screensaver.moc"
