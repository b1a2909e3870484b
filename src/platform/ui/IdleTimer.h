#pragma once
// The application's idle timer: while it is disabled the screen must not dim. On this desktop that is an inhibition
// of the screen saver through the freedesktop ScreenSaver service on the session bus (Inhibit / UnInhibit); without
// a bus or a service nothing happens.
//
// Enabling the timer again takes effect after a short grace: the player lets the timer run for a moment in every
// cycle of its frame loop, and a screen saver whose idle time has passed would start in that gap.
#include <QObject>
#include <QTimer>
#include <optional>

namespace platform {

class IdleTimer : public QObject {
    Q_OBJECT
public:
    // The process-wide timer (main thread only).
    static IdleTimer& shared();

    void setDisabled(bool disabled);
    bool isDisabled() const { return m_wanted; }
    // The screen saver's answer to the last inhibition, while it holds.
    std::optional<uint> cookie() const { return m_cookie; }

    static constexpr int kGraceMs = 2000;

private:
    IdleTimer();
    void inhibit();
    void uninhibit();

    bool m_wanted = false;
    bool m_pending = false;
    bool m_warned = false;
    std::optional<uint> m_cookie;
    QTimer m_release;
};

} // namespace platform
