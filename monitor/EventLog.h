#pragma once

#include "PulseMonitor.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What happened, for the journal and for whoever else listens: one entry each.
enum class EventKind {
    Start,
    Stop,
    SettingsRepaired,
    SettingsReadOnly,
    // The start-up's writes wait for another program's lock on the folder.
    SettingsLocked,
    // Something in or beside the settings file was left unused, or a reload
    // refused: a journal, untrusted keys, writes that would undo a later save.
    SettingsIgnored,
    PortOpened,
    PortFailed,
    PortLost,
    PortBack,
    Alarm,
    Ok,
    SaveFailed,
    Realtime,
    NotifyCommand,
    Metrics,
    // What a reload of the settings did, when it did not apply them.
    Reload,
    // The system bus: not reached, the name refused, the connection lost.
    Bus,
    Error,
};

struct Event {
    EventKind kind{};
    // The device path, as opened.
    std::string port;
    int pulseMs = 0;
    // One line in English; standard error shows it after "tikovar: ".
    std::string message;
    // The status text the window shows at this moment.
    std::string status;
    // The monitor's state after the event.
    PulseMonitor::State state = PulseMonitor::State::Stopped;
};

// The messages of the monitor's own events, the same from the window and the service.
namespace eventText {
std::string alarm(const std::string& port);
std::string ok(const std::string& port);
std::string portLost(const std::string& port);
std::string portBack(const std::string& port);
std::string portOpened(const std::string& port);
// closed: false when the port's driver had not answered the close in time.
std::string stopped(bool closed = true);
// The pulse's real-time scheduling: granted (how, where not by the system
// itself), or refused with the errno and what else was tried.
std::string realtimeGranted(const std::string& how = {});
std::string realtimeRefused(int error, const std::string& more = {});
} // namespace eventText

struct EventInfo {
    // TIKOVAR_EVENT: what scripts and journalctl filters match.
    const char* name;
    // syslog priority (LOG_ERR ...).
    int priority;
    // MESSAGE_ID: fixed per kind, so that journalctl MESSAGE_ID=... lists every one.
    const char* messageId;
};
const EventInfo& eventInfo(EventKind kind);

// What an exception says, for an error event: its what(), or "unknown error".
std::string errorText(std::exception_ptr error);

// The one place that hears every event; sinks run on the thread that records
// (the window's or the service's main loop) and must not wait.
class EventHub {
public:
    using Sink = std::function<void(const Event&)>;
    void addSink(Sink sink) { m_sinks.push_back(std::move(sink)); }
    void record(const Event& event) const {
        for (const Sink& sink : m_sinks)
            sink(event);
    }

private:
    std::vector<Sink> m_sinks;
};

// Where the journal is and how to reach it; tests point it elsewhere.
struct JournalTarget {
    // The journal takes entries: its socket is there, or standard error is its stream.
    bool journal = false;
    // Standard error is the journal's stream already: a line there would be a copy.
    bool stderrIsJournal = false;
};
JournalTarget detectJournal();

// Entries to the journal through sd_journal_send, and the same line to standard
// error where no journal takes them (or it refused one). Sent from a thread of
// its own, so that a full journal socket or a standard error that nobody reads
// holds no one back; what does not fit in its queue is counted and said later.
class JournalLog {
public:
    explicit JournalLog(JournalTarget target = detectJournal());
    ~JournalLog();
    JournalLog(const JournalLog&) = delete;
    JournalLog& operator=(const JournalLog&) = delete;

    void record(const Event& event);
    // Waits until everything recorded so far is out, or the time is up; for
    // good when timeoutMs is negative.
    void flush(int timeoutMs);

    static constexpr std::size_t QueueLimit = 1000;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
