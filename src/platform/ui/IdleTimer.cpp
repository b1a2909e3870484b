/*
 * Holds and releases a screen saver inhibition over the session bus without waiting for replies.
 * setDisabled records the wish in m_wanted; inhibit asks for a cookie, and uninhibit hands it back
 * once the m_release timer has run out. The reply handler and the timer both check m_wanted again,
 * since it can change while either is under way.
 */
#include "platform/ui/IdleTimer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <cstdio>

namespace platform {
namespace {

const char* const kService = "org.freedesktop.ScreenSaver";
const char* const kPath = "/org/freedesktop/ScreenSaver";
const char* const kInterface = "org.freedesktop.ScreenSaver";

QDBusMessage call(const char* method) {
    return QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                                          QLatin1String(method));
}

} // namespace

IdleTimer& IdleTimer::shared() {
    static IdleTimer* timer = new IdleTimer;
    return *timer;
}

IdleTimer::IdleTimer() {
    m_release.setSingleShot(true);
    m_release.setInterval(kGraceMs);
    connect(&m_release, &QTimer::timeout, this, [this] {
        if (!m_wanted) uninhibit();
    });
}

void IdleTimer::setDisabled(bool disabled) {
    m_wanted = disabled;
    if (disabled) {
        m_release.stop();
        // A cookie or a request under way already covers this wish, so repeated calls do not stack
        // up inhibitions.
        if (!m_cookie && !m_pending) inhibit();
    } else if ((m_cookie || m_pending) && !m_release.isActive()) {
        // Reached only when no grace period is running, so repeated calls cannot keep putting the
        // release off.
        m_release.start();
    }
}

void IdleTimer::inhibit() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage message = call("Inhibit");
    message << QStringLiteral("kestrel") << QStringLiteral("Playing media");
    m_pending = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        m_pending = false;
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            if (!m_warned) {
                std::fprintf(stderr, "screen saver: not inhibited (%s)\n", qPrintable(reply.error().name()));
                std::fflush(stderr);
                m_warned = true;
            }
            // With no cookie and no request pending, the next setDisabled(true) asks again.
            return;
        }
        // If the grace period ran out before this answer, uninhibit found no cookie to return, so
        // a new period has to start below.
        m_cookie = reply.value();
        // Enabled again while the answer was on its way.
        if (!m_wanted && !m_release.isActive()) m_release.start();
    });
}

void IdleTimer::uninhibit() {
    if (!m_cookie) return;
    QDBusMessage message = call("UnInhibit");
    message << *m_cookie;
    m_cookie.reset();
    QDBusConnection::sessionBus().asyncCall(message);
}

} // namespace platform
