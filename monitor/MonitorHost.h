#pragma once

#include "PulseMonitor.h"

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
};

// The monitor on a thread of its own, with its own clock; its notifications
// reach the event loop of the thread that calls this (the window's).
std::unique_ptr<MonitorHost> makeThreadMonitorHost(std::function<void(int ms)> sleep);
