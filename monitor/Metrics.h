#pragma once

#include "EventLog.h"
#include "toolkit/Clock.h"
#include "toolkit/MainQueue.h"
#include "toolkit/Throttle.h"
#include "toolkit/Timer.h"

#include <cstdint>
#include <functional>
#include <memory>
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

// Writes a file whole, as the node exporter must find it: a temporary file of
// a name that this process and write alone use, created afresh (never an
// existing file, FIFO or link), mode 0644 whatever the umask, then renamed
// over path. Returns 0, or the errno of the step that failed.
int writeMetricsFile(const std::string& path, const std::string& text);
// The temporary name of this process's write number serial, and the number
// the next write starts from.
std::string metricsTemporaryName(const std::string& path, unsigned serial);
unsigned nextMetricsSerial();

// Writes on a thread of its own, so that a folder that hangs (a share that
// stopped answering) holds only that thread. What is handed while a write is
// under way waits in place of anything before it: the latest text only.
// done(error) hears each write's outcome on the thread that made the writer,
// from its event loop or from flush().
class MetricsWriter {
public:
    using Write = std::function<int(const std::string& path, const std::string& text)>;
    using Done = std::function<void(int error)>;

    MetricsWriter(std::string path, Done done, Write write = writeMetricsFile);
    // A write still under way is left to end by itself; its outcome goes nowhere.
    ~MetricsWriter();
    MetricsWriter(const MetricsWriter&) = delete;
    MetricsWriter& operator=(const MetricsWriter&) = delete;

    void hand(std::string text);
    // Waits up to ms for everything handed to be written, and delivers the
    // outcomes here and now. True when nothing is left to write.
    bool flush(int ms);

private:
    struct State;
    void deliver();

    std::shared_ptr<State> m_state;
    Done m_done;
    tk::MainQueue m_here;
};

// [notify] metrics_file: the metrics written for the node exporter's textfile
// collector on every change, at most ten times a second, and every 15 s
// anyway, so that a file that goes stale shows a program that stopped. Each
// write replaces the file whole, off this thread (MetricsWriter); one that
// fails leaves the old file and is said once.
class MetricsFile {
public:
    struct Counters {
        std::uint64_t pulses = 0;
        std::uint64_t echoFailures = 0;
    };
    MetricsFile(tk::Clock& clock, std::string path, std::function<Counters()> counters,
                std::function<double()> wallSeconds, EventHub::Sink log,
                MetricsWriter::Write write = writeMetricsFile);

    // The sink.
    void event(const Event& e);
    // The clean exit: tikovar_up 0, handed at once; flush() waits for it.
    void finish();
    bool flush(int ms) { return m_writer.flush(ms); }

    const MetricsState& state() const { return m_state; }
    // Texts handed to be written.
    int writes() const { return m_writes; }

    static constexpr int EveryMs = 15000;
    static constexpr int MinGapMs = 100;

private:
    void changed();
    void write();
    void written(int error);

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
    MetricsWriter m_writer;
};

// Unix time now, in seconds.
double wallSecondsNow();
