#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

namespace tk {

class Timer;

// The system has no timer left to give; the timer counts as running but never ticks.
class TimerRefused : public std::runtime_error {
public:
    TimerRefused() : std::runtime_error("Not enough timers available") {}
};

// Monotonic time since an arbitrary epoch.
using Nanos = std::chrono::nanoseconds;

// Owns the deadlines of its timers and fires them when they are due. The real
// clock runs on the Qt event loop; tests use ManualClock to step virtual time.
class Clock {
public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock();

    virtual Nanos now() const = 0;

    // Where an exception thrown by a timer handler goes; the timer keeps ticking.
    using ErrorHandler = std::function<void(std::exception_ptr)>;
    void setErrorHandler(ErrorHandler handler) { m_errorHandler = std::move(handler); }
    // An error of whoever runs the clock, gone where the timers' errors go.
    void reportError(std::exception_ptr error);

protected:
    friend class Timer;
    virtual bool acceptsTimers() const { return true; }

    void arm(Timer* timer);
    void disarm(Timer* timer);

    // The armed timer with the earliest deadline (ties: the one armed first).
    Timer* earliest() const;
    static Nanos periodOf(const Timer& timer);
    // Moves the timer's deadline on, then runs its handler.
    void fire(Timer* timer, Nanos now);
    virtual void armedChanged() {}

private:
    std::vector<Timer*> m_armed;
    std::uint64_t m_armSequence = 0;
    ErrorHandler m_errorHandler;
};

} // namespace tk
