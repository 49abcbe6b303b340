#include "PulseMonitor.h"

#include "serial/serial_lines.h"

#include <algorithm>
#include <chrono>
#include <string>

PulseMonitor::Listener::~Listener() = default;
PulseMonitor::LedSink::~LedSink() = default;

namespace {

constexpr int LedLevel = 1;
constexpr int LedEchoOk = 2;

std::int64_t toMs(tk::Nanos t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
}

} // namespace

PulseMonitor::PulseMonitor(tk::Clock& clock, std::function<void(int)> sleep, Post post)
    : Timer1(clock, [this] { Timer1Timer(); }), Timer2(clock, [this] { Timer2Timer(); }),
      m_clock(clock), m_sleep(std::move(sleep)), m_post(std::move(post)), m_shared(clock) {
    m_shared.uiAnswered();
}

PulseMonitor::~PulseMonitor() = default;

void PulseMonitor::Shared::uiAnswered() {
    m_answeredNs = m_clock.now().count();
}

std::int64_t PulseMonitor::answerLimitMs() const {
    return std::max<std::int64_t>(MinAnswerLimitMs, 10LL * Timer1.interval());
}

bool PulseMonitor::uiSilent(tk::Nanos now) {
    const std::int64_t silentMs = toMs(now - tk::Nanos(m_shared.m_answeredNs.load()));
    if (silentMs >= PingEveryMs && !m_pingPending.exchange(true)) {
        // While a sink shows the LEDs, the window's own follow them once a
        // second, as of the last tick: what they say is read, and heard, there.
        const bool ledsLag = m_sinkShows && m_shared.m_ledsWanted;
        const int leds = m_leds;
        m_post([this, ledsLag, leds] {
            m_pingPending = false;
            m_shared.uiAnswered();
            if (ledsLag && m_listener)
                m_listener->pulseShown(leds & LedLevel, leds & LedEchoOk);
        });
    }
    return silentMs > answerLimitMs();
}

void PulseMonitor::publish() {
    m_shared.m_levelNow = PulseLevel;
    m_shared.m_waitingNow = Timer2.isActive();
}

void PulseMonitor::announce(std::function<void(Listener&)> event) {
    const unsigned epoch = m_shared.m_epoch;
    m_post([this, event = std::move(event), epoch] {
        // Apply or closing came in between: what this said is no longer true.
        if (m_listener && epoch == m_shared.m_epoch)
            event(*m_listener);
    });
}

void PulseMonitor::failed(std::exception_ptr error) {
    m_post([this, error] {
        if (m_listener)
            m_listener->monitorFailed(error);
    });
}

PulseMonitor::State PulseMonitor::state() const {
    if (!Timer1.isActive())
        return State::Stopped;
    return Timer2.isActive() ? State::Alarm : State::Running;
}

PulseMonitor::Snapshot PulseMonitor::snapshot() const {
    Snapshot s;
    s.portOpen = PortOpen;
    s.pulseLevel = PulseLevel;
    s.mismatchLevel = MismatchLevel;
    s.pulsing = Timer1.isActive();
    s.pulseMs = Timer1.interval();
    s.waiting = Timer2.isActive();
    s.waitMs = Timer2.interval();
    s.nextTick = Timer1.deadline();
    s.answerLimitMs = answerLimitMs();
    return s;
}

void PulseMonitor::setPortDevices(serial::PortDevices devices) {
    serial::setPortDevices(std::move(devices));
}

serial::OpenResult PulseMonitor::openPort(int port) {
    m_port = port;
    m_gone = false;
    serial::OpenResult opening = serial::tryOpenPort(port);
    m_portPath = opening.path;
    PortOpen = opening.ok;
    return opening;
}

void PulseMonitor::stop() {
    // What the window was told before is stale from here on.
    ++m_shared.m_epoch;
    Timer1.stop();
    Timer2.stop();
    m_shared.m_alarmSerial = 0;
    publish();
}

void PulseMonitor::closePort() {
    // The program ends now; no tick may come after the port is closed. DTR is
    // left as it is.
    stop();
    if (PortOpen)
        CloseComPort();
    PortOpen = false;
    m_gone = false;
}

void PulseMonitor::SetPulseLength(int pulseMs) {
    Timer1.setInterval(pulseMs);
    Timer2.setInterval(AlarmFactor * pulseMs);
}

void PulseMonitor::StartMonitoring(int pulseMs) {
    // Whoever starts the pulse is answering right now: a start-up that waited
    // on a slow disk must not cost the first tick.
    m_shared.uiAnswered();
    SetPulseLength(pulseMs);
    Timer1.start();
    publish();
}

PulseMonitor::ApplyResult PulseMonitor::apply(int port, std::optional<int> pulseMs) {
    // Stopping both first ends any alarm, whatever follows.
    stop();
    if (PortOpen)
        CloseComPort();
    ApplyResult result;
    result.opening = openPort(port);
    if (!result.opening.ok)
        result.applied = Applied::PortFailed;
    else if (!pulseMs)
        result.applied = Applied::PulseOutOfRange;
    else {
        StartMonitoring(*pulseMs);
        result.applied = Applied::Started;
    }
    return result;
}

void PulseMonitor::tell(void (Listener::*event)(const std::string&), const std::string& path) {
    // Facts about the device, true whatever Apply does meanwhile: never dropped.
    m_post([this, event, path] {
        if (m_listener)
            (m_listener->*event)(path);
    });
}

void PulseMonitor::reconnectIfGone() {
    if (!PortOpen)
        return;
    if (!m_gone) {
        if (!serial::portVanished())
            return;
        m_gone = true;
        tell(&Listener::portLost, m_portPath);
    }
    // One attempt a tick: the old descriptor is dead for good, even after a replug.
    if (OpenComPort(m_port)) {
        m_gone = false;
        tell(&Listener::portBack, m_portPath);
    }
}

void PulseMonitor::Timer1Timer() {
    // DTR holds its level while the window does not answer: a hung program
    // must look dead to the device.
    if (uiSilent(m_clock.now()))
        return;
    reconnectIfGone();

    PulseLevel = !PulseLevel;
    SetDtrLine(PulseLevel);
    // Give the looped-back line time to follow before it is sampled.
    m_sleep(EchoSettleMs);
    const bool echoOk = ReadDsrLine() == PulseLevel;
    m_shared.m_pulses.fetch_add(1, std::memory_order_relaxed);
    if (!echoOk)
        m_shared.m_echoFailures.fetch_add(1, std::memory_order_relaxed);
    if (echoOk) {
        // Only a good echo at the level that failed proves the loop is back; a
        // line stuck at one level agrees at every other tick.
        if (Timer2.isActive() && MismatchLevel == PulseLevel) {
            const bool alarmEnded = m_shared.m_alarmSerial != 0;
            Timer2.stop();
            Timer2.setInterval(AlarmFactor * Timer1.interval());
            m_shared.m_alarmSerial = 0;
            publish();
            announce([alarmEnded](Listener& l) { l.echoRecovered(alarmEnded); });
        }
    } else {
        // A running countdown is kept: the alarm comes 5 pulses after the first
        // wrong echo, however many follow.
        if (!Timer2.isActive())
            Timer2.start();
        MismatchLevel = PulseLevel;
    }
    publish();

    m_sinkShows = false;
    if (m_shared.m_ledsWanted) {
        m_leds = (PulseLevel ? LedLevel : 0) | (echoOk ? LedEchoOk : 0);
        m_sinkShows = m_ledSink && m_ledSink->show(PulseLevel, echoOk);
        // The window's loop answers the ping meanwhile.
        if (m_sinkShows)
            return;
        // One notification stands for every tick the window has not caught up with.
        if (!m_ledsPending.exchange(true)) {
            m_post([this] {
                m_ledsPending = false;
                // The window answers here as well as to a ping: with the LEDs
                // on, no ping is needed and the window wakes once a tick.
                m_shared.uiAnswered();
                const int leds = m_leds;
                if (m_listener)
                    m_listener->pulseShown(leds & LedLevel, leds & LedEchoOk);
            });
        }
    }
}

void PulseMonitor::Timer2Timer() {
    const bool raising = m_shared.m_alarmSerial == 0;
    if (raising) {
        static std::atomic<unsigned> alarms{0};
        m_shared.m_alarmSerial = ++alarms;
    }
    // A beep that the window could not sound in time is dropped, not queued: a
    // stalled window never beeps in a burst. It goes ahead of the alarm's
    // pictures and tray icon, which take the window longer to draw.
    if (!m_beepPending.exchange(true)) {
        const unsigned alarm = m_shared.m_alarmSerial;
        m_post([this, alarm] {
            m_beepPending = false;
            if (m_listener && alarm == m_shared.m_alarmSerial)
                m_listener->beepDue();
        });
    }
    if (raising) {
        announce([](Listener& l) { l.alarmRaised(); });
        Timer2.setInterval(BeepIntervalMs);
    }
}
