#pragma once

#include <functional>

namespace tk {

// What SIGHUP means before the loop hears signals: the end of the program, or
// (for the service) a reload that the loop makes once it runs.
enum class HangUp { Ends, Reloads };

// From the first line of main: SIGPIPE is ignored, so that a write to a closed
// pipe (a launcher's log gone away) fails instead of ending the program, and
// SIGTERM, SIGINT and SIGHUP end the program at once with status 0. A save
// under way finishes first (see DeferTermination).
void installEarlySignalHandling(HangUp hangUp = HangUp::Ends);

// Once the window exists: the callback runs from the event loop when the
// process gets SIGTERM, SIGINT or SIGHUP, so that a session ending closes the
// program the normal way.
void onTerminationSignals(std::function<void()> callback);

// The same with the signal's number, for a program that treats SIGHUP apart
// (the service reloads its settings on it).
void onSignals(std::function<void(int signal)> callback);

// Held around a write that must not be cut: a termination signal that comes
// meanwhile ends the program when the last guard goes, not before.
class DeferTermination {
public:
    DeferTermination();
    ~DeferTermination();
    DeferTermination(const DeferTermination&) = delete;
    DeferTermination& operator=(const DeferTermination&) = delete;
};

} // namespace tk
