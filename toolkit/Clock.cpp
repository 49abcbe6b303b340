/*
 * Keeps the list of armed timers, finds the one due next and fires it. Each arming takes a rising
 * number, which decides between equal deadlines, so a timer armed again goes behind the others due
 * at that moment. Firing moves the deadline and arms the timer before its handler runs, so a
 * handler that throws has already been rescheduled and its exception goes to reportError.
 */
#include "Clock.h"

#include "Timer.h"

#include <algorithm>
#include <cstdio>

namespace tk {

Clock::~Clock() = default;

void Clock::arm(Timer* timer) {
    timer->m_armedAt = ++m_armSequence;
    if (std::find(m_armed.begin(), m_armed.end(), timer) == m_armed.end())
        m_armed.push_back(timer);
    armedChanged();
}

void Clock::disarm(Timer* timer) {
    const auto it = std::find(m_armed.begin(), m_armed.end(), timer);
    if (it == m_armed.end())
        return;
    m_armed.erase(it);
    armedChanged();
}

Timer* Clock::earliest() const {
    Timer* best = nullptr;
    for (Timer* t : m_armed) {
        if (!best || t->m_deadline < best->m_deadline ||
            (t->m_deadline == best->m_deadline && t->m_armedAt < best->m_armedAt))
            best = t;
    }
    return best;
}

Nanos Clock::periodOf(const Timer& timer) {
    return timer.period();
}

void Clock::fire(Timer* timer, Nanos now) {
    // The next deadline follows the last one, not the moment of firing, so the
    // period does not drift; periods already missed are dropped.
    const Nanos period = timer->period();
    Nanos next = timer->m_deadline + period;
    // With a deadline of 100, a period of 100 and now at 350, next starts at 200 and gains (150 /
    // 100 + 1) * 100, giving 400.
    if (next <= now)
        next += ((now - next) / period + 1) * period;
    timer->m_deadline = next;
    arm(timer);

    if (!timer->m_onTimer)
        return;
    try {
        timer->m_onTimer();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void Clock::reportError(std::exception_ptr error) {
    if (m_errorHandler) {
        m_errorHandler(error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tikovar: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tikovar: unknown error in a timer\n");
    }
}

} // namespace tk
