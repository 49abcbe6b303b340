#pragma once

#include "PulseMonitor.h"

#include <functional>
#include <memory>

// Where the monitor lives and how the window reaches it.
class MonitorHost {
public:
    virtual ~MonitorHost();
    virtual PulseMonitor& monitor() = 0;
    // Runs the work where the monitor lives and waits for it; rethrows its exception.
    virtual void call(const std::function<void()>& work) = 0;
};

// The monitor on a thread of its own, with its own clock; its notifications
// reach the event loop of the thread that calls this (the window's).
std::unique_ptr<MonitorHost> makeThreadMonitorHost(std::function<void(int ms)> sleep);
