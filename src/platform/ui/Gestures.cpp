/*
 * Recognises taps, swipes, pans, long presses and pinches by filtering the events of one view. The
 * base class turns mouse, touch, wheel and native gesture events into a few hooks (pressed, moved,
 * released, pinchStep, wheelPan), and the subclasses decide from these when to call setState().
 * setState() reports to the signal, the action and the recognisers waiting for this one to fail,
 * then returns to Possible after a final state. Wheel input has no end event, so timers close
 * those gestures.
 */
#include "platform/ui/Gestures.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QTouchEvent>
#include <QWheelEvent>
#include <cmath>

namespace platform {

namespace {
constexpr double kTapSlop = 10;        // points a tap may move
constexpr int kMultiTapInterval = 300; // ms between the taps of a double tap
constexpr double kSwipeMinDistance = 40;
constexpr int kSwipeMaxTime = 600; // ms
constexpr double kPanThreshold = 8;
constexpr double kWheelStepScale = 1.1; // one Ctrl+wheel notch
} // namespace

// The view becomes the QObject parent, so it deletes the recogniser with itself. Touch events must
// be asked for, as Qt does not deliver them to a plain widget by default.
GestureRecognizer::GestureRecognizer(QWidget* view, Action action)
    : QObject(view), m_view(view), m_action(std::move(action)) {
    if (view) {
        view->installEventFilter(this);
        view->setAttribute(Qt::WA_AcceptTouchEvents, true);
    }
}

GestureRecognizer::~GestureRecognizer() = default;

void GestureRecognizer::setEnabled(bool on) {
    if (m_enabled == on) return;
    m_enabled = on;
    // Began and Changed are the states in which the action has seen a start without an end, so it
    // gets a Cancelled to close the gesture. reset() then drops what a subclass has gathered.
    if (!on && (m_state == GestureState::Began || m_state == GestureState::Changed)) cancelled();
    if (!on) reset();
}

QPointF GestureRecognizer::locationInView(QWidget* view) const {
    if (!view || !m_view || view == m_view) return m_location;
    // Goes through the shared window's coordinates, so the two views need not be parent and child.
    // The result is rounded to whole pixels, unlike m_location itself.
    return view->mapFrom(m_view->window(), m_view->mapTo(m_view->window(), m_location.toPoint()));
}

// Linked both ways: this one asks the other for its progress in recognizeWhenAllowed(), and the
// other calls back through m_dependents when it ends or fails.
void GestureRecognizer::requireGestureRecognizerToFail(GestureRecognizer* other) {
    m_requireFail = other;
    if (other) other->m_dependents.append(this);
}

// The action runs for Began, Changed, Ended and Cancelled; a failure shows up in the signal and to
// the dependents alone. Final states fall back to Possible at the end, so the action and the
// signal's direct receivers can still read them, while later code sees a recogniser ready for new
// input.
void GestureRecognizer::setState(GestureState state) {
    m_state = state;
    emit stateChanged();
    bool recognised = state == GestureState::Began || state == GestureState::Changed || state == GestureState::Ended ||
                      state == GestureState::Cancelled;
    if (recognised && m_action) {
        // The action may delete this recogniser, after which no member may be touched.
        QPointer<GestureRecognizer> self(this);
        m_action(this);
        if (!self) return;
    }
    if (state == GestureState::Ended) m_endedEventTime = m_eventTime;
    if (state == GestureState::Ended || state == GestureState::Failed) {
        for (auto& d : m_dependents)
            if (d) d->otherFinished(state == GestureState::Failed);
    }
    if (state == GestureState::Ended || state == GestureState::Cancelled || state == GestureState::Failed)
        m_state = GestureState::Possible;
}

// Drops, holds or runs the recognition, depending on the recogniser that must fail first. Take a
// single tap that requires a double tap to fail: after the first release the double tap is
// pending, so the single tap is held until the 300 ms timeout fails the double tap. On the second
// release the double tap ends and the single tap is dropped, whichever of the two sees the event
// first.
void GestureRecognizer::recognizeWhenAllowed(std::function<void()> fire) {
    GestureRecognizer* other = m_requireFail;
    if (other && other->isEnabled()) {
        // The other one recognised on this very input: this one has failed.
        if (other->m_endedEventTime == m_eventTime) return;
        if (other->isPending()) {
            m_waiting = std::move(fire);
            return;
        }
    }
    fire();
}

bool GestureRecognizer::isPending() const {
    return m_tracking;
}

void GestureRecognizer::otherFinished(bool failed) {
    // Taken out before it runs, so that a new wait can be stored meanwhile; if the other one
    // succeeded, the held recognition is simply discarded.
    auto fire = std::move(m_waiting);
    m_waiting = nullptr;
    if (failed && fire) fire();
}

void GestureRecognizer::cancelled() {
    setState(GestureState::Cancelled);
}

bool GestureRecognizer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_view || !m_enabled) return false;
    // Recognisers on the same view read the same timestamp from one event, which is how
    // recognizeWhenAllowed() knows that another has ended on this very input.
    if (event->isInputEvent()) m_eventTime = static_cast<QInputEvent*>(event)->timestamp();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt sends the second press of a quick pair as a double click instead of a press, so both must
    // count as presses or double taps would miss one.
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) break;
        m_tracking = true;
        m_location = e->position();
        pressed(e->position());
        break;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!(e->buttons() & Qt::LeftButton)) break;
        m_location = e->position();
        moved(e->position());
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) break;
        m_location = e->position();
        // Cleared before released(), so that isPending() no longer counts the finished press when
        // the subclass reports its result.
        m_tracking = false;
        released(e->position());
        break;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        auto* e = static_cast<QTouchEvent*>(event);
        const auto& points = e->points();
        if (points.size() >= 2 && handlesPinch()) {
            QPointF a = points[0].position(), b = points[1].position();
            QPointF a0 = points[0].lastPosition(), b0 = points[1].lastPosition();
            double d = std::hypot(a.x() - b.x(), a.y() - b.y());
            double d0 = std::hypot(a0.x() - b0.x(), a0.y() - b0.y());
            m_location = (a + b) / 2;
            bool begin = !m_pinching;
            bool end = event->type() == QEvent::TouchEnd || points[0].state() == QEventPoint::Released ||
                       points[1].state() == QEventPoint::Released;
            m_pinching = !end;
            // The factor is relative to the previous event, not to the start: fingers going from
            // 100 to 110 apart give 1.1. The first step gives 1.0, and so does a previous distance
            // of zero, which cannot be divided by.
            pinchStep(begin || d0 <= 0 ? 1.0 : d / d0, m_location, begin, end);
            event->accept();
            return true;
        }
        if (points.size() == 1) {
            QPointF p = points[0].position();
            m_location = p;
            if (event->type() == QEvent::TouchBegin) {
                m_tracking = true;
                pressed(p);
            } else if (event->type() == QEvent::TouchUpdate) {
                moved(p);
            } else {
                m_tracking = false;
                released(p);
            }
            // Qt sends the rest of a touch sequence to a widget only if its begin was accepted.
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::TouchCancel:
        m_tracking = false;
        if (m_state == GestureState::Began || m_state == GestureState::Changed) cancelled();
        reset();
        break;
    case QEvent::Wheel: {
        auto* e = static_cast<QWheelEvent*>(event);
        if (e->modifiers() & Qt::ControlModifier) {
            if (!handlesPinch()) break;
            // A wheel notch is 120 units, so 240 gives two steps and a factor of 1.21. Finer
            // wheels send less: 30 divides to 0 and is raised to one step.
            int notches = e->angleDelta().y() / 120;
            if (notches == 0) notches = e->angleDelta().y() > 0 ? 1 : -1;
            m_location = e->position();
            pinchStep(std::pow(kWheelStepScale, notches), m_location, !m_pinching, false);
            m_pinching = true;
            return true;
        }
        if (handlesWheelPan()) {
            m_location = e->position();
            // Pixel deltas are used where the device has them. Otherwise angle units are divided
            // by 4, so a notch of 120 pans by 30.
            QPointF delta = e->pixelDelta().isNull() ? QPointF(e->angleDelta()) / 4.0 : QPointF(e->pixelDelta());
            wheelPan(delta, m_location);
            return true;
        }
        break;
    }
    case QEvent::NativeGesture: {
        auto* e = static_cast<QNativeGestureEvent*>(event);
        if (e->gestureType() == Qt::ZoomNativeGesture && handlesPinch()) {
            m_location = e->position();
            // The event carries the change since the last one, so 0.05 becomes a factor of 1.05.
            pinchStep(1.0 + e->value(), m_location, !m_pinching, false);
            m_pinching = true;
            return true;
        }
        if (e->gestureType() == Qt::EndNativeGesture && m_pinching) {
            m_pinching = false;
            pinchStep(1.0, m_location, false, true);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

void GestureRecognizer::endWheelPinch() {
    // The pinch may already have been ended by its own event; without this test the action would
    // get a second Ended.
    if (!m_pinching) return;
    m_pinching = false;
    pinchStep(1.0, m_location, false, true);
}

// --- tap ------------------------------------------------------------------------------------------------------
TapGestureRecognizer::TapGestureRecognizer(QWidget* view, Action action, int numberOfTapsRequired)
    : GestureRecognizer(view, std::move(action)), m_taps(std::max(1, numberOfTapsRequired)) {
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(kMultiTapInterval);
    connect(&m_timeout, &QTimer::timeout, this, [this] { fail(); });
}

void TapGestureRecognizer::pressed(const QPointF& pos) {
    // The timeout measures the gap between taps, so it stands still while the button or finger is
    // down.
    m_timeout.stop();
    // Kept from the first tap of a series: later taps are measured against it too and must land
    // within the slop of the first.
    if (m_count == 0) m_start = pos;
    m_moved = false;
}

void TapGestureRecognizer::moved(const QPointF& pos) {
    if (std::hypot(pos.x() - m_start.x(), pos.y() - m_start.y()) > kTapSlop) m_moved = true;
}

void TapGestureRecognizer::released(const QPointF& pos) {
    if (m_moved || std::hypot(pos.x() - m_start.x(), pos.y() - m_start.y()) > kTapSlop) {
        fail();
        return;
    }
    ++m_count;
    if (m_count >= m_taps) {
        // Cleared first, so that the next press starts a new series even if the recognition is
        // held back or dropped.
        m_count = 0;
        setLocation(m_start);
        recognizeWhenAllowed([this] { setState(GestureState::Ended); });
        return;
    }
    m_timeout.start();
}

void TapGestureRecognizer::fail() {
    m_timeout.stop();
    // Noted before the fields are cleared, and they are cleared before setState(), because a
    // dependent's held recognition runs inside that call.
    bool wasCounting = m_count > 0 || m_moved;
    m_count = 0;
    m_moved = false;
    if (wasCounting) setState(GestureState::Failed);
}

bool TapGestureRecognizer::isPending() const {
    // Also pending between two taps, when nothing is pressed; otherwise a waiting single tap would
    // fire before the second tap could come.
    return GestureRecognizer::isPending() || m_count > 0;
}

void TapGestureRecognizer::reset() {
    m_timeout.stop();
    m_count = 0;
    m_moved = false;
}

// --- swipe ----------------------------------------------------------------------------------------------------
SwipeGestureRecognizer::SwipeGestureRecognizer(QWidget* view, Action action, int direction)
    : GestureRecognizer(view, std::move(action)), m_direction(direction) {}

void SwipeGestureRecognizer::pressed(const QPointF& pos) {
    m_start = pos;
    m_clock.start();
}

// The whole decision falls at release, from the straight line between press and release; the path
// between them does not matter.
void SwipeGestureRecognizer::released(const QPointF& pos) {
    QPointF d = pos - m_start;
    if (!m_clock.isValid() || m_clock.elapsed() > kSwipeMaxTime) {
        setState(GestureState::Failed);
        return;
    }
    int dir = 0;
    // The longer axis wins and a tie goes to the horizontal. A move of (50, -20) is a swipe to the
    // right; (30, 10) is too short, leaves dir at 0 and fails.
    if (std::abs(d.x()) >= std::abs(d.y()) && std::abs(d.x()) >= kSwipeMinDistance)
        dir = d.x() > 0 ? SwipeRight : SwipeLeft;
    else if (std::abs(d.y()) > std::abs(d.x()) && std::abs(d.y()) >= kSwipeMinDistance)
        dir = d.y() > 0 ? SwipeDown : SwipeUp;
    if (dir & m_direction) {
        setLocation(m_start);
        setState(GestureState::Ended);
    } else {
        setState(GestureState::Failed);
    }
}

// --- pan ------------------------------------------------------------------------------------------------------
PanGestureRecognizer::PanGestureRecognizer(QWidget* view, Action action) : GestureRecognizer(view, std::move(action)) {
    m_wheelEnd.setSingleShot(true);
    m_wheelEnd.setInterval(150);
    // Runs 150 ms after the last wheel step and gives the wheel pan its end.
    connect(&m_wheelEnd, &QTimer::timeout, this, [this] {
        if (state() == GestureState::Began || state() == GestureState::Changed) setState(GestureState::Ended);
        m_down = false;
    });
}

void PanGestureRecognizer::setTranslation(const QPointF& translation) {
    m_translation = translation;
    // Moves the origin so that later moves count on from the given value. With the pointer at x =
    // 120 and a translation set to 0, a move to 125 reads as 5, not as the distance from the
    // press.
    m_start = m_last - translation;
}

void PanGestureRecognizer::pressed(const QPointF& pos) {
    m_start = m_last = pos;
    m_translation = {};
    m_velocity = {};
    m_down = true;
    m_clock.start();
}

void PanGestureRecognizer::moved(const QPointF& pos) {
    if (!m_down) return;
    // At least 1 ms, so two events in the same millisecond do not divide by zero. Velocity is per
    // second: 8 points in 16 ms give 500.
    double dt = std::max<qint64>(1, m_clock.restart()) / 1000.0;
    m_velocity = (pos - m_last) / dt;
    m_last = pos;
    m_translation = pos - m_start;
    if (state() == GestureState::Possible) {
        // The origin stays at the press, so the translation seen at Began already includes the
        // threshold distance.
        if (std::hypot(m_translation.x(), m_translation.y()) < kPanThreshold) return;
        setState(GestureState::Began);
    } else {
        setState(GestureState::Changed);
    }
}

void PanGestureRecognizer::released(const QPointF& pos) {
    if (!m_down) return;
    m_down = false;
    m_last = pos;
    m_translation = pos - m_start;
    if (state() == GestureState::Began || state() == GestureState::Changed) setState(GestureState::Ended);
}

void PanGestureRecognizer::wheelPan(const QPointF& delta, const QPointF& pos) {
    // Possible here means that no pan is under way, so this step sets a new origin; further steps
    // add to the translation.
    if (state() == GestureState::Possible) {
        m_start = m_last = pos;
        m_translation = {};
        m_clock.start();
    }
    double dt = std::max<qint64>(1, m_clock.restart()) / 1000.0;
    m_translation += delta;
    m_velocity = delta / dt;
    m_last = m_start + m_translation;
    // A wheel step is deliberate by itself, so the pan begins without the distance threshold used
    // for pointers.
    setState(state() == GestureState::Possible ? GestureState::Began : GestureState::Changed);
    m_wheelEnd.start();
}

// --- long press -----------------------------------------------------------------------------------------------
LongPressGestureRecognizer::LongPressGestureRecognizer(QWidget* view, Action action, double minimumPressDuration)
    : GestureRecognizer(view, std::move(action)), m_duration(minimumPressDuration) {
    m_timer.setSingleShot(true);
    // Began comes from the timer while the press is still held, with no event needed.
    connect(&m_timer, &QTimer::timeout, this, [this] { setState(GestureState::Began); });
}

void LongPressGestureRecognizer::pressed(const QPointF& pos) {
    m_start = pos;
    m_timer.start(static_cast<int>(m_duration * 1000));
}

void LongPressGestureRecognizer::moved(const QPointF& pos) {
    // The slop matters until the press is recognised: straying more than 10 points before that
    // fails it, while afterwards any move is reported as Changed.
    bool far = std::hypot(pos.x() - m_start.x(), pos.y() - m_start.y()) > kTapSlop;
    if (state() == GestureState::Possible) {
        if (far) {
            m_timer.stop();
            setState(GestureState::Failed);
        }
        return;
    }
    setState(GestureState::Changed);
}

void LongPressGestureRecognizer::released(const QPointF&) {
    m_timer.stop();
    // A release before the timer fired finds the state still Possible and fails, which lets
    // dependents go ahead.
    if (state() == GestureState::Began || state() == GestureState::Changed)
        setState(GestureState::Ended);
    else
        setState(GestureState::Failed);
}

// --- pinch ----------------------------------------------------------------------------------------------------
PinchGestureRecognizer::PinchGestureRecognizer(QWidget* view, Action action)
    : GestureRecognizer(view, std::move(action)) {
    // Ctrl+wheel has no end of its own: a short pause ends the pinch.
    m_wheelEnd.setSingleShot(true);
    m_wheelEnd.setInterval(200);
    connect(&m_wheelEnd, &QTimer::timeout, this, [this] { endWheelPinch(); });
}

// Multiplies the steps into the scale since the pinch began: two steps of 1.1 give 1.21. A first
// step reports Began without a Changed, and its factor is already in the scale the action reads.
void PinchGestureRecognizer::pinchStep(double factor, const QPointF&, bool begin, bool end) {
    if (begin) {
        m_scale = 1.0;
    }
    m_scale *= factor;
    if (begin) setState(GestureState::Began);
    if (end) {
        // Stopped so that the timeout cannot run into a pinch started soon after this one.
        m_wheelEnd.stop();
        setState(GestureState::Ended);
        return;
    }
    if (!begin) setState(GestureState::Changed);
    // Restarted by every step but the last, so 200 ms without a step ends the pinch through
    // endWheelPinch().
    m_wheelEnd.start();
}

} // namespace platform
