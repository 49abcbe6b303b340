#pragma once

#include "Clock.h"

namespace tk {

// A clock whose earliest deadline arms one timerfd on CLOCK_MONOTONIC with an
// absolute time, so ticks keep sub-millisecond phase without drift. Whoever
// watches fd() calls fireDue() when it turns readable; the clock itself belongs
// to that one thread.
class TimerFdClock : public Clock {
public:
    TimerFdClock();
    ~TimerFdClock() override;

    Nanos now() const override;
    int fd() const { return m_fd; }
    void fireDue();

protected:
    void armedChanged() override;

private:
    int m_fd = -1;
    Nanos m_armedFor{-1};
    Nanos m_armedPeriod{0};
};

// CLOCK_MONOTONIC, callable from any thread.
Nanos monotonicNow();

} // namespace tk
