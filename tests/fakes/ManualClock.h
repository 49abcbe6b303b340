#pragma once

#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <chrono>
#include <cstdint>

// Virtual time for tests: advance() fires every timer that falls due on the
// way, in deadline order, with now() standing at each deadline as it fires.
class ManualClock final : public tk::Clock {
public:
    tk::Nanos now() const override { return m_now; }
    std::int64_t ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_now).count();
    }

    void advanceTo(std::int64_t targetMs) {
        const tk::Nanos target = std::chrono::milliseconds(targetMs);
        while (tk::Timer* due = earliest()) {
            if (due->deadline() > target)
                break;
            if (due->deadline() > m_now)
                m_now = due->deadline();
            fire(due, m_now);
        }
        if (target > m_now)
            m_now = target;
    }
    void advance(std::int64_t deltaMs) { advanceTo(ms() + deltaMs); }

    // Time passing without the loop running, as while a handler blocks.
    void stall(std::int64_t deltaMs) { m_now += std::chrono::milliseconds(deltaMs); }

    // While set, starting a timer fails as when the system has none left.
    bool refuseTimers = false;

protected:
    bool acceptsTimers() const override { return !refuseTimers; }

private:
    tk::Nanos m_now{0};
};
