#pragma once
// The player screen's gestures: one-finger tap and double tap, two- and three-finger taps, and one- and two-finger
// swipes in four directions. Each runs the action the user chose for it in the settings (a GestureAction:
// (group << 16) | index; 0 none, 6 the lock toggle) after a short delay; a later gesture within that delay cancels
// the earlier one's action, which is how a double tap beats a single tap. A strip at the bottom names the gesture
// and its action.
#include "player/ShadeView.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

class KestrelMainView;
class QLabel;
namespace platform {
class GestureRecognizer;
}

// A panel that keeps its touches (taps on it never reach the gestures).
class GestureLockView : public ShadeView {
    Q_OBJECT
public:
    using ShadeView::ShadeView;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class GestureView : public QObject {
    Q_OBJECT
public:
    // The gestures, their keys and the settings that hold their actions.
    enum Gesture {
        Tap1Finger,
        Tap2Finger1, // double tap
        Tap2Finger,
        Tap3Finger,
        SwipeLeft,
        SwipeRight,
        SwipeUp,
        SwipeDown,
        Swipe2Left,
        Swipe2Right,
        Swipe2Up,
        Swipe2Down,
        GestureCount
    };
    static const char* gestureKey(Gesture g);
    // Seconds between the gesture and its action.
    static double gestureDelay(Gesture g);
    // The setting's current value for the gesture.
    static int32_t gestureSetting(Gesture g);

    explicit GestureView(KestrelMainView* parent);
    ~GestureView() override;

    // A gesture was recognised (the recognizers' handlers; tests call it too).
    void handle(Gesture g);
    void runGesture();
    void showGestureMessage();
    void showLockedMessage();
    // False for touches on buttons, sliders, marked panels and list cells.
    static bool shouldReceiveTouch(QWidget* view);

    void setDisabledGesture(bool on) { m_disabledGesture = on; }
    bool disabledGesture() const { return m_disabledGesture; }
    bool gestureLocked() const { return m_gestureLocked; }
    void setGestureLocked(bool on) { m_gestureLocked = on; }
    void unlockGesture() { m_gestureLocked = false; }
    // Removes the recognizers and deletes the gesture view.
    void releaseGesture();

    // The last message's text, and the strip that shows it (none when nothing shows).
    QString lastMessage() const { return m_lastMessage; }
    QWidget* messageStrip() const { return m_strip; }

    // The label of a GestureAction.
    static QString GetGestureLastString(int32_t action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void runAction(int32_t action);
    // A two- or three-finger tap or swipe that moved by d in ms milliseconds.
    void multiFingerGesture(int fingers, const QPointF& d, qint64 ms);
    // The desktop's stand-ins: the right button clicks or drags as two fingers, the middle button clicks as three.
    bool mouseStandIn(QMouseEvent* event);

    QPointer<KestrelMainView> m_parentController;
    QPointer<QWidget> m_view;
    QString m_gestureName;
    int32_t m_selectedGestureIndex = 0;
    bool m_gestureLocked = false;
    QString m_gestureLockName;
    bool m_disabledGesture = false;
    QList<QPointer<platform::GestureRecognizer>> m_recognizers;
    QPointer<QWidget> m_strip;
    QString m_lastMessage;
    // Multi-finger touches.
    int m_maxPoints = 0;
    QPointF m_touchStart;
    QPointF m_touchLast;
    qint64 m_touchStartMs = 0;
    // The mouse button standing in for fingers, while it is down.
    Qt::MouseButton m_standInButton = Qt::NoButton;
    QPointF m_standInStart;
    qint64 m_standInStartMs = 0;
};
