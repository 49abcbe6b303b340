#pragma once

#include "BusFront.h"
#include "monitor/EventLog.h"
#include "monitor/MonitorHost.h"
#include "monitor/MonitorSession.h"
#include "monitor/NotifySinks.h"
#include "monitor/PulseMonitor.h"
#include "settings/ProfileSave.h"
#include "settings/ProfileSaveThread.h"
#include "toolkit/Clock.h"
#include "toolkit/Throttle.h"
#include "toolkit/Timer.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The monitor with no window: the session's status and events go to systemd
// and the log; the service adds the retries of a port that did not open, the
// watchdog and the signals. Lives on the main loop, which is what the pulse's
// guard and systemd's watchdog both watch.
class Service final : private MonitorSession::View, private BusFront::Handler {
public:
    struct Services {
        std::unique_ptr<MonitorHost> host;
        EventHub::Sink log;
        // One sd_notify message ("READY=1", "STATUS=..."); nothing without systemd.
        std::function<void(const std::string&)> tellSystemd;
        // How often systemd wants to hear that the loop is alive; 0: never.
        std::int64_t watchdogMs = 0;
        // The program is to end with this status.
        std::function<void(int status)> quit;
        // Starts the notify command; null for the real processes.
        std::function<std::unique_ptr<ProcessRunner>()> makeRunner;
        // What the settings file asks of the system; tests watch the waits for its lock.
        tk::ProfileHooks profileHooks = {};
        // The metrics file when [notify] names none (the unit's folder for the
        // node exporter); an empty metrics_file= still turns them off.
        std::string defaultMetricsFile;
        // The bus to publish the state on: empty for the system bus; none
        // at all when not set (the tests that do not ask for one).
        std::optional<std::string> busAddress;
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
    // An error that nothing caught on the main loop: one error event, then
    // the exit with a failure, so that systemd restarts the service.
    void failed(std::exception_ptr error);
    // One event with the port, pulse length and status of this moment.
    void record(EventKind kind, std::string message) { m_session.record(kind, std::move(message)); }

    QString statusText() const { return m_session.status(); }
    // A reload's reading of the settings file is under way, or one more is asked for.
    bool reloading() const { return m_session.reloading(); }
    PulseMonitor::State state() const { return m_session.state(); }
    // A try of the start-up's held-back writes is under way on its thread.
    bool writingHeldBack() {
        const HeldBackWrites* heldBack = m_session.heldBack();
        return heldBack && heldBack->writing();
    }

    static constexpr int RetryMs = 1000;
    static constexpr int ReloadGapMs = 100;

private:
    void showStatus(const QString& text) override;
    void portAway(bool away) override;
    void pulseFailed(std::exception_ptr error) override;
    void showState(PulseMonitor::State) override { publish(); }
    void showPortFailure(const QString&) override { publish(); }
    void showPulse(bool level, bool echoOk) override;

    void applyFromBus(int port, unsigned pulseMs, bool saveAsDefault,
                      BusFront::Reply reply) override;
    void linesWatched(bool watched) override;
    void busLog(const std::string& line) override;
    std::optional<std::uint64_t> pulsesTotal() override;
    // The bus's view of the state, after every change of it.
    void publish();
    void saveDefaults(int port, unsigned pulseMs, BusFront::Reply reply, const QString& status);

    void reload();
    // Reload's outcome, once the pulse's thread has applied it.
    void reloaded(const MonitorSession::Outcome& outcome);
    void retryTimer();
    // A retry's outcome, once the pulse's thread has tried the ports.
    void retried(int port, const serial::OpenResult& opening, PulseMonitor::State state,
                 std::optional<int> pulseMs);
    void waitForPort(const serial::OpenResult& opening);
    // STATUS=: the status text and, while the port is not open, why.
    void sayStatus();

    tk::Clock& m_clock;
    Services m_services;
    MonitorSession m_session;
    // The ports to try again until one opens, and the pulse to start then.
    std::vector<int> m_retryPorts;
    std::optional<int> m_retryPulseMs;
    // The reason last logged, so that a port that keeps failing is logged once.
    std::string m_lastFailure;
    // The STATUS= line last sent.
    std::string m_lastStatus;
    tk::Timer m_retry;
    tk::Throttle m_reload;
    // A reload that came while the pulse's thread had a command pending.
    tk::Timer m_reloadLater;
    tk::Timer m_watchdog;
    // On the system bus; none in tests that do not ask for it.
    std::unique_ptr<BusFront> m_bus;
    std::uint64_t m_alarms = 0;
    std::string m_publishedState;
    std::uint64_t m_since = 0;
    // SaveAsDefault's writes, off the main loop.
    tk::ProfileSaveThread m_saver;
};
