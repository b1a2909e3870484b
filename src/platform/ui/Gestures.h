#pragma once
// Gesture recognizers over mouse, touch and wheel events of one view: tap, double tap, swipe, pan, long press and
// pinch. Attach one to a view; it calls its action as its state changes.
//   mouse: press/move/release drive taps, swipes, pans and long presses;
//   touch: one point as the mouse, two points drive pinches;
//   wheel: with Ctrl (or a native zoom gesture) pinches; without, pans.
#include <QElapsedTimer>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace platform {

enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

class GestureRecognizer : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void(GestureRecognizer*)>;
    GestureRecognizer(QWidget* view, Action action);
    ~GestureRecognizer() override;

    QWidget* view() const { return m_view; }
    GestureState state() const { return m_state; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool on);
    // Location of the gesture in `view` (or in the recognizer's view when nullptr).
    QPointF locationInView(QWidget* view = nullptr) const;
    // This recognizer waits until `other` failed before it recognizes (a single tap next to a double tap).
    void requireGestureRecognizerToFail(GestureRecognizer* other);
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }

signals:
    void stateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Subclasses see presses, moves and releases of the primary point in view coordinates.
    virtual void pressed(const QPointF& pos) {}
    virtual void moved(const QPointF& pos) {}
    virtual void released(const QPointF& pos) {}
    virtual void cancelled();
    // Two-point input (touch) and zoom steps (Ctrl+wheel, native zoom); factor is relative to the last step.
    virtual bool handlesPinch() const { return false; }
    virtual void pinchStep(double factor, const QPointF& center, bool begin, bool end) {}
    virtual bool handlesWheelPan() const { return false; }
    virtual void wheelPan(const QPointF& delta, const QPointF& pos) {}
    virtual void reset() {}
    // True while the gesture may still be recognised from the current input (between press and release; between
    // the taps of a multi-tap).
    virtual bool isPending() const;
    // Ends a pinch made of zoom steps (Ctrl+wheel has no end event of its own).
    void endWheelPinch();

    // Moves the state and runs the action for Began, Changed, Ended (recognised) and Cancelled.
    void setState(GestureState state);
    // Recognition waiting for another recognizer to fail; runs `fire` when it does, drops it when it recognises.
    void recognizeWhenAllowed(std::function<void()> fire);
    void setLocation(const QPointF& pos) { m_location = pos; }

private:
    void otherFinished(bool failed);

    QPointer<QWidget> m_view;
    Action m_action;
    GestureState m_state = GestureState::Possible;
    bool m_enabled = true;
    int m_tag = 0;
    QPointF m_location;
    QPointer<GestureRecognizer> m_requireFail;
    QList<QPointer<GestureRecognizer>> m_dependents;
    std::function<void()> m_waiting;
    bool m_tracking = false;
    bool m_pinching = false;
    quint64 m_eventTime = 0;          // timestamp of the input event being handled
    quint64 m_endedEventTime = ~0ull; // timestamp of the event that last recognised the gesture
};

class TapGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    TapGestureRecognizer(QWidget* view, Action action, int numberOfTapsRequired = 1);
    int numberOfTapsRequired() const { return m_taps; }

protected:
    void pressed(const QPointF& pos) override;
    void moved(const QPointF& pos) override;
    void released(const QPointF& pos) override;
    void reset() override;
    bool isPending() const override;

private:
    void fail();
    bool m_moved = false;
    int m_taps = 1;
    int m_count = 0;
    QPointF m_start;
    QTimer m_timeout;
};

enum SwipeDirection { SwipeRight = 1, SwipeLeft = 2, SwipeUp = 4, SwipeDown = 8 };

class SwipeGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    SwipeGestureRecognizer(QWidget* view, Action action, int direction = SwipeRight);
    int direction() const { return m_direction; }
    void setDirection(int direction) { m_direction = direction; }

protected:
    void pressed(const QPointF& pos) override;
    void released(const QPointF& pos) override;

private:
    int m_direction;
    QPointF m_start;
    QElapsedTimer m_clock;
};

class PanGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    PanGestureRecognizer(QWidget* view, Action action);
    // Movement since the start (or the last setTranslation), in view points.
    QPointF translation() const { return m_translation; }
    void setTranslation(const QPointF& translation);
    // Points per second.
    QPointF velocity() const { return m_velocity; }

protected:
    void pressed(const QPointF& pos) override;
    void moved(const QPointF& pos) override;
    void released(const QPointF& pos) override;
    bool handlesWheelPan() const override { return true; }
    void wheelPan(const QPointF& delta, const QPointF& pos) override;

private:
    QPointF m_start, m_last, m_translation, m_velocity;
    bool m_down = false;
    QElapsedTimer m_clock;
    QTimer m_wheelEnd;
};

class LongPressGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    LongPressGestureRecognizer(QWidget* view, Action action, double minimumPressDuration = 0.5);

protected:
    void pressed(const QPointF& pos) override;
    void moved(const QPointF& pos) override;
    void released(const QPointF& pos) override;

private:
    double m_duration;
    QPointF m_start;
    QTimer m_timer;
};

class PinchGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    PinchGestureRecognizer(QWidget* view, Action action);
    // Scale since the start (1 at the start).
    double scale() const { return m_scale; }
    void setScale(double scale) { m_scale = scale; }

protected:
    bool handlesPinch() const override { return true; }
    void pinchStep(double factor, const QPointF& center, bool begin, bool end) override;

private:
    double m_scale = 1.0;
    QTimer m_wheelEnd;
};

} // namespace platform
