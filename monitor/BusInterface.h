#pragma once

#include <cstdint>
#include <string>

// The service's face on the system bus, as both ends know it: the service
// that exports it and the window that shows it.
namespace bus {

inline constexpr char ServiceName[] = "org.tikovar.Tikovar1";
inline constexpr char ObjectPath[] = "/org/tikovar/Tikovar1";
inline constexpr char Interface[] = "org.tikovar.Tikovar1.Monitor";
inline constexpr char ConfigureAction[] = "org.tikovar.Tikovar1.configure";

// The errors a method call can end in; each names its reason.
inline constexpr char ErrorOutOfRange[] = "org.tikovar.Tikovar1.Error.OutOfRange";
inline constexpr char ErrorNotAuthorized[] = "org.tikovar.Tikovar1.Error.NotAuthorized";
inline constexpr char ErrorPortFailed[] = "org.tikovar.Tikovar1.Error.PortFailed";
inline constexpr char ErrorSaveFailed[] = "org.tikovar.Tikovar1.Error.SaveFailed";
inline constexpr char ErrorFailed[] = "org.tikovar.Tikovar1.Error.Failed";

// The values of State.
inline constexpr char StateStopped[] = "stopped";
inline constexpr char StateRunning[] = "running";
inline constexpr char StateAlarm[] = "alarm";

// What the bus shows of the monitor.
struct State {
    std::string state = StateStopped;
    std::string statusText;
    std::int32_t port = 1;
    std::string device;
    std::uint32_t pulseLength = 0;
    std::string portFailure;
    bool dtr = false;
    bool dsr = false;
    std::uint64_t alarmsTotal = 0;
    std::uint64_t pulsesTotal = 0;
    std::uint64_t since = 0; // wall clock, µs
};

// A method's outcome: no error name, and the status text; or an error and why.
struct Outcome {
    std::string error;
    std::string message;
};

} // namespace bus
