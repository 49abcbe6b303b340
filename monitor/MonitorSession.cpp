#include "MonitorSession.h"

#include "PortFailure.h"
#include "Settings.h"
#include "StatusTexts.h"
#include "settings/ProfileFile.h"

#include <QFileInfo>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

MonitorSession::View::~View() = default;
void MonitorSession::View::showPortFailure(const QString&) {}
void MonitorSession::View::showPulse(bool, bool) {}
void MonitorSession::View::beep() {}
void MonitorSession::View::attention() {}
void MonitorSession::View::portAway(bool) {}
void MonitorSession::View::saveRefused(const tk::ProfileWriteError&) {}

MonitorSession::MonitorSession(tk::Clock& clock, std::unique_ptr<MonitorHost> host,
                               EventHub::Sink log)
    : m_clock(clock), m_host(std::move(host)) {
    if (log)
        m_events.addSink(std::move(log));
    m_host->call([this](PulseMonitor& m) { m.setListener(this); });
}

MonitorSession::~MonitorSession() = default;

void MonitorSession::recordAs(EventKind kind, std::string message, State state) {
    Event e;
    e.kind = kind;
    e.port = m_portPath;
    e.pulseMs = m_pulseMs;
    e.message = std::move(message);
    e.status = m_status.toStdString();
    e.state = state;
    m_events.record(e);
}

void MonitorSession::record(EventKind kind, std::string message) {
    recordAs(kind, std::move(message), m_state);
}

void MonitorSession::setStatus(const QString& text) {
    m_status = text;
    if (m_view)
        m_view->showStatus(text);
}

void MonitorSession::show() {
    if (m_view) {
        m_view->showStatus(m_status);
        m_view->showState(m_state);
    }
}

StartUpResult MonitorSession::start(StartOptions options) {
    m_ini =
        std::make_shared<tk::ProfileFile>(QLatin1String(settings::FileName), options.profileHooks);
    const StartUpResult r = runStartUp(*m_ini, *m_host, options.startUp);
    m_readOnlyUse = r.readOnlyUse;
    m_devices = r.devices;
    m_port = r.port;
    m_portPath = r.opening.path;
    m_pulseMs = r.pulseMs;
    m_state = r.state;
    // Before the start-up's events, so that they hear those too.
    NotifySettings notify = r.notify;
    if (!notify.metricsFileGiven)
        notify.metricsFile = options.defaultMetricsFile;
    m_notify = std::make_unique<NotifySinks>(m_clock, notify, m_events, m_host->shared(),
                                             options.makeRunner ? options.makeRunner() : nullptr);
    if (m_view && !r.opening.ok)
        m_view->showPortFailure(portFailureTip(r.opening.path, r.opening.error, r.opening.holder));
    setStatus(r.status);
    if (options.beforeEvents)
        options.beforeEvents(r);
    logStartUp(r,
               [this](EventKind kind, std::string message) { record(kind, std::move(message)); });
    // Meanwhile the status is as after any start-up: only the log tells.
    m_heldBack = std::make_unique<HeldBackWrites>(
        m_clock,
        // On the try's thread, which keeps the file alive by itself.
        [ini = m_ini](const std::vector<tk::ProfileEdit>& edits) { return ini->write(edits, 0); },
        [this](EventKind kind, std::string message) { record(kind, std::move(message)); },
        [this](const tk::ProfileWriteError& refusal) {
            if (m_view)
                m_view->saveRefused(refusal);
        });
    m_heldBack->start(r.heldBack);
    return r;
}

bool MonitorSession::requestRealtime(int& refused) {
    refused = m_host->requestRealtime();
    if (refused == 0)
        record(EventKind::Realtime, eventText::realtimeGranted());
    return refused == 0;
}

bool MonitorSession::apply(int port, const QString& pulseText, Then then) {
    ++m_applies;
    return applyValues(port, parsePulseLength(pulseText), std::move(then));
}

bool MonitorSession::applyValues(int port, std::optional<int> pulseMs, Then then) {
    const bool inTime =
        m_host->applyCommand(port, pulseMs, m_devices,
                             [this, port, pulseMs, then = std::move(then)](
                                 const PulseMonitor::ApplyResult& result, State state) {
                                 applied(result, state, port, pulseMs, then);
                             });
    if (!inTime) {
        m_status = Texts::StatusPortHung;
        show();
    }
    return inTime;
}

void MonitorSession::applied(const PulseMonitor::ApplyResult& result, State state, int port,
                             std::optional<int> pulseMs, const Then& then) {
    m_state = state;
    m_port = port;
    m_portPath = result.opening.path;
    m_portAway = false;
    if (result.applied == PulseMonitor::Applied::Started)
        m_pulseMs = *pulseMs;
    switch (result.applied) {
    case PulseMonitor::Applied::PortFailed:
        m_status = Texts::StatusPortBusy;
        break;
    case PulseMonitor::Applied::PulseOutOfRange:
        m_status = Texts::StatusPulseRange;
        break;
    case PulseMonitor::Applied::Started:
        m_status = Texts::StatusOk;
        break;
    }
    const bool failed = result.applied == PulseMonitor::Applied::PortFailed;
    if (m_view)
        m_view->showPortFailure(failed ? portFailureTip(result.opening.path, result.opening.error,
                                                        result.opening.holder)
                                       : QString());
    show();
    // After the status is set: the event carries the one it brought.
    if (failed)
        record(EventKind::PortFailed, portFailureMessage(result.opening.path, result.opening.error,
                                                         result.opening.holder));
    else
        record(EventKind::PortOpened, eventText::portOpened(m_portPath));
    if (then)
        then({port, result.applied, result.opening, state, m_status, pulseMs});
}

// What a reload's reading found, made on the reading's thread.
struct MonitorSession::Reading {
    // What the reading met beside the file and left alone.
    std::vector<std::string> notes;
    // Why the file cannot be used at all; empty when it can.
    std::string unusable;
    // Why [ports] may not be taken from the file, and its keys there.
    std::optional<tk::ProfileDistrust> distrust;
    QStringList untrustedKeys;
    serial::PortDevices devices;
    int port = 0;
    int pulseMs = 0;
    // Written back, or refused (then why).
    std::vector<tk::ProfileEdit> repairs;
    std::optional<std::string> repairRefused;
};

namespace {

// Why a reading of the file cannot be used at all; empty when it can.
std::string unusableReason(const tk::ProfileFile& ini, const tk::ProfileText& text) {
    if (!text.bytes().trimmed().isEmpty())
        return {};
    const QFileInfo info(ini.path());
    if (!info.exists())
        return "is missing";
    if (!text.bytes().isEmpty() || (info.isFile() && info.size() == 0))
        return "is empty";
    return "cannot be read or is not to be trusted";
}

} // namespace

void MonitorSession::readForReload(tk::ProfileFile& ini, bool writeRepairs, Reading& r) {
    const tk::ProfileText text = ini.load(&r.notes);
    r.unusable = unusableReason(ini, text);
    if (!r.unusable.empty())
        return;
    const QString portText =
        text.readString(settings::Setup, settings::Port.name, settings::Port.whenMissing);
    const QString intervalText =
        text.readString(settings::Setup, settings::Interval.name, settings::Interval.whenMissing);
    // [ports] chooses what opens: only from a file nobody else could have written.
    r.distrust = tk::profileDistrust(ini.path());
    if (r.distrust)
        r.untrustedKeys = untrustedKeys(text);
    else
        r.devices = readPortDevices(text);
    // Repaired as the start-up repairs them, and written back the same way.
    std::vector<tk::ProfileEdit> repairs;
    std::optional<int> port = parsePort(portText);
    if (!port) {
        port = settings::DefaultPort;
        repairs.push_back({settings::Setup, settings::Port.name, QString::number(*port)});
    }
    std::optional<int> pulseMs = parsePulseLength(intervalText);
    if (!pulseMs) {
        pulseMs = settings::DefaultPulseMs;
        repairs.push_back({settings::Setup, settings::Interval.name, QString::number(*pulseMs)});
    }
    r.port = *port;
    r.pulseMs = *pulseMs;
    // Root's read-only file is used as it stands, as at start.
    if (repairs.empty() || !writeRepairs)
        return;
    try {
        ini.write(repairs, 0);
    } catch (const std::exception& e) {
        r.repairRefused = tk::ProfileWriteError::of(e).what();
    }
    r.repairs = std::move(repairs);
}

void MonitorSession::reload(Reload reload) {
    if (m_stopped)
        return;
    AskedReload asked{std::move(reload), m_applies};
    // A share that hangs holds one reading; the reloads behind it wait as one.
    if (m_reader.busy()) {
        m_reloadAgain = std::move(asked);
        return;
    }
    startReading(std::move(asked));
}

void MonitorSession::startReading(AskedReload asked) {
    auto reading = std::make_shared<Reading>();
    m_reader.start([reading, ini = m_ini,
                    writeRepairs = !m_readOnlyUse] { readForReload(*ini, writeRepairs, *reading); },
                   [this, reading, asked = std::move(asked)](std::exception_ptr error) {
                       readingBack(*reading, error, asked);
                       // Read afresh: the file may have changed since that reading began.
                       if (m_reloadAgain && !m_reader.busy())
                           startReading(*std::exchange(m_reloadAgain, std::nullopt));
                   });
}

void MonitorSession::readingBack(const Reading& reading, std::exception_ptr error,
                                 const AskedReload& asked) {
    // The end: nothing more is told or applied.
    if (m_stopped)
        return;
    const std::string file = settings::FileName;
    if (error) {
        // Too large, or a folder that cannot be entered: nothing aborts, nothing stops.
        record(EventKind::SettingsIgnored,
               file + " not reloaded (" + errorText(error) + "): the settings in force stay");
        return;
    }
    for (const std::string& note : reading.notes)
        record(EventKind::SettingsIgnored, note);
    if (!reading.unusable.empty()) {
        // An edit under way or a file gone for a moment must not stop the heartbeat.
        record(EventKind::Reload,
               file + " " + reading.unusable + "; the port and pulse length stay as they are");
        return;
    }
    if (reading.distrust && !reading.untrustedKeys.isEmpty())
        record(EventKind::SettingsIgnored,
               ignoredKeysMessage(reading.untrustedKeys, *reading.distrust));
    if (reading.repairRefused)
        record(EventKind::SettingsReadOnly, file + " refused a repair at reload (" +
                                                *reading.repairRefused +
                                                "); the repaired values are used all the same");
    else
        for (const tk::ProfileEdit& e : reading.repairs)
            record(EventKind::SettingsRepaired,
                   file + ": repaired " + (e.key + QLatin1Char('=') + e.value).toStdString());
    // Asked before an Apply that came while it read: what was applied stays.
    if (asked.applies != m_applies) {
        record(EventKind::Reload,
               file +
                   ": an Apply came while it was read; the port and pulse length stay as applied");
        return;
    }
    const bool unchanged = m_state != State::Stopped && reading.port == m_port &&
                           reading.pulseMs == m_pulseMs &&
                           serial::devicePath(reading.devices, reading.port) == m_portPath;
    if (unchanged) {
        m_devices = reading.devices;
        // A standing alarm stays raised, and the countdown keeps its time.
        record(EventKind::Reload, file + ": the port and pulse length are those running");
        return;
    }
    // No second wait behind a command that has not come back.
    if (m_host->commandsPending()) {
        if (asked.reload.putOff)
            asked.reload.putOff();
        return;
    }
    m_devices = reading.devices;
    if (asked.reload.applying)
        asked.reload.applying();
    applyValues(reading.port, reading.pulseMs, asked.reload.then);
}

void MonitorSession::opened(int port, const serial::OpenResult& opening, State state,
                            std::optional<int> pulseMs) {
    m_port = port;
    m_portPath = opening.path;
    m_portAway = false;
    m_state = state;
    if (pulseMs)
        m_pulseMs = *pulseMs;
    m_status = pulseMs ? Texts::StatusOk : Texts::StatusPulseRange;
    if (m_view)
        m_view->showPortFailure(QString());
    show();
    record(EventKind::PortOpened, eventText::portOpened(opening.path));
}

bool MonitorSession::stop() {
    m_stopped = true;
    m_reloadAgain.reset();
    const bool closed = m_host->closePortCommand();
    recordAs(EventKind::Stop, eventText::stopped(closed), State::Stopped);
    if (m_notify)
        m_notify->finish();
    return closed;
}

void MonitorSession::waitForNotifyCommands(int ms) {
    if (m_notify)
        m_notify->waitForCommands(ms);
}

void MonitorSession::pulseShown(bool level, bool echoOk) {
    if (m_view)
        m_view->showPulse(level, echoOk);
}

void MonitorSession::alarmRaised() {
    m_status = Texts::StatusHwMissing;
    m_state = State::Alarm;
    show();
    if (m_view)
        m_view->attention();
    record(EventKind::Alarm, eventText::alarm(m_portPath));
}

void MonitorSession::echoRecovered(bool alarmEnded) {
    m_status = Texts::StatusOk;
    m_state = State::Running;
    show();
    // A glitch that raised no alarm is no event: `ok` means the alarm ended.
    if (alarmEnded)
        record(EventKind::Ok, eventText::ok(m_portPath));
}

void MonitorSession::beepDue() {
    if (m_view)
        m_view->beep();
}

void MonitorSession::monitorFailed(std::exception_ptr error) {
    if (m_view)
        m_view->pulseFailed(error);
}

void MonitorSession::portLost(const std::string& path) {
    m_portAway = true;
    if (m_view)
        m_view->portAway(true);
    record(EventKind::PortLost, eventText::portLost(path));
}

void MonitorSession::portBack(const std::string& path) {
    m_portAway = false;
    if (m_view)
        m_view->portAway(false);
    record(EventKind::PortBack, eventText::portBack(path));
}
