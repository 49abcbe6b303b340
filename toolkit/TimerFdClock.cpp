#include "TimerFdClock.h"

#include "Timer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tk {

Nanos monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

TimerFdClock::TimerFdClock() {
    m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error(std::string("Cannot create a timer: ") + std::strerror(errno));
}

TimerFdClock::~TimerFdClock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Nanos TimerFdClock::now() const {
    return monotonicNow();
}

void TimerFdClock::armedChanged() {
    const Timer* next = earliest();
    const Nanos at = next ? next->deadline() : Nanos(-1);
    if (at == m_armedFor)
        return;
    m_armedFor = at;
    itimerspec when{};
    if (next) {
        // A zero value would disarm the timerfd; deadlines are never at the epoch.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at);
        when.it_value.tv_sec = secs.count();
        when.it_value.tv_nsec = (at - secs).count();
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;
        // Armed with the timer's period, the timerfd moves itself on to the
        // next tick, and a steady pulse costs no call here at all.
        const Nanos period = periodOf(*next);
        const auto periodSecs = std::chrono::duration_cast<std::chrono::seconds>(period);
        when.it_interval.tv_sec = periodSecs.count();
        when.it_interval.tv_nsec = (period - periodSecs).count();
        m_armedPeriod = period;
    } else {
        m_armedPeriod = Nanos(0);
    }
    timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TimerFdClock::fireDue() {
    std::uint64_t expirations = 0;
    while (::read(m_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    // Where the timerfd stands now: a period on for every expiry read, or
    // nowhere for a one-shot one. Nothing read (it was re-armed meanwhile)
    // leaves it where it was armed.
    if (expirations > 0) {
        if (m_armedPeriod > Nanos(0))
            m_armedFor += m_armedPeriod * static_cast<std::int64_t>(expirations);
        else
            m_armedFor = Nanos(-1);
    }
    // Handlers may start, stop or re-time timers; take one due timer at a time.
    // The bound hands control back to the loop even if handlers overrun.
    for (int i = 0; i < 8; ++i) {
        Timer* due = earliest();
        const Nanos t = monotonicNow();
        if (!due || due->deadline() > t)
            break;
        fire(due, t);
    }
    armedChanged();
}

} // namespace tk
