#pragma once

#include "Clock.h"
#include "Timer.h"

#include <functional>

namespace tk {

// Passes a changing flag on at most once per gap: a change within the gap waits
// for its end, and then only the flag as it is by then, if that differs from
// what was last passed on. While muted nothing is passed on; unmuting passes on
// what was missed.
class SparseFlag {
public:
    SparseFlag(Clock& clock, int gapMs, bool initial, std::function<void(bool)> passOn);

    void set(bool value);
    void setMuted(bool muted);
    bool value() const { return m_value; }

private:
    void offer();

    Clock& m_clock;
    const Nanos m_gap;
    std::function<void(bool)> m_passOn;
    Timer m_later;
    bool m_value;
    bool m_passed;
    bool m_muted = false;
    bool m_passedOnce = false;
    Nanos m_passedAt{0};
};

} // namespace tk
