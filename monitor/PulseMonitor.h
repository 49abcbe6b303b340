#pragma once

#include "serial/serial_lines.h"
#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The pulse and its echo: drives DTR, samples DSR, counts down to the alarm.
// It lives on the thread of its clock; the window reaches it through blocking
// commands (MonitorHost::call, which hands the work the monitor) and hears from
// it through posted notifications, so nothing the window waits for can hold the
// pulse back. Only Shared may be touched from another thread.
class PulseMonitor {
public:
    enum class State { Stopped, Running, Alarm };

    // What any thread may read or set: atomics only.
    class Shared {
    public:
        explicit Shared(const tk::Clock& clock) : m_clock(clock) {}
        // Called by the window whenever it handles a ping or a LED update: it is alive.
        void uiAnswered();
        void setLedsWanted(bool wanted) { m_ledsWanted = wanted; }
        bool ledsWanted() const { return m_ledsWanted; }
        // DTR as last driven, and whether the alarm countdown runs.
        bool levelNow() const { return m_levelNow; }
        bool waitingNow() const { return m_waitingNow; }
        // Since the monitor was made: DTR flips, and echoes that were wrong.
        std::uint64_t pulses() const { return m_pulses; }
        std::uint64_t echoFailures() const { return m_echoFailures; }

    private:
        friend class PulseMonitor;
        const tk::Clock& m_clock;
        std::atomic<bool> m_ledsWanted{false};
        std::atomic<bool> m_levelNow{false};
        std::atomic<bool> m_waitingNow{false};
        // When the window last answered, on the clock.
        std::atomic<std::int64_t> m_answeredNs{0};
        // Nonzero while an alarm is raised: which one, so that its late beeps are known.
        std::atomic<unsigned> m_alarmSerial{0};
        std::atomic<std::uint64_t> m_pulses{0};
        std::atomic<std::uint64_t> m_echoFailures{0};
        // Bumped by Apply and closing: what was posted before is stale.
        std::atomic<unsigned> m_epoch{0};
    };

    // The monitor's own state as its thread sees it, for tests and benchmarks.
    struct Snapshot {
        bool portOpen = false;
        bool pulseLevel = false;
        bool mismatchLevel = false;
        bool pulsing = false; // Timer1 runs
        int pulseMs = 0;      // Timer1's interval
        bool waiting = false; // Timer2 runs: the alarm countdown or its beeps
        int waitMs = 0;       // Timer2's interval
        tk::Nanos nextTick{0};
        std::int64_t answerLimitMs = 0;
    };

    // What the window hears, on its own thread.
    class Listener {
    public:
        virtual ~Listener();
        // The lines as of the latest tick: DTR driven, and whether DSR agreed.
        virtual void pulseShown(bool level, bool echoOk) = 0;
        virtual void alarmRaised() = 0;
        // The countdown stopped on a good echo; alarmEnded: it had raised the
        // alarm. A glitch that raised none is no event of its own.
        virtual void echoRecovered(bool alarmEnded) = 0;
        virtual void beepDue() = 0;
        virtual void monitorFailed(std::exception_ptr error) = 0;
        // The open port's device went away (a pulled USB adapter), and came back.
        virtual void portLost(const std::string& path) = 0;
        virtual void portBack(const std::string& path) = 0;
    };

    // Shows the LEDs from the monitor's thread itself, so that the window's
    // thread need not wake at each tick. It must never wait: it is called
    // between the ticks' line operations.
    class LedSink {
    public:
        virtual ~LedSink();
        // False when it no longer can: the window is told, as without a sink.
        virtual bool show(bool level, bool echoOk) noexcept = 0;
    };

    using Post = std::function<void(std::function<void()>)>;

    // sleep: the wait between driving and sampling; post: hands work to the window's thread.
    PulseMonitor(tk::Clock& clock, std::function<void(int ms)> sleep, Post post);
    PulseMonitor(const PulseMonitor&) = delete;
    PulseMonitor& operator=(const PulseMonitor&) = delete;
    ~PulseMonitor();

    // Any thread.
    Shared& shared() { return m_shared; }
    // A timer handler failed on the monitor's thread; the window shows it.
    void failed(std::exception_ptr error);

    // Everything below: on the monitor's thread only.
    void setListener(Listener* listener) { m_listener = listener; }
    // While a sink takes the LEDs, the window hears them only once a second,
    // with the ping; null: at every tick again. Once this has returned, the
    // old sink is called no more.
    void setLedSink(LedSink* sink) { m_ledSink = sink; }
    // The [ports] table, a copy of the caller's, kept on this thread: the
    // reopen of a vanished port reads it at any tick.
    void setPortDevices(serial::PortDevices devices);
    serial::OpenResult openPort(int port);
    void closePort();
    // Timer1 to the pulse length, Timer2 to its alarm wait; nothing is started.
    void SetPulseLength(int pulseMs);
    void StartMonitoring(int pulseMs);
    // Ends monitoring and any alarm; the port stays as it is.
    void stop();
    enum class Applied { PortFailed, PulseOutOfRange, Started };
    struct ApplyResult {
        Applied applied{};
        serial::OpenResult opening;
    };
    // Both timers stop first; the open port is closed before the chosen one opens.
    ApplyResult apply(int port, std::optional<int> pulseMs);
    State state() const;
    Snapshot snapshot() const;

    void Timer1Timer();
    void Timer2Timer();

    static constexpr int AlarmFactor = 5;
    static constexpr int BeepIntervalMs = 500;
    static constexpr int EchoSettleMs = 1;
    static constexpr int PingEveryMs = 1000;
    static constexpr int MinAnswerLimitMs = 5000;

private:
    // The longest the window may stay silent before the pulse stops: a program
    // that hangs must look dead to the device.
    std::int64_t answerLimitMs() const;
    void publish();
    void announce(std::function<void(Listener&)> event);
    void reconnectIfGone();
    void tell(void (Listener::*event)(const std::string&), const std::string& path);
    bool uiSilent(tk::Nanos now);

    tk::Timer Timer1;
    tk::Timer Timer2;
    bool PortOpen = false;
    bool PulseLevel = false;
    bool MismatchLevel = false;

    tk::Clock& m_clock;
    std::function<void(int)> m_sleep;
    Post m_post;
    Shared m_shared;
    Listener* m_listener = nullptr;
    LedSink* m_ledSink = nullptr;
    // The last tick's LEDs went to the sink.
    bool m_sinkShows = false;
    int m_port = 0;
    std::string m_portPath;
    bool m_gone = false;

    // Between the monitor's thread and what it posted to the window.
    std::atomic<bool> m_ledsPending{false};
    std::atomic<int> m_leds{0};
    std::atomic<bool> m_beepPending{false};
    std::atomic<bool> m_pingPending{false};
};
