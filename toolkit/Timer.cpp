/*
 * Keeps the interval, running state and absolute deadline of a timer, and leaves the ticking to
 * the clock it arms itself with.
 */
#include "Timer.h"

#include <chrono>

namespace tk {

Timer::Timer(Clock& clock, std::function<void()> onTimer)
    : m_clock(clock), m_onTimer(std::move(onTimer)) {}

Timer::~Timer() {
    // The clock must not keep a pointer to a destroyed timer.
    m_clock.disarm(this);
}

Nanos Timer::period() const {
    return std::chrono::milliseconds(m_interval);
}

void Timer::setInterval(int ms) {
    if (ms == m_interval)
        return;
    m_interval = ms;
    if (m_active) {
        // Cleared first because start() returns at once on an active timer; the new period counts
        // from now.
        m_active = false;
        m_clock.disarm(this);
        start();
    }
}

void Timer::start() {
    if (m_active)
        return;
    m_active = true;
    if (!m_clock.acceptsTimers())
        throw TimerRefused();
    // A zero interval counts as running but never ticks.
    if (m_interval > 0) {
        m_deadline = m_clock.now() + period();
        m_clock.arm(this);
    }
}

void Timer::stop() {
    if (!m_active)
        return;
    m_active = false;
    m_clock.disarm(this);
}

} // namespace tk
