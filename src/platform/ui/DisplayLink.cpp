/*
 * Drives a target from a single-shot timer that is set anew after each tick, so ticks cannot pile
 * up behind a slow target. scheduleNext() picks the time from two values: m_phase, the anchor of
 * the refresh grid, and m_restUntil, a one-time later wake-up. presented(), tickAt() and
 * restUntil() change those values, also from within the target.
 */
#include "platform/ui/DisplayLink.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace platform {

DisplayLink::DisplayLink(std::function<void(DisplayLink&)> target, QObject* parent)
    : QObject(parent), m_target(std::move(target)) {
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    double hz = 60;
    // A rate below 20 Hz, including 0, counts as unknown and leaves 60.
    if (QScreen* screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() >= 20)
        hz = screen->refreshRate();
    m_interval = 1.0 / hz;
}

DisplayLink::~DisplayLink() {
    invalidate();
}

double DisplayLink::now() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1e9;
}

void DisplayLink::start() {
    m_valid = true;
    m_timestamp = now();
    m_phase = m_timestamp;
    m_timer.setSingleShot(true);
    if (!m_paused) scheduleNext();
}

void DisplayLink::setPaused(bool paused) {
    if (paused == m_paused) return;
    m_paused = paused;
    m_restUntil = 0;
    if (paused) {
        m_timer.stop();
    } else if (m_valid && !m_inTick) {
        scheduleNext();
    }
}

// Ticks fall on a grid of refresh intervals anchored at the last swap, so a slow frame shifts the phase but never
// lowers the rate.
void DisplayLink::scheduleNext() {
    if (!m_valid || m_paused) return;
    const double t = now();
    if (m_restUntil > 0) {
        const double until = m_restUntil;
        m_restUntil = 0;
        if (until > t) {
            m_timer.start(static_cast<int>((until - t) * 1000 + 0.5));
            return;
        }
    }
    // The first grid point after t. With a 10 ms interval and t 34 ms past the phase, k is
    // floor(3.4) + 1 = 4, so the timer waits 6 ms.
    const double k = std::floor((t - m_phase) / m_interval) + 1;
    const double next = m_phase + k * m_interval;
    m_timer.start(std::max(0, static_cast<int>((next - t) * 1000 + 0.5)));
}

void DisplayLink::invalidate() {
    m_valid = false;
    m_timer.stop();
}

void DisplayLink::presented() {
    m_phase = now();
}

void DisplayLink::tickAt(double t) {
    const double n = now();
    if (t <= n || t - n > m_interval) return;
    m_phase = t;
    m_restUntil = 0;
    // Within a tick the next one is scheduled when the target returns.
    if (!m_inTick) scheduleNext();
}

void DisplayLink::restUntil(double t, double limit) {
    const double n = now();
    if (t - n <= m_interval) return;
    m_restUntil = std::min(t, n + limit);
    if (!m_inTick && m_valid && !m_paused) scheduleNext();
}

void DisplayLink::tick() {
    if (!m_valid || !m_target) return;
    m_timestamp = now();
    m_inTick = true;
    auto target = m_target; // the target may invalidate (and delete) the link
    QPointer<DisplayLink> self(this);
    target(*this);
    if (!self) return;
    m_inTick = false;
    // Scheduled after the target returns, so its presented(), tickAt() or restUntil() calls count
    // for the next tick; a link it paused or invalidated stays still.
    scheduleNext();
}

} // namespace platform
