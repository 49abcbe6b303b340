#include "Service.h"

#include "monitor/PortFailure.h"
#include "monitor/Settings.h"
#include "monitor/StatusTexts.h"

#include <algorithm>
#include <exception>

Service::Service(tk::Clock& clock, Services services)
    : m_services(std::move(services)), m_session(clock, std::move(m_services.host), m_services.log),
      m_retry(clock, [this] { retryTimer(); }), m_reload(clock, ReloadGapMs, [this] { reload(); }),
      m_reloadLater(clock,
                    [this] {
                        m_reloadLater.stop();
                        m_reload.ask();
                    }),
      m_watchdog(clock, [this] { m_services.notify("WATCHDOG=1"); }) {
    m_session.setView(this);
    m_retry.setInterval(RetryMs);
    m_reloadLater.setInterval(ReloadGapMs);
}

Service::~Service() {
    m_session.setView(nullptr);
}

void Service::showStatus(const QString&) {
    sayStatus();
}

void Service::portAway(bool) {
    sayStatus();
}

void Service::sayStatus() {
    std::string line = "STATUS=" + m_session.status().toStdString();
    if (m_retry.isActive())
        line += " (" + m_lastFailure + "; trying again every second)";
    else if (m_session.portAway())
        line += " (" + eventText::portLost(m_session.portPath()) + ")";
    m_services.notify(line);
}

void Service::start() {
    MonitorSession::StartOptions options;
    options.profileHooks = m_services.profileHooks;
    options.makeRunner = m_services.makeRunner;
    const StartUpResult r = m_session.start(std::move(options));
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
    if (int refused = 0; !m_session.requestRealtime(refused))
        m_session.record(EventKind::Realtime, eventText::realtimeRefused(refused));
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
    sayStatus();
}

void Service::retryTimer() {
    MonitorHost& host = m_session.host();
    // The pulse's thread has not answered the last command: nothing to try yet.
    if (host.commandsPending())
        return;
    serial::OpenResult opening;
    PulseMonitor::State state{};
    int opened = 0;
    const std::optional<int> pulseMs = m_retryPulseMs;
    host.call([&](PulseMonitor& m) {
        for (int port : m_retryPorts) {
            opening = m.openPort(port);
            opened = port;
            if (opening.ok)
                break;
        }
        if (opening.ok && pulseMs)
            m.StartMonitoring(*pulseMs);
        state = m.state();
    });
    if (!opening.ok) {
        const std::string failure = portFailureMessage(opening.path, opening.error, opening.holder);
        if (failure != m_lastFailure) {
            m_lastFailure = failure;
            m_session.record(EventKind::PortFailed, failure);
            sayStatus();
        }
        return;
    }
    m_retry.stop();
    m_lastFailure.clear();
    m_session.opened(opened, opening, state, pulseMs);
}

void Service::requestReload() {
    m_reload.ask();
}

void Service::reload() {
    // One at a time: the last one counts once the pulse's thread is free, and
    // none holds the main loop behind a command that has not come back.
    if (m_session.host().commandsPending()) {
        m_reloadLater.start();
        return;
    }
    m_session.reload([this](const MonitorSession::Outcome& outcome) { reloaded(outcome); },
                     [this] { m_retry.stop(); });
}

void Service::reloaded(const MonitorSession::Outcome& outcome) {
    if (outcome.applied != PulseMonitor::Applied::PortFailed)
        return;
    m_retryPorts = {outcome.port};
    m_retryPulseMs = outcome.pulseMs;
    waitForPort(outcome.opening);
}

void Service::stop() {
    m_retry.stop();
    m_reload.cancel();
    m_reloadLater.stop();
    m_watchdog.stop();
    m_services.notify("STOPPING=1");
    m_session.stop();
}

void Service::waitForNotifyCommands(int ms) {
    m_session.waitForNotifyCommands(ms);
}

void Service::pulseFailed(std::exception_ptr error) {
    // The pulse cannot be trusted any more: systemd restarts a service that fails.
    m_session.record(EventKind::Stop,
                     "the pulse failed: " + errorText(error) + "; ending so that it restarts");
    m_session.host().closePortCommand();
    m_services.quit(1);
}

void Service::failed(std::exception_ptr error) {
    m_session.record(EventKind::Error, errorText(error));
    m_services.quit(1);
}
