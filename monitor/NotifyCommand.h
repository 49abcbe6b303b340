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
        // What it wrote on standard output and standard error, cut to a few KiB.
        std::string output;
    };
    using Env = std::vector<std::pair<std::string, std::string>>;

    virtual ~ProcessRunner();
    // Starts program with args and the environment plus env, in a session of
    // its own with no standard input; ended runs on this thread when it ends.
    // Returns a handle for kill().
    virtual int start(const std::string& program, const std::vector<std::string>& args,
                      const Env& env, std::function<void(const Ended&)> ended) = 0;
    // Ends the process and everything it started in its session.
    virtual void kill(int handle) = 0;
};
// QProcess, on the calling thread's event loop.
std::unique_ptr<ProcessRunner> makeProcessRunner();

// [notify] command: run on every alarm, ok, port-lost, port-back, start and
// stop, with the event in its environment. At most one runs per kind of event;
// what comes meanwhile waits, the latest only. One that runs too long is killed.
class NotifyCommand {
public:
    NotifyCommand(tk::Clock& clock, ProcessRunner& runner, const std::string& commandLine,
                  EventHub::Sink log);
    ~NotifyCommand();
    NotifyCommand(const NotifyCommand&) = delete;
    NotifyCommand& operator=(const NotifyCommand&) = delete;

    // The sink.
    void event(const Event& e);
    bool usable() const { return !m_program.empty(); }

    static constexpr int KillAfterMs = 30000;
    static constexpr std::size_t OutputLimit = 4096;

private:
    struct Slot {
        int handle = -1;
        std::optional<Event> waiting;
        std::unique_ptr<tk::Timer> killer;
        bool killed = false;
    };
    void run(Slot& slot, const Event& e);
    void ended(EventKind kind, const ProcessRunner::Ended& how);
    void say(std::string message);

    tk::Clock& m_clock;
    ProcessRunner& m_runner;
    EventHub::Sink m_log;
    std::string m_program;
    std::vector<std::string> m_args;
    std::map<EventKind, Slot> m_slots;
    // Set while this object lives: a process that ends after it is gone is
    // heard by nobody.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The time as TIKOVAR_TIME gives it: ISO 8601 with the local offset.
std::string isoTimeNow();
