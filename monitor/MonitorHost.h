#pragma once

#include "PulseMonitor.h"

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Where the monitor lives and how the window reaches it.
class MonitorHost {
public:
    MonitorHost();
    virtual ~MonitorHost();
    // Runs the work where the monitor lives, handing it the monitor, and waits
    // for it; rethrows its exception. The monitor is reached no other way.
    virtual void call(const std::function<void(PulseMonitor&)>& work) = 0;
    // What any thread may touch.
    virtual PulseMonitor::Shared& shared() = 0;
    // Real-time scheduling for the pulse where the system grants it: 0, or the
    // errno of the refusal.
    virtual int requestRealtime() { return ENOTSUP; }
    // The pulse thread's id (gettid), for asking RealtimeKit; 0 when unknown.
    virtual long pulseThreadId() { return 0; }

    // A command that must not hold its caller long, whatever the monitor's
    // thread is stuck in (an ioctl on a hung USB device): the work runs where
    // the monitor lives, and `then` on this thread once it has run. Waits for
    // it at most waitMs: true when it ran in time, `then` done (or the work's
    // exception rethrown). Otherwise false, and the work runs once the
    // monitor's thread is free, after this has returned, so it must own all it
    // touches; `then` follows from this thread's loop. Commands, and their
    // `then`s, keep the order they were given in, in time or not.
    bool command(std::function<void(PulseMonitor&)> work, std::function<void()> then,
                 int waitMs = CommandWaitMs);
    // Apply as a command: `then` gets its outcome and the monitor's state after
    // it, on this thread, however late the monitor's thread answers. The
    // [ports] table travels with it, so that the monitor's thread never reads
    // one that this thread is changing.
    using Applied = std::function<void(const PulseMonitor::ApplyResult&, PulseMonitor::State)>;
    bool applyCommand(int port, std::optional<int> pulseMs, serial::PortDevices devices,
                      Applied then);
    // Closes the port as a command: false when the monitor's thread is held (a
    // hung ioctl) and closes it once the call returns, or the system does as
    // the program ends.
    bool closePortCommand();
    // Commands given whose `then` has not run yet.
    bool commandsPending() const;
    // The window waits no longer for the monitor's thread: the guard of the
    // pulse allows the window far more silence than that.
    static constexpr int CommandWaitMs = 1000;
    static_assert(CommandWaitMs < PulseMonitor::MinAnswerLimitMs);

    // Low: above every normal process, below the kernel's own threads and
    // the sound servers'. The pulse thread wakes once a tick, flips a line,
    // waits 1 ms and samples it, and posts one item; at P = 100 ms that is
    // under 1 % of one core, so it can never starve the machine.
    static constexpr int RealtimePriority = 10;
    // The pulse thread's name, as ps -L shows it (at most 15 bytes).
    static constexpr char PulseThreadName[] = "tikovar-pulse";

protected:
    class Command;
    // Hands the command to the monitor's thread, where it is run(); once it
    // ran, deliver() is due on the window's thread.
    virtual void dispatch(std::shared_ptr<Command> command) = 0;
    // Waits at most ms for the command to have run; true when it has.
    virtual bool await(Command& command, int ms) = 0;
    // The window is going: no `then` runs any more.
    void dropCommands();

private:
    struct Commands;
    std::shared_ptr<Commands> m_commands;
};

class MonitorHost::Command {
public:
    Command(std::function<void(PulseMonitor&)> work, std::function<void()> then,
            std::shared_ptr<Commands> owner);
    // On the monitor's thread.
    void run(PulseMonitor& monitor);
    // On the window's thread, after run: the `then`s now due, in order.
    void deliver();
    bool ran() const;
    // Waits at most ms on the system's clock.
    bool waitFor(int ms);

private:
    friend class MonitorHost;
    std::function<void(PulseMonitor&)> m_work;
    std::function<void()> m_then;
    std::shared_ptr<Commands> m_owner;
    mutable std::mutex m_mutex;
    std::condition_variable m_ranChanged;
    bool m_ran = false;
    std::exception_ptr m_error;
};

// The monitor on a thread of its own, with its own clock; its notifications
// reach the event loop of the thread that calls this (the window's).
std::unique_ptr<MonitorHost> makeThreadMonitorHost(std::function<void(int ms)> sleep);
