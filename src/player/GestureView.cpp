/*
 * Recognises twelve gestures on the player's view and turns them into calls on KestrelMainView.
 * One-finger gestures arrive from platform recognizers, multi-finger ones from the event filter,
 * which reads touch points or mouse buttons; both routes end in handle(). That method cancels what
 * is still pending, stores the gesture's name and action, and schedules a message and
 * runGesture(), which applies the disabled and locked states before runAction() decodes the
 * number. Name and action are single shared fields, so a new gesture replaces the one still
 * waiting.
 */
#include "player/GestureView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "platform/ui/Gestures.h"
#include "player/KestrelMainView.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QDateTime>
#include <QLabel>
#include <QMouseEvent>
#include <QTouchEvent>
#include <cmath>

namespace {

// Limits for the multi-finger gestures, in view coordinates and milliseconds. A movement between
// the two distances, say 25, is neither a tap nor a swipe and does nothing.
constexpr double kTapSlop = 10;
constexpr double kSwipeMinDistance = 40;
constexpr qint64 kTapMaxMs = 500;
constexpr qint64 kSwipeMaxMs = 600;

// The setting is held as a pointer to member, so the action is looked up when the gesture happens
// and a changed setting counts from the next gesture on.
struct GestureInfo {
    const char* key;
    double delay;
    int32_t SettingValue::*setting;
};

// Rows are indexed by the Gesture value, so they must stay in the enum's order: Swipe2Left is 8
// and takes the ninth row. The single tap has the longest delay, which leaves time for a second
// tap to cancel it.
const GestureInfo kGestures[GestureView::GestureCount] = {
    {"Tap1Finger", 0.25, &SettingValue::tap1Finger},  {"Tap2Finger1", 0.1, &SettingValue::tap2Finger1},
    {"Tap2Finger", 0.2, &SettingValue::tap2Finger},   {"Tap3Finger", 0.05, &SettingValue::tap3Finger},
    {"SwipeLeft", 0.05, &SettingValue::swipeLeft},    {"SwipeRight", 0.05, &SettingValue::swipeRight},
    {"SwipeUp", 0.05, &SettingValue::swipeUp},        {"SwipeDown", 0.05, &SettingValue::swipeDown},
    {"Swipe2Left", 0.05, &SettingValue::swipe2Left},  {"Swipe2Right", 0.05, &SettingValue::swipe2Right},
    {"Swipe2Up", 0.05, &SettingValue::swipe2Up},      {"Swipe2Down", 0.05, &SettingValue::swipe2Down},
};

// These tables are indexed by the low 16 bits of an action, so reordering one changes what an
// already chosen action does.
const double kJumps[6] = {3, 5, 10, 30, 60, 300};
const double kFaster[6] = {1.0, 2.0, 1.75, 1.5, 1.3, 1.1};
const double kSlower[6] = {1.0, 0.9, 0.8, 0.7, 0.6, 0.5};
const double kSpeedSteps[3] = {0.5, 0.25, 0.1};
const double kVolumeSteps[6] = {0.05, 0.1, 0.3, -0.05, -0.1, -0.3};

} // namespace

// An accepted mouse event is not passed on to the parent widget, which keeps clicks on the panel
// away from the view below.
void GestureLockView::mousePressEvent(QMouseEvent* event) {
    event->accept();
}
void GestureLockView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}
void GestureLockView::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}

const char* GestureView::gestureKey(Gesture g) {
    return kGestures[g].key;
}

double GestureView::gestureDelay(Gesture g) {
    return kGestures[g].delay;
}

int32_t GestureView::gestureSetting(Gesture g) {
    return GetSettingValue()->*kGestures[g].setting;
}

GestureView::GestureView(KestrelMainView* parent) : QObject(parent), m_parentController(parent), m_view(parent->view()) {
    using platform::GestureRecognizer;
    // Builds a recognizer's handler. It acts only on the Ended state and tests the child under the
    // final position; over the bare view childAt gives null, which shouldReceiveTouch lets
    // through.
    auto make = [this](Gesture g) { return [this, g](GestureRecognizer* r) {
        if (r->state() == platform::GestureState::Ended && shouldReceiveTouch(m_view->childAt(r->locationInView().toPoint())))
            handle(g);
    }; };
    // Event filters run newest first: the double tap is made before the single tap so that, on the second tap,
    // the single tap's handler runs first and the double tap's cancels it.
    m_recognizers << new platform::TapGestureRecognizer(m_view, make(Tap2Finger1), 2);
    m_recognizers << new platform::SwipeGestureRecognizer(m_view, make(SwipeLeft), platform::SwipeLeft);
    m_recognizers << new platform::SwipeGestureRecognizer(m_view, make(SwipeRight), platform::SwipeRight);
    m_recognizers << new platform::SwipeGestureRecognizer(m_view, make(SwipeUp), platform::SwipeUp);
    m_recognizers << new platform::SwipeGestureRecognizer(m_view, make(SwipeDown), platform::SwipeDown);
    m_recognizers << new platform::TapGestureRecognizer(m_view, make(Tap1Finger), 1);
    // Without this attribute Qt does not deliver touch events to the widget, and the multi-finger
    // code would see none.
    m_view->setAttribute(Qt::WA_AcceptTouchEvents, true);
    // Installed last, so this filter sees events before the recognizers do and can consume
    // multi-finger touches.
    m_view->installEventFilter(this);
}

GestureView::~GestureView() {
    platform::cancelPerforms(this);
}

void GestureView::releaseGesture() {
    // Pending actions go first, then the recognizers, whose handlers capture this object. The
    // object itself goes through deleteLater, so a caller running inside one of its delayed
    // actions can still return; the pointer must not be kept after the call.
    platform::cancelPerforms(this);
    for (auto& r : m_recognizers)
        delete r.data();
    m_recognizers.clear();
    if (m_view) m_view->removeEventFilter(this);
    delete m_strip.data();
    deleteLater();
}

// Climbs from the touched widget through its parents, and the tests reach different heights:
// buttons and sliders count only if touched directly, a lock panel also through its direct child,
// a music table up to two levels down. Null, meaning bare view, returns true.
bool GestureView::shouldReceiveTouch(QWidget* view) {
    for (int depth = 0; view; view = view->parentWidget(), ++depth) {
        if (depth == 0 && (qobject_cast<QAbstractButton*>(view) || qobject_cast<QAbstractSlider*>(view))) return false;
        if (depth <= 1 && (qobject_cast<GestureLockView*>(view) || view->property("gestureLock").toBool()))
            return false;
        if (depth <= 2 && view->inherits("MusicTableView")) return false;
        if (depth == 0 && view->objectName() == QLatin1String("UITableViewCellContentView")) return false;
        if (depth > 2) break;
    }
    return true;
}

// Two- and three-finger taps and two-finger swipes from touch input, or from their mouse stand-ins.
bool GestureView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_view) return false;
    const auto type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick || type == QEvent::MouseButtonRelease)
        return mouseStandIn(static_cast<QMouseEvent*>(event));
    if (type != QEvent::TouchBegin && type != QEvent::TouchUpdate && type != QEvent::TouchEnd) return false;
    auto* e = static_cast<QTouchEvent*>(event);
    const auto& points = e->points();
    if (points.isEmpty()) return false;
    QPointF centre;
    for (const auto& p : points)
        centre += p.position();
    centre /= points.size();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (type == QEvent::TouchBegin) {
        m_maxPoints = 0;
        m_touchStart = centre;
        m_touchStartMs = now;
        // The negative count marks a touch that began on a control. The test below cannot raise
        // it, so later fingers are ignored and the release reports fewer than two.
        if (!shouldReceiveTouch(m_view->childAt(centre.toPoint()))) m_maxPoints = -100;
    }
    // Another finger shifts the centre by itself: one at x = 100 joined by one at x = 200 moves it
    // to 150. Taking a new start here keeps those 50 units from passing as a swipe. The clock
    // still runs from the first finger.
    if (static_cast<int>(points.size()) > m_maxPoints && m_maxPoints >= 0) {
        m_maxPoints = static_cast<int>(points.size());
        m_touchStart = centre; // the gesture starts once every finger is down
    }
    const bool allReleased = type == QEvent::TouchEnd;
    if (!allReleased) {
        m_touchLast = centre;
        // From two fingers on the event is consumed; a one-finger touch passes on to the
        // recognizers.
        return m_maxPoints >= 2;
    }
    const QPointF d = m_touchLast - m_touchStart;
    const qint64 ms = now - m_touchStartMs;
    const int fingers = m_maxPoints;
    m_maxPoints = 0;
    if (fingers < 2) return false;
    multiFingerGesture(fingers, d, ms);
    return true;
}

bool GestureView::mouseStandIn(QMouseEvent* e) {
    const Qt::MouseButton button = e->button();
    // The left button is left to the one-finger recognizers.
    if (button != Qt::RightButton && button != Qt::MiddleButton) return false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (e->type() != QEvent::MouseButtonRelease) {
        // Over a button, a slider or a marked panel the click belongs to that control, as a touch there would.
        m_standInButton = shouldReceiveTouch(m_view->childAt(e->position().toPoint())) ? button : Qt::NoButton;
        m_standInStart = e->position();
        m_standInStartMs = now;
        return m_standInButton != Qt::NoButton;
    }
    // A release counts only if the same button's press was accepted, so a drag that began on a
    // control is dropped.
    if (button != m_standInButton) return false;
    m_standInButton = Qt::NoButton;
    // Dragging the right button 100 to the left within 300 ms gives two fingers and d.x = -100,
    // which ends as Swipe2Left.
    multiFingerGesture(button == Qt::RightButton ? 2 : 3, e->position() - m_standInStart, now - m_standInStartMs);
    return true;
}

void GestureView::multiFingerGesture(int fingers, const QPointF& d, qint64 ms) {
    if (std::hypot(d.x(), d.y()) <= kTapSlop && ms <= kTapMaxMs) {
        handle(fingers == 2 ? Tap2Finger : Tap3Finger);
    } else if (fingers == 2 && ms <= kSwipeMaxMs) {
        // Horizontal wins only when strictly larger, so (50, 50) is tried as vertical and becomes
        // Swipe2Down. Three fingers that move too far for a tap do nothing.
        if (std::abs(d.x()) >= kSwipeMinDistance && std::abs(d.x()) > std::abs(d.y()))
            handle(d.x() < 0 ? Swipe2Left : Swipe2Right);
        else if (std::abs(d.y()) >= kSwipeMinDistance)
            handle(d.y() < 0 ? Swipe2Up : Swipe2Down);
    }
}

void GestureView::handle(Gesture g) {
    // Cancels both the earlier message and the earlier action, whichever are still waiting.
    platform::cancelPerforms(this);
    QPointer<GestureView> self(this);
    // While locked the message is left to runGesture, which calls showLockedMessage.
    if (!m_gestureLocked)
        platform::performAfter(this, 0.1, [self] {
            if (self) self->showGestureMessage();
        });
    m_gestureName = QString::fromLatin1(gestureKey(g));
    m_selectedGestureIndex = gestureSetting(g);
    platform::performAfter(this, gestureDelay(g), [self] {
        if (self) self->runGesture();
    });
}

void GestureView::runGesture() {
    const int32_t a = m_selectedGestureIndex;
    if (m_disabledGesture) return;
    // The lock toggle is tested before the locked state; the other way round, a gesture could not
    // undo the lock. The message call before the flip covers unlocking and the one after it covers
    // locking, since showLockedMessage returns at once when unlocked.
    if (a == 6) {
        m_gestureLockName = m_gestureName;
        showLockedMessage();
        m_gestureLocked = !m_gestureLocked;
        if (m_gestureLocked) {
            m_gestureName = m_gestureLockName;
            showLockedMessage();
        }
        return;
    }
    if (m_gestureLocked) {
        m_gestureName = m_gestureLockName;
        showLockedMessage();
        return;
    }
    // An action such as 0x50002 splits into group 5 and index 2. Values below 0x10000 have group 0
    // and stop here.
    const int group = a >> 16;
    if (a == 0 || group < 1 || group > 7) return;
    runAction(a);
}

// Decodes group and index into one call on the screen: 0x20003 is group 2, index 3, so it moves by
// kJumps[3] = 30. An index outside its table is ignored.
void GestureView::runAction(int32_t action) {
    KestrelMainView* s = m_parentController;
    if (!s) return;
    const int group = action >> 16;
    const int index = action & 0xFFFF;
    QPointer<KestrelMainView> screen(s);
    switch (group) {
    case 1:
        if (index < 6) s->movePlayTime(-kJumps[index]);
        break;
    case 2:
        if (index < 6) s->movePlayTime(kJumps[index]);
        break;
    case 3:
        // Indexes 0 to 5 set a fixed speed and 6 to 8 change the current one: 0x30007 adds
        // kSpeedSteps[1] = 0.25.
        if (index < 6)
            s->setPlaySpeed(kFaster[index]);
        else if (index < 9)
            s->movePlaySpeed(kSpeedSteps[index - 6]);
        break;
    case 4:
        if (index < 6)
            s->setPlaySpeed(kSlower[index]);
        else if (index < 9)
            s->movePlaySpeed(-kSpeedSteps[index - 6]);
        break;
    case 5:
        switch (index) {
        case 0:
            s->showMenu();
            break;
        case 1:
            s->scaleChange();
            break;
        case 2:
            s->playCtrl(std::nullopt);
            break;
        case 3:
            s->movePlayTime(-36000);
            break;
        case 4:
            // The lambda tests the screen again because it may be gone by the time the dispatched
            // call runs.
            platform::dispatchMain([screen] {
                if (screen) screen->next();
            });
            break;
        case 5:
            platform::dispatchMain([screen] {
                if (screen) screen->prev();
            });
            break;
        default:
            break;
        }
        break;
    case 7:
        // Index 0 mutes, so the volume steps start at 1: 0x70004 uses kVolumeSteps[3] = -0.05.
        if (index == 0)
            platform::dispatchMain([screen] {
                if (screen) screen->toggleMute();
            });
        else if (index <= 6)
            s->volumeAdjust(kVolumeSteps[index - 1]);
        break;
    default:
        break;
    }
}

void GestureView::showLockedMessage() {
    if (m_disabledGesture || !m_gestureLocked) return;
    m_gestureName = m_gestureLockName;
    QPointer<GestureView> self(this);
    platform::performAfter(this, 0.1, [self] {
        if (self) self->showGestureMessage();
    });
}

void GestureView::showGestureMessage() {
    if (m_disabledGesture || !GetSettingValue()->useGestureMessage || m_selectedGestureIndex == 0) return;
    // In music mode the menu and scaling actions get no message.
    if (GetGlobalValue()->musicMode.load() && (m_selectedGestureIndex == 0x50000 || m_selectedGestureIndex == 0x50001))
        return;
    if (!m_view) return;
    const int h = 24;
    const int y = m_view->height() - h - (UIDeviceHardware::isiPhoneX() ? 20 : 0);
    // Removing the previous strip at once keeps a single strip on the view, even if the old one is
    // still fading.
    delete m_strip.data();
    auto* strip = new QWidget(m_view);
    strip->setObjectName(QStringLiteral("gestureMessage"));
    // Lets taps at the bottom edge fall through the strip to the view.
    strip->setAttribute(Qt::WA_TransparentForMouseEvents);
    strip->setGeometry(0, y, m_view->width(), h);
    auto* backing = new QWidget(strip);
    backing->setGeometry(strip->rect());
    backing->setStyleSheet(QStringLiteral("background: rgba(0,0,0,128);"));
    auto* label = new QLabel(strip);
    label->setObjectName(QStringLiteral("gestureMessageLabel"));
    label->setGeometry(strip->rect());
    label->setAlignment(Qt::AlignCenter);
    QFont f = label->font();
    f.setPixelSize(14);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: white;"));
    const QString name = platform::localized(m_gestureName);
    const QString text = m_gestureLocked
                             ? QStringLiteral("%1 : %2").arg(name, GetGestureLastString(6))
                             : QStringLiteral("%1 - %2").arg(name, GetGestureLastString(m_selectedGestureIndex));
    label->setText(text);
    m_lastMessage = text;
    std::printf("gesture: %s\n", text.toUtf8().constData());
    std::fflush(stdout);
    m_strip = strip;
    strip->show();
    strip->raise();
    platform::setAlpha(label, 0);
    // A newer message or releaseGesture can delete the strip in mid-fade, so the steps check
    // guarded pointers. backing is a plain pointer, but as a child of the strip it lives as long
    // as s does.
    QPointer<QWidget> s(strip);
    QPointer<QLabel> l(label);
    platform::animate(
        0.3,
        [l] {
            if (l) platform::setAlpha(l, 1);
        },
        [s, l, backing](bool) {
            if (!s) return;
            platform::animate(
                0.5, 0.8,
                [s, l, backing] {
                    if (l) platform::setAlpha(l, 0);
                    if (s) platform::setAlpha(backing, 0);
                },
                [s](bool) { delete s.data(); });
        });
}

QString GestureView::GetGestureLastString(int32_t v) {
    // Two lookups: 0x20003 first translates "GestureMenu2", then appends 3 to that translation and
    // looks up the result. A translated group name is therefore part of the second key.
    if (v >= 0x10000) {
        const QString group = platform::localized(QStringLiteral("GestureMenu%1").arg(v >> 16));
        return platform::localized(QStringLiteral("%1%2").arg(group).arg(v & 0xFFFF));
    }
    return platform::localized(QStringLiteral("GestureMenu%1").arg(v));
}
