#pragma once
// Remote-control events of the player screen: the MPRIS interface on the session bus
// (org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2) and the keyboard (media
// keys, space, left and right arrows). Both arrive as the remote-control subtypes below. They reach the screen only
// between begin() and end(), i.e. while it is first responder. Without a session bus one line is logged and the
// keyboard still works.
#include <QObject>
#include <QPointer>
#include <QString>

class QKeyEvent;

enum RemoteControlSubtype {
    RemoteControlPlay = 100,
    RemoteControlPause = 101,
    RemoteControlStop = 102,
    RemoteControlTogglePlayPause = 103,
    RemoteControlNextTrack = 104,
    RemoteControlPreviousTrack = 105,
    RemoteControlBeginSeekingBackward = 106,
    RemoteControlEndSeekingBackward = 107,
    RemoteControlBeginSeekingForward = 108,
    RemoteControlEndSeekingForward = 109,
};

// What the remote control asks of and reads from the player screen.
class RemoteControlTarget {
public:
    virtual ~RemoteControlTarget() = default;
    virtual void remoteControlReceivedWithEvent(int subtype) = 0;
    virtual bool remoteIsPlaying() const = 0;
    // Seconds.
    virtual double remotePosition() const = 0;
    virtual double remoteDuration() const = 0;
    virtual QString remoteTitle() const = 0;
    // MPRIS SetPosition: a jump to an absolute time.
    virtual void remoteSetPosition(double seconds) = 0;
};

class RemoteControl : public QObject {
    Q_OBJECT
public:
    static RemoteControl& shared();

    // Starts delivering events to `target` (registers the MPRIS service, watches the keyboard).
    void begin(RemoteControlTarget* target);
    // Stops delivering events to `target` (or to anyone when null).
    void end(RemoteControlTarget* target = nullptr);
    RemoteControlTarget* target() const { return m_target; }
    bool registered() const { return m_registered; }
    // The bus name taken ("org.mpris.MediaPlayer2.kestrel", or with ".instance<pid>" when that was taken).
    QString serviceName() const { return m_serviceName; }

    // The subtypes a key press or release stands for (0: none); `press` false for a release.
    static int subtypeForKey(int key, bool press);
    // Tells MPRIS listeners that the play state or the track changed.
    void notifyChanged();

    // ---- for the MPRIS adaptors ----
    void send(int subtype);
    RemoteControlTarget* current() const { return m_target; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    RemoteControl();
    bool registerBus();
    bool targetIsFirstResponder() const;
    void unregisterBus();

    RemoteControlTarget* m_target = nullptr;
    bool m_registered = false;
    bool m_warned = false;
    bool m_filtering = false;
    QString m_serviceName;
    QObject* m_object = nullptr;
};
