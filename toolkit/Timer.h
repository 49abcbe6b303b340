#pragma once

#include "Clock.h"

#include <cstdint>
#include <functional>

namespace tk {

// A periodic timer with the rules the monitor depends on:
// - start() on a running timer changes nothing (the countdown goes on);
// - setInterval() with the current interval changes nothing; a different one
//   restarts the countdown of a running timer and is only stored otherwise;
// - stop() discards the countdown;
// - a late tick is delivered once; missed periods are skipped, not queued.
// Deadlines are absolute, so a timer that keeps running does not drift.
class Timer {
public:
    static constexpr int DefaultInterval = 1000;

    Timer(Clock& clock, std::function<void()> onTimer);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    void setOnTimer(std::function<void()> onTimer) { m_onTimer = std::move(onTimer); }
    int interval() const { return m_interval; }
    void setInterval(int ms);
    bool isActive() const { return m_active; }
    void start();
    void stop();

    Nanos deadline() const { return m_deadline; }

private:
    friend class Clock;
    Nanos period() const;

    Clock& m_clock;
    std::function<void()> m_onTimer;
    int m_interval = DefaultInterval;
    bool m_active = false;
    Nanos m_deadline{0};
    std::uint64_t m_armedAt = 0;
};

} // namespace tk
