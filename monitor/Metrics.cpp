#include "Metrics.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// The shortest text that reads back as the same value: 0.1, not 0.10000000000000001.
std::string number(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

} // namespace

std::string renderMetrics(const MetricsState& s) {
    const std::string label = "{port=\"" + labelValue(s.port) + "\"} ";
    std::string out;
    const auto metric = [&](const char* name, const char* type, const char* help,
                            const std::string& value) {
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " " + type + "\n";
        out += name + label + value + "\n";
    };
    metric("tikovar_up", "gauge", "1 while Tikovar runs, 0 after a clean exit.", s.up ? "1" : "0");
    metric("tikovar_alarm", "gauge",
           "1 while the alarm is raised: the monitoring device is missing.", s.alarm ? "1" : "0");
    metric("tikovar_monitoring", "gauge", "1 while the pulse runs on the port.",
           s.monitoring ? "1" : "0");
    metric("tikovar_alarms_total", "counter", "Alarms raised.", std::to_string(s.alarms));
    metric("tikovar_pulses_total", "counter", "DTR flips driven.", std::to_string(s.pulses));
    metric("tikovar_echo_failures_total", "counter", "Flips whose echo on DSR was wrong.",
           std::to_string(s.echoFailures));
    metric("tikovar_port_reopens_total", "counter",
           "Times the port's device came back and was opened again.", std::to_string(s.reopens));
    metric("tikovar_pulse_length_seconds", "gauge", "The pulse length P: half the period.",
           number(s.pulseSeconds));
    metric("tikovar_last_change_timestamp_seconds", "gauge",
           "When the state last changed, in seconds since the epoch.", number(s.lastChange));
    return out;
}

double wallSecondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

MetricsFile::MetricsFile(tk::Clock& clock, std::string path, std::function<Counters()> counters,
                         std::function<double()> wallSeconds, EventHub::Sink log)
    : m_clock(clock), m_path(std::move(path)), m_counters(std::move(counters)),
      m_wallSeconds(std::move(wallSeconds)), m_log(std::move(log)),
      m_periodic(clock, [this] { write(); }), m_throttle(clock, MinGapMs, [this] { write(); }) {
    m_state.lastChange = m_wallSeconds();
    m_periodic.setInterval(EveryMs);
    m_periodic.start();
}

void MetricsFile::event(const Event& e) {
    switch (e.kind) {
    case EventKind::NotifyCommand:
    case EventKind::Metrics:
        return; // not the monitor's own
    case EventKind::Alarm:
        ++m_state.alarms;
        break;
    case EventKind::PortBack:
        ++m_state.reopens;
        break;
    default:
        break;
    }
    if (!e.port.empty())
        m_state.port = e.port;
    if (e.pulseMs > 0)
        m_state.pulseSeconds = e.pulseMs / 1000.0;
    const bool alarm = e.state == PulseMonitor::State::Alarm;
    const bool monitoring = e.state != PulseMonitor::State::Stopped;
    if (alarm != m_state.alarm || monitoring != m_state.monitoring) {
        m_state.alarm = alarm;
        m_state.monitoring = monitoring;
        m_state.lastChange = m_wallSeconds();
    }
    changed();
}

void MetricsFile::changed() {
    m_throttle.ask();
}

void MetricsFile::finish() {
    m_periodic.stop();
    m_throttle.cancel();
    m_state.up = false;
    write();
}

void MetricsFile::write() {
    m_throttle.ranNow();
    const Counters c = m_counters ? m_counters() : Counters{};
    m_state.pulses = c.pulses;
    m_state.echoFailures = c.echoFailures;
    const std::string text = renderMetrics(m_state);

    // Beside the file, so that the rename replaces it in one step; not *.prom,
    // so that the exporter never reads it half written.
    const std::size_t slash = m_path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    const std::string temporary = dir + "." + name + ".tmp";
    int error = 0;
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errno;
    } else {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 && !error)
            error = errno;
        if (!error && ::rename(temporary.c_str(), m_path.c_str()) != 0)
            error = errno;
        if (error)
            ::unlink(temporary.c_str());
    }
    if (!error) {
        ++m_writes;
        if (m_failing && m_log) {
            Event e;
            e.kind = EventKind::Metrics;
            e.message = m_path + ": metrics written again";
            m_log(e);
        }
        m_failing = false;
        return;
    }
    if (!m_failing && m_log) {
        Event e;
        e.kind = EventKind::Metrics;
        e.message = m_path + ": metrics not written: " + std::strerror(error);
        m_log(e);
    }
    m_failing = true;
}
