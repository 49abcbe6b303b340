#pragma once

#include "PulseMonitor.h"

#include <cerrno>
#include <functional>
#include <memory>

// Where the monitor lives and how the window reaches it.
class MonitorHost {
public:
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

    // Low: above every normal process, below the kernel's own threads and
    // the sound servers'. The pulse thread wakes once a tick, flips a line,
    // waits 1 ms and samples it, and posts one item; at P = 100 ms that is
    // under 1 % of one core, so it can never starve the machine.
    static constexpr int RealtimePriority = 10;
};

// The monitor on a thread of its own, with its own clock; its notifications
// reach the event loop of the thread that calls this (the window's).
std::unique_ptr<MonitorHost> makeThreadMonitorHost(std::function<void(int ms)> sleep);
