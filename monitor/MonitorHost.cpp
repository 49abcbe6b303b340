#include "MonitorHost.h"

#include "toolkit/ClockThread.h"
#include "toolkit/MainQueue.h"

MonitorHost::~MonitorHost() = default;

namespace {

class ThreadMonitorHost final : public MonitorHost {
public:
    explicit ThreadMonitorHost(std::function<void(int)> sleep)
        : m_monitor(std::make_unique<PulseMonitor>(
              m_thread.clock(), std::move(sleep),
              [this](std::function<void()> work) { m_window.post(std::move(work)); })) {
        PulseMonitor* monitor = m_monitor.get();
        m_thread.call([this, monitor] {
            m_thread.clock().setErrorHandler(
                [monitor](std::exception_ptr error) { monitor->failed(error); });
        });
    }

    ~ThreadMonitorHost() override {
        // Its timers belong to the thread: they go there, before the thread ends.
        m_thread.call([this] { m_monitor.reset(); });
    }

    void call(const std::function<void(PulseMonitor&)>& work) override {
        m_thread.call([&] { work(*m_monitor); });
    }
    PulseMonitor::Shared& shared() override { return m_monitor->shared(); }
    int requestRealtime() override { return m_thread.requestRealtime(RealtimePriority); }
    long pulseThreadId() override { return m_thread.threadId(); }

private:
    tk::MainQueue m_window;
    tk::ClockThread m_thread;
    std::unique_ptr<PulseMonitor> m_monitor;
};

} // namespace

std::unique_ptr<MonitorHost> makeThreadMonitorHost(std::function<void(int)> sleep) {
    return std::make_unique<ThreadMonitorHost>(std::move(sleep));
}
