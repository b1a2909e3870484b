/*
 * Feeds one player screen from two sources, D-Bus media calls and application key events, by
 * turning both into integer subtypes. The two adaptors answer D-Bus clients by reading the current
 * target live, and most of their commands end in send(), as do keys caught by eventFilter().
 * send() passes the subtype on while the target is first responder, then notifyChanged()
 * broadcasts the resulting play state. begin() installs the target, the key filter and the bus
 * registration, and end() takes all three down again. The shared instance holds the target as a
 * plain pointer, so a screen must call end() before it is destroyed.
 */
#include "player/RemoteControl.h"

#include "platform/ui/ViewController.h"

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <cstdio>
#include <unistd.h>

namespace {

// The object is registered, unregistered and named as signal source under this one path, so
// clients can match the signals to the object.
const char* const kObjectPath = "/org/mpris/MediaPlayer2";
// One fixed id stands for whatever is playing. metadata() hands it out and SetPosition() accepts
// no other.
const char* const kTrackPath = "/org/kestrel/track/current";

qlonglong micro(double seconds) {
    return static_cast<qlonglong>(seconds * 1e6);
}

// Root interface with fixed answers. Raise() and Quit() are empty, in line with CanRaise and
// CanQuit being false.
class MprisRoot : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QStringList SupportedUriSchemes READ schemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ mimeTypes)
public:
    explicit MprisRoot(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool canQuit() const { return false; }
    bool canRaise() const { return false; }
    bool hasTrackList() const { return false; }
    QString identity() const { return QStringLiteral("Kestrel"); }
    QStringList schemes() const { return {QStringLiteral("file")}; }
    QStringList mimeTypes() const { return {}; }
public slots:
    void Raise() {}
    void Quit() {}
};

// Player interface. It keeps no playback state of its own: each property read asks the current
// target, so a change of target needs no update here.
class MprisPlayer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ minimumRate)
    Q_PROPERTY(double MaximumRate READ maximumRate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ yes)
    Q_PROPERTY(bool CanGoPrevious READ yes)
    Q_PROPERTY(bool CanPlay READ yes)
    Q_PROPERTY(bool CanPause READ yes)
    Q_PROPERTY(bool CanSeek READ yes)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayer(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    // Null before begin() and after end(), so callers test it before reading from the target.
    RemoteControlTarget* t() const { return RemoteControl::shared().current(); }
    QString playbackStatus() const {
        // "Stopped" means that no screen is attached. An attached screen that is not playing
        // reports "Paused", even after Stop().
        if (!t()) return QStringLiteral("Stopped");
        return t()->remoteIsPlaying() ? QStringLiteral("Playing") : QStringLiteral("Paused");
    }
    double rate() const { return 1.0; }
    double minimumRate() const { return 0.5; }
    double maximumRate() const { return 2.0; }
    double volume() const { return 1.0; }
    qlonglong position() const { return t() ? micro(t()->remotePosition()) : 0; }
    bool yes() const { return true; }
    QVariantMap metadata() const {
        QVariantMap m;
        // MPRIS requires the track id to have the D-Bus object path type, so a plain string would
        // not do. It is present even without a target, when title and length are left out.
        m.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(kTrackPath))));
        if (t()) {
            m.insert(QStringLiteral("xesam:title"), t()->remoteTitle());
            m.insert(QStringLiteral("mpris:length"), micro(t()->remoteDuration()));
        }
        return m;
    }
public slots:
    // MPRIS has no separate play and pause events for a toggle-only screen: each maps to its subtype, whose action
    // the screen decides; play while playing and pause while paused do nothing here.
    void Play() {
        if (t() && !t()->remoteIsPlaying()) RemoteControl::shared().send(RemoteControlPlay);
    }
    void Pause() {
        if (t() && t()->remoteIsPlaying()) RemoteControl::shared().send(RemoteControlPause);
    }
    // Needs no target test here, because send() checks for one itself. The same holds for Next(),
    // Previous() and Seek().
    void PlayPause() { RemoteControl::shared().send(RemoteControlTogglePlayPause); }
    void Stop() {
        if (t() && t()->remoteIsPlaying()) RemoteControl::shared().send(RemoteControlStop);
    }
    void Next() { RemoteControl::shared().send(RemoteControlNextTrack); }
    void Previous() { RemoteControl::shared().send(RemoteControlPreviousTrack); }
    // A relative seek is one press of the seek buttons: back begins seeking backward, forward ends seeking forward.
    void Seek(qlonglong offset) {
        // Just the sign of the offset counts, not its size: -5000000 sends 106 then 107, the same
        // as -1 would. Begin and end go out as a pair so that the screen is not left seeking. Zero
        // sends nothing.
        if (offset < 0) {
            RemoteControl::shared().send(RemoteControlBeginSeekingBackward);
            RemoteControl::shared().send(RemoteControlEndSeekingBackward);
        } else if (offset > 0) {
            RemoteControl::shared().send(RemoteControlBeginSeekingForward);
            RemoteControl::shared().send(RemoteControlEndSeekingForward);
        }
    }
    void SetPosition(const QDBusObjectPath& track, qlonglong position) {
        // A request that names another track is dropped, as MPRIS asks for stale ids, and so is a
        // negative time.
        if (track.path() != QLatin1String(kTrackPath) || !t() || position < 0) return;
        // Calls the target directly, so neither the first responder test nor the notification in
        // send() takes part. 90000000 arrives as 90.0 seconds.
        t()->remoteSetPosition(position / 1e6);
    }
    void OpenUri(const QString&) {}
signals:
    void Seeked(qlonglong position);
};

} // namespace

RemoteControl& RemoteControl::shared() {
    // Created on first use and not deleted, so no destructor runs at exit after the QApplication
    // has gone.
    static RemoteControl* instance = new RemoteControl;
    return *instance;
}

RemoteControl::RemoteControl() = default;

// May be called again with another target without an end() between: the filter and the bus
// registration are kept and just the target is replaced. The target is set first because
// notifyChanged() reads it.
void RemoteControl::begin(RemoteControlTarget* target) {
    m_target = target;
    if (!m_filtering && qApp) {
        qApp->installEventFilter(this);
        m_filtering = true;
    }
    // A failed registration leaves the flag false, so the next begin() tries again.
    if (!m_registered) m_registered = registerBus();
    notifyChanged();
}

void RemoteControl::end(RemoteControlTarget* target) {
    // When a new screen has begun before the old one ends, the late end() of the old one must not
    // cut off the new one.
    if (target && target != m_target) return;
    m_target = nullptr;
    if (m_filtering && qApp) qApp->removeEventFilter(this);
    m_filtering = false;
    unregisterBus();
}

// True means that both the object path and a bus name are held. The object goes first, so a client
// that sees the name appear finds the object already there.
bool RemoteControl::registerBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (!m_warned) {
            std::fprintf(stderr, "remote control: no session bus, MPRIS is off (the keyboard still works)\n");
            std::fflush(stderr);
            m_warned = true;
        }
        return false;
    }
    // Built once and reused by later registrations. Qt finds adaptors as children of the
    // registered object, so they need m_object as parent, which also owns them.
    if (!m_object) {
        m_object = new QObject(this);
        new MprisRoot(m_object);
        new MprisPlayer(m_object);
    }
    if (!bus.registerObject(QString::fromLatin1(kObjectPath), m_object)) return false;
    m_serviceName = QStringLiteral("org.mpris.MediaPlayer2.kestrel");
    if (!bus.registerService(m_serviceName)) {
        // The plain name is taken, for instance by a second running copy. Process 4242 then asks
        // for "org.mpris.MediaPlayer2.kestrel.instance4242".
        m_serviceName += QStringLiteral(".instance%1").arg(::getpid());
        if (!bus.registerService(m_serviceName)) {
            // Without a name the object is withdrawn too, so that a failure leaves nothing half
            // registered for the next attempt.
            bus.unregisterObject(QString::fromLatin1(kObjectPath));
            m_serviceName.clear();
            return false;
        }
    }
    return true;
}

void RemoteControl::unregisterBus() {
    if (!m_registered) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // m_serviceName must still hold the name that registerBus() obtained, which may be the one
    // with the process id.
    bus.unregisterService(m_serviceName);
    bus.unregisterObject(QString::fromLatin1(kObjectPath));
    m_registered = false;
}

bool RemoteControl::targetIsFirstResponder() const {
    if (!m_target) return false;
    // A cast across to an unrelated base, possible because the target type is polymorphic. A
    // target that is not a view controller has no responder state and counts as first responder.
    auto* controller = dynamic_cast<platform::ViewController*>(m_target);
    return !controller || controller->isFirstResponder();
}

void RemoteControl::send(int subtype) {
    // Events reach the screen only while it is first responder (another tab on top takes that away).
    if (targetIsFirstResponder()) m_target->remoteControlReceivedWithEvent(subtype);
    // Comes after delivery so that it reports the state the screen has just moved to. The screen
    // may have called end() while handling the event, which notifyChanged() covers with its null
    // test.
    notifyChanged();
}

void RemoteControl::notifyChanged() {
    if (!m_registered || !m_target) return;
    QVariantMap changed;
    changed.insert(QStringLiteral("PlaybackStatus"),
                   m_target->remoteIsPlaying() ? QStringLiteral("Playing") : QStringLiteral("Paused"));
    // Qt does not emit PropertiesChanged for adaptor properties by itself, so the signal is built
    // by hand. Its arguments are the interface name, the changed values and the list of
    // invalidated names, empty here.
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QStringLiteral("org.mpris.MediaPlayer2.Player") << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

// Zero can mean "none" because the subtypes start at 100. One-shot keys act on the press; the
// arrows give a begin on press and an end on release.
int RemoteControl::subtypeForKey(int key, bool press) {
    switch (key) {
    case Qt::Key_MediaPlay:
        return press ? RemoteControlPlay : 0;
    case Qt::Key_MediaPause:
        return press ? RemoteControlPause : 0;
    case Qt::Key_MediaStop:
        return press ? RemoteControlStop : 0;
    case Qt::Key_MediaTogglePlayPause:
    case Qt::Key_Space:
        return press ? RemoteControlTogglePlayPause : 0;
    case Qt::Key_MediaNext:
        return press ? RemoteControlNextTrack : 0;
    case Qt::Key_MediaPrevious:
        return press ? RemoteControlPreviousTrack : 0;
    case Qt::Key_Left:
        return press ? RemoteControlBeginSeekingBackward : RemoteControlEndSeekingBackward;
    case Qt::Key_Right:
        return press ? RemoteControlBeginSeekingForward : RemoteControlEndSeekingForward;
    default:
        return 0;
    }
}

// Returning true consumes the event, so the widget it was aimed at does not see it; false lets it
// continue as usual.
bool RemoteControl::eventFilter(QObject* watched, QEvent* event) {
    // Every event of the application passes here: the type first, the screen's state only for keys.
    if ((event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) || !targetIsFirstResponder())
        return false;
    // Only key events aimed at a widget of ours, and never typing into a text field.
    if (!watched->isWidgetType()) return false;
    if (qobject_cast<QLineEdit*>(watched) || qobject_cast<QTextEdit*>(watched) ||
        qobject_cast<QPlainTextEdit*>(watched))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Auto-repeat is passed over so that a held arrow gives one begin and one end. Shift is not in
    // the mask, so it does not block a key.
    if (key->isAutoRepeat() || key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    const int subtype = subtypeForKey(key->key(), event->type() == QEvent::KeyPress);
    if (!subtype) {
        // A release whose press was ours is ours too.
        return subtypeForKey(key->key(), true) != 0;
    }
    send(subtype);
    return true;
}

#include "RemoteControl.moc"
