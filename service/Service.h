#pragma once

#include "monitor/EventLog.h"
#include "monitor/MonitorHost.h"
#include "monitor/NotifySinks.h"
#include "monitor/PulseMonitor.h"
#include "monitor/StartUp.h"
#include "toolkit/Clock.h"
#include "toolkit/ProfileSave.h"
#include "toolkit/Throttle.h"
#include "toolkit/Timer.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tk {
class ProfileFile;
}

// The monitor with no window: the same start-up and pulse, its status texts
// and events to the log, its state to systemd. Lives on the main loop, which
// is what the pulse's guard and systemd's watchdog both watch.
class Service final : private PulseMonitor::Listener {
public:
    struct Services {
        std::unique_ptr<MonitorHost> host;
        EventHub::Sink log;
        // One sd_notify message ("READY=1", "STATUS=..."); nothing without systemd.
        std::function<void(const std::string&)> notify;
        // How often systemd wants to hear that the loop is alive; 0: never.
        std::int64_t watchdogMs = 0;
        // The program is to end with this status.
        std::function<void(int status)> quit;
        // Starts the notify command; null for the real processes.
        std::function<std::unique_ptr<ProcessRunner>()> makeRunner;
        // What the settings file asks of the system; tests watch the waits for its lock.
        tk::ProfileHooks profileHooks = {};
    };

    Service(tk::Clock& clock, Services services);
    ~Service() override;

    // Reads the settings file, opens the port and starts the pulse; READY=1.
    void start();
    // SIGHUP: the file's port and pulse length as Apply takes them; at most
    // once per ReloadGapMs, the last of a storm always applied.
    void requestReload();
    // SIGTERM or SIGINT: the port closes, systemd hears STOPPING=1.
    void stop();
    // After the loop: the notify commands under way may finish and be logged.
    void waitForNotifyCommands(int ms);

    QString statusText() const { return m_status; }
    PulseMonitor::State state() const { return m_state; }

    static constexpr int RetryMs = 1000;
    static constexpr int ReloadGapMs = 100;

private:
    void pulseShown(bool, bool) override {}
    void alarmRaised() override;
    void echoRecovered() override;
    void beepDue() override {}
    void monitorFailed(std::exception_ptr error) override;
    void portLost(const std::string& path) override;
    void portBack(const std::string& path) override;

    void reload();
    // Reload's outcome, once the pulse's thread has applied it.
    void reloaded(const PulseMonitor::ApplyResult& result, PulseMonitor::State state, int port,
                  std::optional<int> pulseMs);
    void retryTimer();
    void waitForPort(const serial::OpenResult& opening);
    void setStatus(const QString& text, const std::string& detail = {});
    void record(EventKind kind, std::string message);

    tk::Clock& m_clock;
    Services m_services;
    EventHub m_events;
    std::unique_ptr<NotifySinks> m_notify;
    std::unique_ptr<tk::ProfileFile> m_ini;
    QString m_status;
    PulseMonitor::State m_state = PulseMonitor::State::Stopped;
    std::string m_portPath;
    int m_pulseMs = 0;
    // [ports] as last read; the pulse's thread has its own copy.
    serial::PortDevices m_devices;
    // The ports to try again until one opens, and the pulse to start then.
    std::vector<int> m_retryPorts;
    std::optional<int> m_retryPulseMs;
    // The reason last logged, so that a port that keeps failing is logged once.
    std::string m_lastFailure;
    tk::Timer m_retry;
    tk::Throttle m_reload;
    tk::Timer m_watchdog;
    // The start-up's writes that another program's lock held back.
    std::unique_ptr<HeldBackWrites> m_heldBack;
};
