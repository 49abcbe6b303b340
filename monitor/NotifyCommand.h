#pragma once

#include "EventLog.h"
#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A command line split into words as a shell splits them (blanks, '...',
// "...", backslashes), with nothing expanded and no shell to run it; error
// says why when it cannot be split.
struct CommandWords {
    std::vector<std::string> words;
    std::string error;
};
CommandWords splitCommandLine(const std::string& line);

// The program the first word names, as exec would find it: a path, or a name
// looked up in PATH. Empty, with the reason in why, when it cannot run.
std::string resolveProgram(const std::string& word, std::string& why);

// Starts processes for the notify command; the tests stand in for it.
class ProcessRunner {
public:
    struct Ended {
        // exit status, or the signal that ended it (crashed), or never started.
        int status = 0;
        bool crashed = false;
        bool started = true;
        std::string error;
        // What it wrote on standard output and standard error, the first
        // OutputLimit bytes, as it wrote them; cut: it had more to say, and the
        // pipe was closed rather than read on.
        std::string output;
        bool cut = false;
    };
    using Env = std::vector<std::pair<std::string, std::string>>;

    virtual ~ProcessRunner();
    // Starts program with args and env added to the program's own environment
    // (less what systemd gave the program alone: a command must not speak for
    // it), in a session of its own with no standard input; ended runs on this
    // thread when it ends. Returns a handle for kill().
    virtual int start(const std::string& program, const std::vector<std::string>& args,
                      const Env& env, std::function<void(const Ended&)> ended) = 0;
    // Ends the process and everything it started in its session.
    virtual void kill(int handle) = 0;
    // Waits for those still running, at most this long, their ends heard as
    // usual; what still runs after it may find its output unread.
    virtual void finishWithin(int ms) { static_cast<void>(ms); }
};
// QProcess, on the calling thread's event loop.
std::unique_ptr<ProcessRunner> makeProcessRunner();

// The time as TIKOVAR_TIME gives it: ISO 8601 with the local offset.
std::string isoTimeNow();

// What systemd gives the program for itself alone, kept from the command.
extern const char* const ServiceOnlyVariables[6];

// What a command said, for one log line: trailing line ends dropped, the
// others a space, other control characters as \xNN.
std::string escapedOutput(const std::string& output);

// [notify] command: run on every alarm, ok, port-lost, port-back, start and
// stop, with the event in its environment. At most one runs per kind of event;
// what comes meanwhile waits, the latest only. One that runs too long is killed.
// Its first success is logged, and the first after a failure; every failure is.
class NotifyCommand {
public:
    // now: the time as TIKOVAR_TIME gives it.
    NotifyCommand(tk::Clock& clock, ProcessRunner& runner, const std::string& commandLine,
                  EventHub::Sink log, std::function<std::string()> now = isoTimeNow);
    ~NotifyCommand();
    NotifyCommand(const NotifyCommand&) = delete;
    NotifyCommand& operator=(const NotifyCommand&) = delete;

    // The sink.
    void event(const Event& e);
    bool usable() const { return !m_program.empty(); }
    // At the end: the commands under way (the stop event's among them) get
    // what is left of their time, at most ms; then those still running are
    // ended with their sessions, and each outcome is logged.
    void finishWithin(int ms);

    static constexpr int KillAfterMs = 30000;
    static constexpr std::size_t OutputLimit = 4096;

private:
    // An event with the time it happened, which a wait must not change.
    struct Pending {
        Event event;
        std::string time;
    };
    struct Slot {
        int handle = -1;
        std::optional<Pending> waiting;
        std::unique_ptr<tk::Timer> killer;
        bool killed = false;
        bool endedAtExit = false;
    };
    void run(Slot& slot, const Pending& p);
    void ended(EventKind kind, const ProcessRunner::Ended& how);
    void say(std::string message);

    tk::Clock& m_clock;
    ProcessRunner& m_runner;
    EventHub::Sink m_log;
    std::function<std::string()> m_now;
    std::string m_program;
    std::vector<std::string> m_args;
    std::map<EventKind, Slot> m_slots;
    // The last outcome logged was a success: the next ones are not.
    bool m_succeeding = false;
    // Set while this object lives: a process that ends after it is gone is
    // heard by nobody.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
