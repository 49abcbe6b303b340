#pragma once

#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The pulse and its echo: drives DTR, samples DSR, counts down to the alarm.
// It lives on the thread of its clock; the window reaches it through blocking
// commands (MonitorHost::call) and hears from it through posted notifications,
// so nothing the window waits for can hold the pulse back.
class PulseMonitor {
public:
    enum class State { Stopped, Running, Alarm };

    // What the window hears, on its own thread.
    class Listener {
    public:
        virtual ~Listener();
        // The lines as of the latest tick: DTR driven, and whether DSR agreed.
        virtual void pulseShown(bool level, bool echoOk) = 0;
        virtual void alarmRaised() = 0;
        virtual void echoRecovered() = 0;
        virtual void beepDue() = 0;
        virtual void monitorFailed(std::exception_ptr error) = 0;
    };

    using Post = std::function<void(std::function<void()>)>;

    // sleep: the wait between driving and sampling; post: hands work to the window's thread.
    PulseMonitor(tk::Clock& clock, std::function<void(int ms)> sleep, Post post);
    PulseMonitor(const PulseMonitor&) = delete;
    PulseMonitor& operator=(const PulseMonitor&) = delete;
    ~PulseMonitor();

    void setListener(Listener* listener) { m_listener = listener; }
    // A timer handler failed on the monitor's thread; the window shows it.
    void failed(std::exception_ptr error);

    // Commands: on the monitor's thread only.
    bool openPort(int port);
    void closePort();
    // Timer1 to the pulse length, Timer2 to its alarm wait; nothing is started.
    void SetPulseLength(int pulseMs);
    void StartMonitoring(int pulseMs);
    enum class Applied { PortFailed, PulseOutOfRange, Started };
    // Both timers stop first; the open port is closed before the chosen one opens.
    Applied apply(int port, std::optional<int> pulseMs);
    State state() const;

    void Timer1Timer();
    void Timer2Timer();

    // The longest the window may stay silent before the pulse stops: a program
    // that hangs must look dead to the device.
    std::int64_t answerLimitMs() const;

    // Any thread.
    // Called by the window whenever it handles a ping: it is alive.
    void uiAnswered();
    void setLedsWanted(bool wanted) { m_ledsWanted = wanted; }
    bool levelNow() const { return m_levelNow; }
    bool waitingNow() const { return m_waitingNow; }

    static constexpr int AlarmFactor = 5;
    static constexpr int BeepIntervalMs = 500;
    static constexpr int EchoSettleMs = 1;
    static constexpr int PingEveryMs = 1000;
    static constexpr int MinAnswerLimitMs = 5000;

    tk::Timer Timer1;
    tk::Timer Timer2;
    bool PortOpen = false;
    bool PulseLevel = false;
    bool MismatchLevel = false;

private:
    void publish();
    // Ends any countdown and alarm; what the window was told before is stale.
    void stopTimers();
    void notify(void (Listener::*event)());
    void reconnectIfGone();
    void say(const std::string& what);
    bool uiSilent(tk::Nanos now);

    tk::Clock& m_clock;
    std::function<void(int)> m_sleep;
    Post m_post;
    Listener* m_listener = nullptr;
    int m_port = 0;
    bool m_gone = false;

    std::atomic<bool> m_ledsWanted{false};
    std::atomic<bool> m_ledsPending{false};
    std::atomic<int> m_leds{0};
    std::atomic<bool> m_beepPending{false};
    std::atomic<bool> m_pingPending{false};
    std::atomic<std::int64_t> m_answeredNs{0};
    std::atomic<bool> m_levelNow{false};
    std::atomic<bool> m_waitingNow{false};
    std::atomic<unsigned> m_epoch{0};
    // Nonzero while an alarm is raised: which one, so that its late beeps are known.
    std::atomic<unsigned> m_alarmSerial{0};
};
