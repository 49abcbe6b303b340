#include "Service.h"

#include "monitor/PortFailure.h"
#include "monitor/Settings.h"
#include "monitor/StatusTexts.h"
#include "toolkit/IntegerText.h"
#include "toolkit/ProfileFile.h"

#include <chrono>
#include <exception>

Service::Service(tk::Clock& clock, Services services)
    : m_clock(clock), m_services(std::move(services)), m_retry(clock, [this] { retryTimer(); }),
      m_reload(clock, ReloadGapMs, [this] { reload(); }),
      m_watchdog(clock, [this] { m_services.notify("WATCHDOG=1"); }) {
    if (m_services.log)
        m_events.addSink(m_services.log);
    m_services.host->call([this](PulseMonitor& m) { m.setListener(this); });
    m_retry.setInterval(RetryMs);
}

Service::~Service() {
    // Behind whatever the pulse's thread has yet to run; not waited for when
    // that thread is already stuck.
    MonitorHost& host = *m_services.host;
    host.command([](PulseMonitor& m) { m.setListener(nullptr); }, {},
                 host.commandsPending() ? 0 : MonitorHost::CommandWaitMs);
}

void Service::record(EventKind kind, std::string message) {
    Event e;
    e.kind = kind;
    e.port = m_portPath;
    e.pulseMs = m_pulseMs;
    e.message = std::move(message);
    e.status = m_status.toStdString();
    e.state = m_state;
    m_events.record(e);
}

void Service::setStatus(const QString& text, const std::string& detail) {
    m_status = text;
    std::string line = "STATUS=" + text.toStdString();
    if (!detail.empty())
        line += " " + detail;
    m_services.notify(line);
}

void Service::start() {
    m_ini = std::make_unique<tk::ProfileFile>(QLatin1String(settings::FileName),
                                              m_services.profileHooks);
    const StartUpResult r = runStartUp(*m_ini, *m_services.host);
    m_portPath = r.opening.path;
    m_pulseMs = r.pulseMs;
    m_state = r.state;
    m_devices = r.devices;
    setStatus(r.status);
    m_notify =
        std::make_unique<NotifySinks>(m_clock, r.notify, m_events, m_services.host->shared(),
                                      m_services.makeRunner ? m_services.makeRunner() : nullptr);
    logStartUp(r,
               [this](EventKind kind, std::string message) { record(kind, std::move(message)); });
    m_heldBack = std::make_unique<HeldBackWrites>(
        m_clock, [this](const std::vector<tk::ProfileEdit>& edits) { m_ini->write(edits, 0); },
        [this](EventKind kind, std::string message) { record(kind, std::move(message)); });
    m_heldBack->start(r.heldBack);
    if (!r.opening.ok) {
        // At boot the adapter may come after the service: wait for it.
        m_retryPorts.clear();
        if (r.fallback)
            m_retryPorts.assign(std::begin(settings::FallbackPorts),
                                std::end(settings::FallbackPorts));
        else
            m_retryPorts.push_back(r.port);
        m_retryPulseMs = r.pulseMs;
        waitForPort(r.opening);
    }
    if (const int refused = m_services.host->requestRealtime())
        record(EventKind::Realtime, "no real-time scheduling for the pulse (" +
                                        std::string(std::strerror(refused)) +
                                        "); it runs at normal priority");
    else
        record(EventKind::Realtime, "the pulse runs with real-time scheduling");
    m_services.notify("READY=1");
    if (m_services.watchdogMs > 0) {
        m_watchdog.setInterval(
            static_cast<int>(std::max<std::int64_t>(1, m_services.watchdogMs / 2)));
        m_watchdog.start();
    }
}

void Service::waitForPort(const serial::OpenResult& opening) {
    m_lastFailure = portFailureMessage(opening.path, opening.error, opening.holder);
    m_retry.start();
    setStatus(m_status, "(" + m_lastFailure + "; trying again every second)");
}

void Service::retryTimer() {
    // The pulse's thread has not answered the last command: nothing to try yet.
    if (m_services.host->commandsPending())
        return;
    serial::OpenResult opening;
    PulseMonitor::State state{};
    const std::optional<int> pulseMs = m_retryPulseMs;
    m_services.host->call([&](PulseMonitor& m) {
        for (int port : m_retryPorts) {
            opening = m.openPort(port);
            if (opening.ok)
                break;
        }
        if (opening.ok && pulseMs)
            m.StartMonitoring(*pulseMs);
        state = m.state();
    });
    m_portPath = opening.path;
    if (!opening.ok) {
        const std::string failure = portFailureMessage(opening.path, opening.error, opening.holder);
        if (failure != m_lastFailure) {
            m_lastFailure = failure;
            record(EventKind::PortFailed, failure);
            setStatus(m_status, "(" + failure + "; trying again every second)");
        }
        return;
    }
    m_retry.stop();
    m_lastFailure.clear();
    m_state = state;
    setStatus(pulseMs ? Texts::StatusOk : Texts::StatusPulseRange);
    record(EventKind::PortOpened, eventText::portOpened(opening.path));
}

void Service::requestReload() {
    m_reload.ask();
}

void Service::reload() {
    m_retry.stop();
    const tk::ProfileText text = m_ini->load();
    m_devices = readPortDevices(text);
    int port = tk::parseIntegerText(text.readString(settings::Setup, settings::Port.name,
                                                    settings::Port.whenMissing))
                   .value_or(-1);
    if (!settings::PortRange.contains(port))
        port = settings::DefaultPort;
    std::optional<int> pulseMs = tk::parseIntegerText(
        text.readString(settings::Setup, settings::Interval.name, settings::Interval.whenMissing));
    if (pulseMs && !settings::ApplyPulseRange.contains(*pulseMs))
        pulseMs.reset();

    const bool inTime = m_services.host->applyCommand(
        port, pulseMs, m_devices,
        [this, port, pulseMs](const PulseMonitor::ApplyResult& result, PulseMonitor::State state) {
            reloaded(result, state, port, pulseMs);
        });
    if (!inTime)
        setStatus(Texts::StatusPortHung);
}

void Service::reloaded(const PulseMonitor::ApplyResult& result, PulseMonitor::State state, int port,
                       std::optional<int> pulseMs) {
    m_state = state;
    m_portPath = result.opening.path;
    if (pulseMs)
        m_pulseMs = *pulseMs;
    switch (result.applied) {
    case PulseMonitor::Applied::PortFailed:
        setStatus(Texts::StatusPortBusy);
        record(EventKind::PortFailed, portFailureMessage(result.opening.path, result.opening.error,
                                                         result.opening.holder));
        m_retryPorts = {port};
        m_retryPulseMs = pulseMs;
        waitForPort(result.opening);
        return;
    case PulseMonitor::Applied::PulseOutOfRange:
        setStatus(Texts::StatusPulseRange);
        break;
    case PulseMonitor::Applied::Started:
        setStatus(Texts::StatusOk);
        break;
    }
    record(EventKind::PortOpened, eventText::portOpened(m_portPath));
}

void Service::stop() {
    m_retry.stop();
    m_reload.cancel();
    m_watchdog.stop();
    m_services.notify("STOPPING=1");
    const bool closed = m_services.host->closePortCommand();
    m_state = PulseMonitor::State::Stopped;
    record(EventKind::Stop, eventText::stopped(closed));
    if (m_notify)
        m_notify->finish();
}

void Service::waitForNotifyCommands(int ms) {
    if (m_notify)
        m_notify->waitForCommands(ms);
}

void Service::alarmRaised() {
    m_state = PulseMonitor::State::Alarm;
    setStatus(Texts::StatusHwMissing);
    record(EventKind::Alarm, eventText::alarm(m_portPath));
}

void Service::echoRecovered() {
    m_state = PulseMonitor::State::Running;
    setStatus(Texts::StatusOk);
    record(EventKind::Ok, eventText::ok(m_portPath));
}

void Service::portLost(const std::string& path) {
    record(EventKind::PortLost, eventText::portLost(path));
}

void Service::portBack(const std::string& path) {
    record(EventKind::PortBack, eventText::portBack(path));
}

void Service::monitorFailed(std::exception_ptr error) {
    std::string what = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // The pulse cannot be trusted any more: systemd restarts a service that fails.
    record(EventKind::Stop, "the pulse failed: " + what + "; ending so that it restarts");
    m_services.host->closePortCommand();
    m_services.quit(1);
}
