/*
 * Limits how often a flag is passed on by comparing its latest value with the last one passed. The
 * setters and the delay timer all end in offer(), which passes the value on, starts a wait or
 * drops one.
 */
#include "SparseFlag.h"

#include <chrono>

namespace tk {

SparseFlag::SparseFlag(Clock& clock, int gapMs, bool initial, std::function<void(bool)> passOn)
    : m_clock(clock), m_gap(std::chrono::milliseconds(gapMs)), m_passOn(std::move(passOn)),
      m_later(clock,
              [this] {
                  // The timer repeats, so it is stopped before offer() decides anew.
                  m_later.stop();
                  offer();
              }),
      m_value(initial), m_passed(initial) {}

void SparseFlag::set(bool value) {
    m_value = value;
    offer();
}

void SparseFlag::setMuted(bool muted) {
    m_muted = muted;
    offer();
}

void SparseFlag::offer() {
    if (m_muted || m_value == m_passed) {
        m_later.stop();
        return;
    }
    const Nanos now = m_clock.now();
    if (m_passedOnce && now - m_passedAt < m_gap) {
        if (!m_later.isActive()) {
            // Rounded up so the tick does not come inside the gap: 2.3 ms left waits 3 ms.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(m_gap - (now - m_passedAt));
            m_later.setInterval(static_cast<int>(wait.count()));
            m_later.start();
        }
        return;
    }
    m_later.stop();
    // Recorded before the callback, so a set() made from inside it compares with the new value.
    m_passed = m_value;
    m_passedOnce = true;
    m_passedAt = now;
    m_passOn(m_value);
}

} // namespace tk
