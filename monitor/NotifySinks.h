#pragma once

#include "EventLog.h"
#include "Metrics.h"
#include "NotifyCommand.h"
#include "PulseMonitor.h"
#include "toolkit/Clock.h"

#include <memory>
#include <string>

// The [notify] section as read; empty texts where a key is missing.
struct NotifySettings {
    std::string command;
    std::string metricsFile;
    bool desktop = true;
};

// Those that [notify] asks to hear of every event, the same in the window and
// the service: the command and the metrics file, each a sink on the hub.
class NotifySinks {
public:
    NotifySinks(tk::Clock& clock, const NotifySettings& settings, EventHub& hub,
                PulseMonitor::Shared& pulse, std::unique_ptr<ProcessRunner> runner = nullptr);
    ~NotifySinks();
    // The clean exit: the metrics say the program is down.
    void finish();
    // After the last event: the commands under way may finish and be logged.
    void waitForCommands(int ms);
    static constexpr int CommandsAtExitMs = 3000;

private:
    std::unique_ptr<ProcessRunner> m_runner;
    std::unique_ptr<NotifyCommand> m_command;
    std::unique_ptr<MetricsFile> m_metrics;
};
