#pragma once

#include "Clock.h"
#include "Timer.h"

#include <functional>

namespace tk {

// Runs its work at most once per gap: at once when the last run is a gap ago
// or more, else once at the end of the gap, however many asks came meanwhile;
// the last ask is never lost.
class Throttle {
public:
    Throttle(Clock& clock, int gapMs, std::function<void()> work);

    void ask();
    // A due run is dropped.
    void cancel() { m_due.stop(); }
    // The work ran by another way (a periodic run): the gap counts from now.
    void ranNow() { m_last = m_clock.now(); }

private:
    void run();

    Clock& m_clock;
    int m_gapMs;
    std::function<void()> m_work;
    Nanos m_last{-1};
    Timer m_due;
};

} // namespace tk
