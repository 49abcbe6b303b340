/*
 * Runs the work at once or when the gap ends; both ways go through run(), which starts the next
 * gap.
 */
#include "Throttle.h"

#include <algorithm>
#include <chrono>

namespace tk {

Throttle::Throttle(Clock& clock, int gapMs, std::function<void()> work)
    : m_clock(clock), m_gapMs(gapMs), m_work(std::move(work)), m_due(clock, [this] {
          m_due.stop();
          run();
      }) {}

void Throttle::ask() {
    if (m_due.isActive())
        return; // the run that is due does what this asks too
    const Nanos now = m_clock.now();
    const Nanos gap = std::chrono::milliseconds(m_gapMs);
    // A negative m_last means no run yet.
    if (m_last.count() < 0 || now - m_last >= gap) {
        run();
        return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(gap - (now - m_last));
    // An interval of 0 would never tick, so 0.4 ms left waits 1 ms.
    m_due.setInterval(std::max(1, static_cast<int>(wait.count())));
    m_due.start();
}

void Throttle::run() {
    // Taken before the work, so an ask() from inside it already meets the new gap.
    m_last = m_clock.now();
    m_work();
}

} // namespace tk
