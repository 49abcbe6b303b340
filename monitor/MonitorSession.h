#pragma once

#include "EventLog.h"
#include "MonitorHost.h"
#include "NotifySinks.h"
#include "PulseMonitor.h"
#include "StartUp.h"
#include "settings/ProfileSave.h"
#include "toolkit/Clock.h"
#include "toolkit/JobThread.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tk {
class ProfileFile;
class ProfileWriteError;
} // namespace tk

// The monitor as a front end runs it: the pulse's host, the event hub and the
// sinks that [notify] asks for, the port, pulse length, state and status, the
// start-up, Apply, reload and stop. The window and the service each add what
// only they have and show what the view hears. Lives on the main loop.
class MonitorSession final : private PulseMonitor::Listener {
public:
    using State = PulseMonitor::State;

    // What a front end shows; every call on the main loop, after the session
    // has taken the change in, so that its getters already tell the new truth.
    class View {
    public:
        virtual ~View();
        virtual void showStatus(const QString& text) = 0;
        // The state picture, and the tray's icon where there is one.
        virtual void showState(State state) = 0;
        // Why the port did not open, for its tooltip; empty once one opened.
        virtual void showPortFailure(const QString& tip);
        // The lines as of the latest tick: DTR driven, and whether DSR agreed.
        virtual void showPulse(bool level, bool echoOk);
        virtual void beep();
        // An alarm was raised: the user's attention is wanted.
        virtual void attention();
        // The open port's device went away (a pulled adapter), or came back.
        virtual void portAway(bool away);
        // The start-up's held-back writes were refused: nothing can be saved.
        virtual void saveRefused(const tk::ProfileWriteError& refusal);
        // The pulse failed on its thread; the front end decides what follows.
        virtual void pulseFailed(std::exception_ptr error) = 0;
    };

    MonitorSession(tk::Clock& clock, std::unique_ptr<MonitorHost> host, EventHub::Sink log);
    MonitorSession(const MonitorSession&) = delete;
    MonitorSession& operator=(const MonitorSession&) = delete;
    ~MonitorSession() override;

    void setView(View* view) { m_view = view; }

    struct StartOptions {
        // What the settings file asks of the system; tests watch the waits for its lock.
        tk::ProfileHooks profileHooks = {};
        // Starts the notify command; null for the real processes.
        std::function<std::unique_ptr<ProcessRunner>()> makeRunner;
        // The metrics file when [notify] names none (the service unit's folder
        // for the node exporter); an empty metrics_file= still turns them off.
        std::string defaultMetricsFile;
        // Once the notify sinks hear events and before the start-up's own: the
        // front end's sinks and controls.
        std::function<void(const StartUpResult&)> beforeEvents;
        // How the start-up takes a read-only file (the service uses root's).
        StartUpOptions startUp = {};
    };
    // Reads the settings file, repairs it, opens the port and starts the pulse.
    StartUpResult start(StartOptions options);

    // Apply's outcome, with the status it set.
    struct Outcome {
        int port = 0;
        PulseMonitor::Applied applied{};
        serial::OpenResult opening;
        State state{};
        QString status;
        std::optional<int> pulseMs;
    };
    using Then = std::function<void(const Outcome&)>;
    // The port and the pulse length as typed. False when the pulse's thread
    // held it beyond its bound: the status says so, and `then` follows once
    // the thread answers.
    bool apply(int port, const QString& pulseText, Then then = {});
    // What a reload hears; each may be empty.
    struct Reload {
        // Apply's outcome, once the pulse's thread has applied what was read.
        Then then;
        // Just before the command is given.
        std::function<void()> applying;
        // What was read would change what runs, and the pulse's thread has a
        // command pending: nothing is applied, and the caller asks again later.
        std::function<void()> putOff;
    };
    // The settings file read anew on a thread of its own (a share that hangs
    // must not hold the loop), then, back here, applied as Apply does and
    // repaired as the start-up repairs it. A file that cannot be used, or that
    // names the port and pulse length already running, changes nothing. While
    // a reading is under way, the reloads asked meanwhile make one reading
    // more once it is back, with the last one's Reload. A reading that comes
    // back after stop() goes nowhere; one asked before a later apply() is
    // logged, and changes nothing that runs.
    void reload(Reload reload);
    // A reading for a reload is under way, or asked for after the one that is.
    bool reloading() const { return m_reader.busy() || m_reloadAgain.has_value(); }
    // A port that the front end opened by itself (the service's retries),
    // with the pulse started there when pulseMs is set.
    void opened(int port, const serial::OpenResult& opening, State state,
                std::optional<int> pulseMs);
    // Closes the port and says so; false when the pulse's thread did not
    // answer in time. The metrics say the program is down.
    bool stop();
    // After the loop: the notify commands under way may finish and be logged.
    void waitForNotifyCommands(int ms);

    // One event, with the port, pulse length, status and state of this moment.
    void record(EventKind kind, std::string message);
    void setStatus(const QString& text);
    // The real-time scheduling of the pulse as the host could get it; false,
    // with nothing recorded, when refused, so that the front end may ask elsewhere.
    bool requestRealtime(int& refused);

    EventHub& events() { return m_events; }
    MonitorHost& host() { return *m_host; }
    const std::shared_ptr<tk::ProfileFile>& settingsFile() const { return m_ini; }
    HeldBackWrites* heldBack() { return m_heldBack.get(); }
    QString status() const { return m_status; }
    State state() const { return m_state; }
    const std::string& portPath() const { return m_portPath; }
    int pulseMs() const { return m_pulseMs; }
    int port() const { return m_port; }
    // The open port's device is away and tried again at every tick.
    bool portAway() const { return m_portAway; }

private:
    void pulseShown(bool level, bool echoOk) override;
    void alarmRaised() override;
    void echoRecovered(bool alarmEnded) override;
    void beepDue() override;
    void monitorFailed(std::exception_ptr error) override;
    void portLost(const std::string& path) override;
    void portBack(const std::string& path) override;

    bool applyValues(int port, std::optional<int> pulseMs, Then then);
    struct Reading;
    // On the reading's thread: everything of a reload that touches the file
    // system. Throws what the reading throws for a file that cannot be used.
    static void readForReload(tk::ProfileFile& ini, bool writeRepairs, Reading& r);
    struct AskedReload {
        Reload reload;
        // Apply's count when it was asked.
        std::uint64_t applies = 0;
    };
    void startReading(AskedReload asked);
    void readingBack(const Reading& reading, std::exception_ptr error, const AskedReload& asked);
    void applied(const PulseMonitor::ApplyResult& result, State state, int port,
                 std::optional<int> pulseMs, const Then& then);
    void recordAs(EventKind kind, std::string message, State state);
    void show();

    tk::Clock& m_clock;
    EventHub m_events;
    View* m_view = nullptr;
    std::shared_ptr<tk::ProfileFile> m_ini;
    // Those that [notify] asks for.
    std::unique_ptr<NotifySinks> m_notify;
    // The start-up's writes that another program's lock held back.
    std::unique_ptr<HeldBackWrites> m_heldBack;
    // [ports] as last read; the pulse's thread has its own copy.
    serial::PortDevices m_devices;
    int m_port = 0;
    std::string m_portPath;
    int m_pulseMs = 0;
    State m_state = State::Stopped;
    QString m_status;
    bool m_portAway = false;
    // Root's read-only file, used as it stands: nothing is written back.
    bool m_readOnlyUse = false;
    // The calls of apply() so far, and whether stop() came: what a reload read
    // must not undo either.
    std::uint64_t m_applies = 0;
    bool m_stopped = false;
    // The readings for reloads; at most one more waits while one is under way.
    tk::JobThread m_reader;
    std::optional<AskedReload> m_reloadAgain;
    // Last, so that it goes first: nothing it posts can reach what is gone.
    std::unique_ptr<MonitorHost> m_host;
};
