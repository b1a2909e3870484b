#pragma once
// The display link: calls its target once per display refresh on the main thread.
//
// A precise timer at the screen's refresh rate (60 Hz when the screen does not say). The owner reports each picture
// that reached the screen (presented()): that sets the phase of the ticks (each tick falls a whole number of refreshes
// after the last presentation), so the ticks follow the frames that are actually presented without running slower
// than the refresh rate, unless the owner asks for a rest until its next picture (restUntil()). Callers that count
// ticks should count time instead (timestamp()), so their cycles hold at any refresh rate. A paused link does not tick
// (nor wake the thread) until it is unpaused.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>

namespace platform {

class DisplayLink : public QObject {
    Q_OBJECT
public:
    explicit DisplayLink(std::function<void(DisplayLink&)> target, QObject* parent = nullptr);
    ~DisplayLink() override;

    // Adds the link to the main run loop; ticks start one refresh later.
    void start();
    // Stops for good; no tick runs after this returns.
    void invalidate();
    bool isValid() const { return m_valid; }

    // A picture reached the screen now: later ticks fall on the refresh grid from here.
    void presented();
    // The next tick comes at t (seconds on now()'s clock) rather than on the grid, when t lies between now and one
    // refresh from now (so the ticks never come slower than the refresh rate); later ticks fall on the grid from t.
    // For an output whose pictures reach the screen when they are drawn, not at a refresh, so that a picture can be
    // drawn at its own time.
    void tickAt(double t);
    // The next tick comes at t (at most `limit` seconds from now) rather than at the next refresh, when t lies more
    // than a refresh away: for an output that draws its pictures at their own time and has nothing to do before the
    // next one, so that the thread sleeps until then. Unpausing, or a tickAt() before the tick, ends the rest.
    void restUntil(double t, double limit);
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }

    // Seconds on the steady clock at the current tick, and the refresh interval.
    double timestamp() const { return m_timestamp; }
    double duration() const { return m_interval; }
    // Seconds on the steady clock, the same clock as timestamp().
    static double now();

private:
    void tick();
    void scheduleNext();

    std::function<void(DisplayLink&)> m_target;
    QTimer m_timer;
    double m_interval = 1.0 / 60;
    double m_timestamp = 0;
    double m_phase = 0; // grid anchor: the last presentation
    double m_restUntil = 0; // the next tick, when later than the grid's (0: none)
    bool m_valid = false;
    bool m_paused = false;
    bool m_inTick = false;
};

} // namespace platform
