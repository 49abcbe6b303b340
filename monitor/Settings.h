#pragma once

#include <QLatin1String>
#include <QString>

// Every key of the settings file, with its default and its range, in one place:
// the start-up's repairs, Apply's checks and the service read them from here.
namespace settings {

inline constexpr char FileName[] = "TIKOVAR.INI";

inline constexpr QLatin1String Setup{"setup"};
// Maps port numbers to other devices (COM1=/dev/ttyUSB0); read at start-up,
// never written.
inline constexpr QLatin1String Ports{"ports"};

struct IntRange {
    int min;
    int max;
    constexpr bool contains(int value) const { return value >= min && value <= max; }
};

// COM1..COM4.
inline constexpr IntRange PortRange{1, 4};
inline constexpr int DefaultPort = 1;
// When the file cannot be written: these ports in turn, the first that opens.
inline constexpr int FallbackPorts[] = {1, 2};

// The pulse length P in ms: what Apply takes, a reload applies and the
// start-up keeps; anything else the start-up and a reload repair.
inline constexpr int DefaultPulseMs = 300;
inline constexpr IntRange PulseRange{100, 10000};

struct TextKey {
    QLatin1String name;
    QLatin1String whenMissing;
};
struct FlagKey {
    QLatin1String name;
    bool whenMissing;
};

// A missing port or interval reads as no number, so the start-up repairs it.
inline constexpr TextKey Port{QLatin1String("COM_port"), QLatin1String("-1")};
inline constexpr TextKey Interval{QLatin1String("interval"), QLatin1String("-1")};
inline constexpr FlagKey Watching{QLatin1String("watching"), false};
inline constexpr FlagKey Sound{QLatin1String("snd_warning"), true};
inline constexpr FlagKey HideOnStart{QLatin1String("hide_on_start"), false};

// Who else hears of alarms; read at start-up, never written.
inline constexpr QLatin1String Notify{"notify"};
// A command run on every event, split as a shell splits words; no shell runs it.
inline constexpr QLatin1String NotifyCommand{"command"};
// Where the metrics for the node exporter's textfile collector go.
inline constexpr QLatin1String MetricsFile{"metrics_file"};
// 0 turns the desktop's notifications off.
inline constexpr FlagKey DesktopNotifications{QLatin1String("desktop"), true};

// The [ports] key of a port number.
inline QString portDeviceKey(int port) {
    // Joined, not QString::arg: the service would map its code for this alone.
    return QStringLiteral("COM") + QString::number(port);
}

} // namespace settings
