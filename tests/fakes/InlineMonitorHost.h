#pragma once

#include "fakes/ManualClock.h"
#include "monitor/MonitorHost.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A monitor host for tests: what the monitor posts to the window reaches it at
// once, or waits while the window is stalled, as when it hangs on the display
// server. Its commands may be held, as by a monitor's thread stuck in an ioctl.
class TestMonitorHost : public MonitorHost {
public:
    explicit TestMonitorHost(ManualClock& windowClock) : m_waitClock(windowClock) {}

    // The monitor's thread busy: commands wait until released, and each one's
    // caller waits its bound on virtual time.
    void holdCommands() { m_held = true; }
    // The thread free again: what was held runs, in order, and its outcome
    // reaches the window.
    void releaseCommands() {
        m_held = false;
        while (!m_heldCommands.empty()) {
            std::shared_ptr<Command> c = std::move(m_heldCommands.front());
            m_heldCommands.pop_front();
            runCommand(c);
        }
        deliver();
    }
    std::size_t heldCommands() const { return m_heldCommands.size(); }

    void stallWindow(bool stalled) {
        m_stalled = stalled;
        deliver();
    }
    std::size_t pending() {
        std::lock_guard lock(m_mutex);
        return m_pending.size();
    }
    // Every notification handed to the window: each one wakes its thread.
    std::size_t posted() {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }

protected:
    void dispatch(std::shared_ptr<Command> command) override {
        if (m_held)
            m_heldCommands.push_back(std::move(command));
        else
            runCommand(command);
    }
    bool await(Command& command, int ms) override {
        if (!command.ran())
            m_waitClock.stall(ms);
        return command.ran();
    }
    void runCommand(const std::shared_ptr<Command>& command) {
        call([&](PulseMonitor& m) { command->run(m); });
        poster()([command] { command->deliver(); });
    }

    PulseMonitor::Post poster() {
        return [this](std::function<void()> work) {
            {
                std::lock_guard lock(m_mutex);
                ++m_posted;
                m_pending.push_back(std::move(work));
            }
            if (m_inline)
                deliver();
        };
    }
    // Runs what was posted, on the test's (the window's) thread.
    void deliver() {
        while (!m_stalled) {
            std::function<void()> work;
            {
                std::lock_guard lock(m_mutex);
                if (m_pending.empty())
                    return;
                work = std::move(m_pending.front());
                m_pending.pop_front();
            }
            work();
        }
    }
    // Posts reach the window as they are made; else after each command or tick.
    bool m_inline = true;

private:
    bool m_stalled = false;
    std::mutex m_mutex;
    std::size_t m_posted = 0;
    std::deque<std::function<void()>> m_pending;
    ManualClock& m_waitClock;
    bool m_held = false;
    std::deque<std::shared_ptr<Command>> m_heldCommands;
};

// The monitor on the test's own clock and thread: commands and ticks run at once.
class InlineMonitorHost final : public TestMonitorHost {
public:
    explicit InlineMonitorHost(ManualClock& clock)
        : TestMonitorHost(clock), m_monitor(
                                      clock, [](int) {}, poster()) {
        serial::claimLines();
    }
    ~InlineMonitorHost() override { serial::unclaimLines(); }

    void call(const std::function<void(PulseMonitor&)>& work) override { work(m_monitor); }
    PulseMonitor::Shared& shared() override { return m_monitor.shared(); }

private:
    PulseMonitor m_monitor;
};

// The monitor on a thread of its own, as the program runs it, yet on virtual
// time: its clock follows the test's, and each of its ticks runs on its thread
// while the test waits. What it posts reaches the window (the test's thread)
// after each tick or command, so ThreadSanitizer sees every crossing.
class ThreadedManualHost final : public TestMonitorHost {
public:
    explicit ThreadedManualHost(ManualClock& windowClock)
        : TestMonitorHost(windowClock), m_windowClock(windowClock) {
        m_inline = false;
        m_thread = std::thread([this] { loop(); });
        // At the test's time before the monitor is made: it counts the window's
        // silence from its making.
        m_windowClock.addFollower(m_clock, [this](const std::function<void()>& work) {
            runThere(work);
            deliver();
        });
        runThere([this] {
            m_monitor = std::make_unique<PulseMonitor>(
                m_clock, [](int) {}, poster());
            m_clock.setErrorHandler([this](std::exception_ptr e) { m_monitor->failed(e); });
            serial::claimLines();
        });
    }
    ~ThreadedManualHost() override {
        m_windowClock.removeFollower(m_clock);
        runThere([this] {
            m_monitor.reset();
            serial::unclaimLines();
        });
        {
            std::lock_guard lock(m_jobMutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void call(const std::function<void(PulseMonitor&)>& work) override {
        std::exception_ptr error;
        runThere([&] {
            try {
                work(*m_monitor);
            } catch (...) {
                error = std::current_exception();
            }
        });
        deliver();
        if (error)
            std::rethrow_exception(error);
    }
    PulseMonitor::Shared& shared() override { return m_monitor->shared(); }

private:
    void runThere(const std::function<void()>& work) {
        std::unique_lock lock(m_jobMutex);
        m_job = &work;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_job == nullptr; });
    }
    void loop() {
        std::unique_lock lock(m_jobMutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_job || m_quit; });
            if (m_quit)
                return;
            (*m_job)();
            m_job = nullptr;
            m_wake.notify_all();
        }
    }

    ManualClock& m_windowClock;
    ManualClock m_clock;
    std::mutex m_jobMutex;
    std::condition_variable m_wake;
    const std::function<void()>* m_job = nullptr;
    bool m_quit = false;
    std::thread m_thread;
    std::unique_ptr<PulseMonitor> m_monitor;
};
