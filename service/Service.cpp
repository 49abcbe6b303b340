#include "Service.h"

#include "monitor/PortFailure.h"
#include "monitor/Settings.h"
#include "monitor/StatusTexts.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

Service::Service(tk::Clock& clock, Services services)
    : m_clock(clock), m_services(std::move(services)),
      m_session(clock, std::move(m_services.host), m_services.log),
      m_retry(clock, [this] { retryTimer(); }), m_reload(clock, ReloadGapMs, [this] { reload(); }),
      m_reloadLater(clock,
                    [this] {
                        m_reloadLater.stop();
                        m_reload.ask();
                    }),
      m_watchdog(clock, [this] { m_services.tellSystemd("WATCHDOG=1"); }) {
    m_session.setView(this);
    m_session.events().addSink([this](const Event& e) {
        // The alarm's event may come after the state it raised was published.
        if (e.kind == EventKind::Alarm) {
            ++m_alarms;
            publish();
        }
    });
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
    // The bus hears every change, STATUS= only what it shows.
    publish();
    // A glitch that ends without an alarm shows the same status again.
    if (line == m_lastStatus)
        return;
    m_lastStatus = line;
    m_services.tellSystemd(line);
}

void Service::start() {
    MonitorSession::StartOptions options;
    options.profileHooks = m_services.profileHooks;
    options.makeRunner = m_services.makeRunner;
    options.defaultMetricsFile = m_services.defaultMetricsFile;
    // An admin's read-only file is the service's normal case.
    options.startUp.useRootsReadOnlyFile = true;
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
    if (m_services.busAddress) {
        BusFront::Handler& handler = *this;
        m_bus = std::make_unique<BusFront>(m_clock, handler, *m_services.busAddress);
        if (m_bus->start())
            publish();
    }
    if (int refused = 0; !m_session.requestRealtime(refused))
        m_session.record(EventKind::Realtime, eventText::realtimeRefused(refused));
    m_services.tellSystemd("READY=1");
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
    struct Tried {
        int port = 0;
        serial::OpenResult opening;
        PulseMonitor::State state{};
    };
    // The command's own: an open that hangs (a USB adapter stuck in its
    // driver) answers after this has returned, and the loop goes on meanwhile.
    auto tried = std::make_shared<Tried>();
    const std::optional<int> pulseMs = m_retryPulseMs;
    host.command(
        [tried, ports = m_retryPorts, pulseMs](PulseMonitor& m) {
            for (int port : ports) {
                tried->opening = m.openPort(port);
                tried->port = port;
                if (tried->opening.ok)
                    break;
            }
            if (tried->opening.ok && pulseMs)
                m.StartMonitoring(*pulseMs);
            tried->state = m.state();
        },
        [this, tried, pulseMs] { retried(tried->port, tried->opening, tried->state, pulseMs); });
}

void Service::retried(int port, const serial::OpenResult& opening, PulseMonitor::State state,
                      std::optional<int> pulseMs) {
    // Answered after the stop: the port it opened is closed by the stop's command.
    if (!m_retry.isActive())
        return;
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
    m_session.opened(port, opening, state, pulseMs);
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
    MonitorSession::Reload r;
    r.then = [this](const MonitorSession::Outcome& outcome) { reloaded(outcome); };
    r.applying = [this] { m_retry.stop(); };
    r.putOff = [this] { m_reloadLater.start(); };
    m_session.reload(std::move(r));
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
    m_services.tellSystemd("STOPPING=1");
    m_session.stop();
}

namespace {

const char* stateName(PulseMonitor::State state) {
    switch (state) {
    case PulseMonitor::State::Running:
        return bus::StateRunning;
    case PulseMonitor::State::Alarm:
        return bus::StateAlarm;
    case PulseMonitor::State::Stopped:
        break;
    }
    return bus::StateStopped;
}

std::uint64_t wallMicroseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

} // namespace

void Service::publish() {
    if (!m_bus)
        return;
    bus::State s;
    s.state = stateName(m_session.state());
    if (s.state != m_publishedState) {
        m_publishedState = s.state;
        m_since = wallMicroseconds();
    }
    s.since = m_since;
    s.statusText = m_session.status().toStdString();
    s.port = m_session.port();
    s.device = m_session.portPath();
    s.pulseLength = static_cast<std::uint32_t>(std::max(0, m_session.pulseMs()));
    if (m_retry.isActive())
        s.portFailure = m_lastFailure;
    else if (m_session.portAway())
        s.portFailure = eventText::portLost(m_session.portPath());
    s.alarmsTotal = m_alarms;
    m_bus->setState(s);
}

void Service::showPulse(bool level, bool echoOk) {
    // The in LED lights only while the echo follows a high pulse.
    if (m_bus)
        m_bus->setLines(level, level && echoOk);
}

void Service::linesWatched(bool watched) {
    m_session.host().shared().setLedsWanted(watched);
}

std::optional<std::uint64_t> Service::pulsesTotal() {
    return m_session.host().shared().pulses();
}

void Service::busLog(const std::string& line) {
    m_session.record(EventKind::Bus, line);
}

void Service::applyFromBus(int port, unsigned pulseMs, bool saveAsDefault, BusFront::Reply reply) {
    // The port asked for replaces the one tried again, as a reload's does; a
    // failed one is tried again in its place.
    m_retry.stop();
    m_session.apply(port, QString::number(pulseMs),
                    [this, port, pulseMs, saveAsDefault,
                     reply = std::move(reply)](const MonitorSession::Outcome& outcome) {
                        const std::string status = outcome.status.toStdString();
                        if (outcome.applied == PulseMonitor::Applied::PortFailed) {
                            // As after a reload: tried again until it opens.
                            reloaded(outcome);
                            reply({bus::ErrorPortFailed, status + " " + m_lastFailure});
                            return;
                        }
                        if (outcome.state == PulseMonitor::State::Stopped) {
                            reply({bus::ErrorFailed, status});
                            return;
                        }
                        if (!saveAsDefault) {
                            reply({{}, status});
                            return;
                        }
                        saveDefaults(port, pulseMs, reply, outcome.status);
                    });
}

void Service::saveDefaults(int port, unsigned pulseMs, BusFront::Reply reply,
                           const QString& status) {
    using namespace settings;
    std::vector<tk::ProfileEdit> edits{
        {Setup, Port.name, QString::number(port)},
        {Setup, Interval.name, QString::number(pulseMs)},
    };
    const std::shared_ptr<tk::ProfileFile>& file = m_session.settingsFile();
    const auto refused = [this, reply](const std::string& why) {
        m_session.setStatus(Texts::StatusIniWrite);
        m_session.record(EventKind::SaveFailed, std::string(settings::FileName) +
                                                    ": the settings were not saved (" + why + ")");
        reply({bus::ErrorSaveFailed, Texts::StatusIniWrite.toStdString() + " (" + why + ")"});
    };
    if (!file) {
        refused("no settings file");
        return;
    }
    // A folder on a share that hangs holds the saving thread, not the loop
    // that the pulse's guard and systemd's watchdog watch.
    const bool started =
        m_saver.start(file, std::move(edits), [refused, reply, status](std::exception_ptr error) {
            if (!error) {
                reply({{}, status.toStdString()});
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                refused(e.what());
            } catch (...) {
                refused("unknown error");
            }
        });
    if (!started)
        reply({bus::ErrorSaveFailed, "Another save is under way."});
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
