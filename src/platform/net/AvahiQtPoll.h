#pragma once
// avahi's event-loop interface on the Qt event loop of the thread that creates it: socket watches become socket
// notifiers and time-outs become single-shot timers, so avahi's callbacks arrive on that thread.
#include <avahi-common/watch.h>
#include <memory>

namespace platform {

class AvahiQtPoll {
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;
    const AvahiPoll* poll() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
