#pragma once

#include "monitor/MonitorHost.h"

#include <deque>
#include <functional>

// The monitor on the test's own clock and thread: commands run at once, and
// notifications reach the window at once, or wait while the window is stalled,
// as when it hangs on the display server.
class InlineMonitorHost final : public MonitorHost {
public:
    explicit InlineMonitorHost(tk::Clock& clock)
        : m_monitor(
              clock, [](int) {},
              [this](std::function<void()> work) {
                  ++m_posted;
                  if (m_stalled)
                      m_pending.push_back(std::move(work));
                  else
                      work();
              }) {}

    PulseMonitor& monitor() override { return m_monitor; }
    void call(const std::function<void()>& work) override { work(); }

    void stallWindow(bool stalled) {
        m_stalled = stalled;
        while (!m_stalled && !m_pending.empty()) {
            auto work = std::move(m_pending.front());
            m_pending.pop_front();
            work();
        }
    }
    std::size_t pending() const { return m_pending.size(); }
    // Every notification handed to the window: each one wakes its thread.
    std::size_t posted() const { return m_posted; }

private:
    bool m_stalled = false;
    std::size_t m_posted = 0;
    std::deque<std::function<void()>> m_pending;
    PulseMonitor m_monitor;
};
