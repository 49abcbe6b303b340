#pragma once

#include "EventLog.h"
#include "toolkit/Clock.h"
#include "toolkit/Throttle.h"
#include "toolkit/Timer.h"

#include <cstdint>
#include <functional>
#include <string>

// What the metrics say at one moment.
struct MetricsState {
    std::string port;
    bool up = true;
    bool alarm = false;
    bool monitoring = false;
    std::uint64_t alarms = 0;
    std::uint64_t pulses = 0;
    std::uint64_t echoFailures = 0;
    std::uint64_t reopens = 0;
    double pulseSeconds = 0;
    // Unix time of the last change of state, in seconds.
    double lastChange = 0;
};

// The node exporter's textfile format, with HELP and TYPE for each metric.
std::string renderMetrics(const MetricsState& state);

// [notify] metrics_file: the metrics written for the node exporter's textfile
// collector on every change, at most ten times a second, and every 15 s
// anyway, so that a file that goes stale shows a program that stopped. Each
// write replaces the file whole (a temporary file in the same folder, then a
// rename); one that fails leaves the old file and is said once.
class MetricsFile {
public:
    struct Counters {
        std::uint64_t pulses = 0;
        std::uint64_t echoFailures = 0;
    };
    MetricsFile(tk::Clock& clock, std::string path, std::function<Counters()> counters,
                std::function<double()> wallSeconds, EventHub::Sink log);

    // The sink.
    void event(const Event& e);
    // The clean exit: tikovar_up 0, written at once.
    void finish();

    const MetricsState& state() const { return m_state; }
    int writes() const { return m_writes; }

    static constexpr int EveryMs = 15000;
    static constexpr int MinGapMs = 100;

private:
    void changed();
    void write();

    tk::Clock& m_clock;
    std::string m_path;
    std::function<Counters()> m_counters;
    std::function<double()> m_wallSeconds;
    EventHub::Sink m_log;
    MetricsState m_state;
    bool m_failing = false;
    int m_writes = 0;
    tk::Timer m_periodic;
    tk::Throttle m_throttle;
};

// Unix time now, in seconds.
double wallSecondsNow();
