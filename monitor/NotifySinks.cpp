#include "NotifySinks.h"

NotifySinks::NotifySinks(tk::Clock& clock, const NotifySettings& settings, EventHub& hub,
                         PulseMonitor::Shared& pulse, std::unique_ptr<ProcessRunner> runner)
    : m_runner(std::move(runner)) {
    // What they have to say about themselves goes to the log like any event.
    const EventHub::Sink log = [&hub](const Event& e) { hub.record(e); };
    if (!settings.command.empty()) {
        if (!m_runner)
            m_runner = makeProcessRunner();
        m_command = std::make_unique<NotifyCommand>(clock, *m_runner, settings.command, log);
        hub.addSink([c = m_command.get()](const Event& e) { c->event(e); });
    }
    if (!settings.metricsFile.empty()) {
        m_metrics = std::make_unique<MetricsFile>(
            clock, settings.metricsFile,
            [&pulse] {
                return MetricsFile::Counters{pulse.pulses(), pulse.echoFailures()};
            },
            wallSecondsNow, log);
        hub.addSink([m = m_metrics.get()](const Event& e) { m->event(e); });
    }
}

NotifySinks::~NotifySinks() = default;

void NotifySinks::finish() {
    if (m_metrics)
        m_metrics->finish();
}

void NotifySinks::waitForCommands(int ms) {
    // The metrics' last write first: a moment, unless the folder hangs.
    if (m_metrics)
        m_metrics->flush(ms);
    if (m_command)
        m_command->finishWithin(ms);
}
