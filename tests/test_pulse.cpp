// The pulse and its echo as the session runs them for either front end: the
// alarm's timing, the beeps, the main loop's silence, a pulled adapter, and
// Apply and the stop while the pulse's thread is held.
#include "fakes/SessionFixture.h"
#include "fakes/Waiting.h"
#include "toolkit/ClockThread.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Wiring = FakeLines::Wiring;
using Host = CoreFixture::Host;

const std::string Ok = Texts::StatusOk.toStdString();
const std::string HwMissing = Texts::StatusHwMissing.toStdString();
const std::string DefaultPort = Texts::StatusDefaultPort.toStdString();
const std::string PortHung = Texts::StatusPortHung.toStdString();

// Every case runs twice: with the pulse on the test's thread, and on a thread
// of its own as the program runs it, still on virtual time.
struct PulseTest : SessionFixture, ::testing::WithParamInterface<Host> {
    PulseTest() { hostKind = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Hosts, PulseTest, ::testing::Values(Host::Inline, Host::Thread),
                         [](const ::testing::TestParamInfo<Host>& param) {
                             return param.param == Host::Inline ? "Inline" : "Thread";
                         });

TEST_P(PulseTest, StartsOnCom1AtTheDefaultPulseAndRaisesDtrFirst) {
    start();
    EXPECT_TRUE(pulse().portOpen);
    EXPECT_EQ(status(), Ok);
    EXPECT_EQ(state(), "running");
    clock.advanceTo(1200);
    const auto& changes = lines.device(Com1).changes;
    ASSERT_EQ(changes.size(), 4u);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].ms, 300 * static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(changes[i].level, i % 2 == 0);
    }
}

TEST_P(PulseTest, WithoutAPortNothingRuns) {
    start();
    session.reset();
    lines.device(Com1).heldElsewhere = true;
    start(Wiring::Looped);
    EXPECT_FALSE(pulse().portOpen);
    EXPECT_EQ(status(), DefaultPort);
    EXPECT_EQ(state(), "stopped");
    clock.advance(5000);
    EXPECT_TRUE(lines.device(Com1).changes.empty());
}

// When does the alarm come for each wiring? Times are from the start of monitoring.
struct AlarmCase {
    const char* name;
    Wiring wiring;
    int pulseMs;
    std::int64_t alarmAt; // -1: never
};

TEST_P(PulseTest, AlarmComesFivePulsesAfterTheFirstWrongEcho) {
    const AlarmCase cases[] = {
        {"looped", Wiring::Looped, 300, -1},
        // First wrong echo on the first (raising) tick.
        {"held low", Wiring::HeldLow, 300, 300 + 5 * 300},
        {"inverted", Wiring::Inverted, 300, 300 + 5 * 300},
        {"device gone", Wiring::Gone, 300, 300 + 5 * 300},
        // The first tick agrees; the second (lowering) tick fails.
        {"held high", Wiring::HeldHigh, 300, 600 + 5 * 300},
        {"held low, shortest pulse", Wiring::HeldLow, 100, 100 + 5 * 100},
        {"held low, longest pulse", Wiring::HeldLow, 10000, 10000 + 5 * 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.reset();
        start(c.wiring);
        restartAt(c.pulseMs);
        const std::int64_t t0 = clock.ms();
        const std::int64_t horizon = t0 + 20LL * c.pulseMs;
        const std::int64_t at = alarmTime(horizon);
        EXPECT_EQ(at < 0 ? -1 : at - t0, c.alarmAt);
        if (c.alarmAt < 0) {
            EXPECT_EQ(status(), Ok);
            EXPECT_FALSE(pulse().waiting);
            continue;
        }
        EXPECT_EQ(status(), HwMissing);
        EXPECT_EQ(state(), "alarm");
        EXPECT_EQ(pulse().waitMs, 500);
        // A line stuck at one level agrees at every other tick, yet never clears.
        clock.advanceTo(horizon);
        EXPECT_EQ(state(), "alarm");
        // Ticks stay on their period whatever the line does.
        EXPECT_EQ(lines.device(Com1).changes.size(), c.wiring == Wiring::Gone ? 0u : 20u);
    }
}

TEST_P(PulseTest, BeepsWithTheAlarmAndEvery500ms) {
    start(Wiring::HeldLow);
    clock.advanceTo(3300);
    EXPECT_EQ(view.beeps, (std::vector<std::int64_t>{1800, 2300, 2800, 3300}));
}

TEST_P(PulseTest, ShortestPulseKeepsTheAlarmTimerRunning) {
    start(Wiring::HeldLow);
    restartAt(100); // at 0: the waiting interval is already 500
    clock.advanceTo(1600);
    EXPECT_EQ(view.beeps, (std::vector<std::int64_t>{600, 1100, 1600}));
}

TEST_P(PulseTest, OneWrongEchoStopsTheCountdownTwoTicksLater) {
    start(Wiring::HeldLow);
    clock.advanceTo(300); // the raising tick fails
    EXPECT_TRUE(pulse().waiting);
    EXPECT_TRUE(pulse().mismatchLevel);
    wire(Wiring::Looped);
    view.told.clear();
    clock.advanceTo(899); // a good tick at the other level does not recover
    EXPECT_TRUE(pulse().waiting);
    EXPECT_EQ(view.told, std::vector<std::string>{});
    clock.advanceTo(900);
    EXPECT_FALSE(pulse().waiting);
    EXPECT_EQ(pulse().waitMs, 1500);
    EXPECT_EQ(view.told, (std::vector<std::string>{"status " + Ok, "state running"}));
    EXPECT_EQ(status(), Ok);
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(alarmTime(10000), -1);
    // No alarm ended, so no ok: the log hears nothing of the glitch.
    EXPECT_TRUE(logged(EventKind::Ok).empty());
}

TEST_P(PulseTest, RecoveryEndsTheAlarmAndTheNextFailureWaitsAgain) {
    start(Wiring::HeldLow);
    clock.advanceTo(2350); // alarm at 1800, beeps at 1800 and 2300
    wire(Wiring::Looped);
    clock.advanceTo(2700); // 2400 is good at the low level, 2700 at the failing high level
    EXPECT_FALSE(pulse().waiting);
    EXPECT_EQ(status(), Ok);
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(pulse().waitMs, 1500);
    EXPECT_EQ(logged(EventKind::Ok).size(), 1u);

    wire(Wiring::HeldLow);
    // 3000 lowers DTR and agrees; 3300 raises it and fails.
    EXPECT_EQ(alarmTime(10000), 3300 + 1500);
    EXPECT_EQ(view.beeps, (std::vector<std::int64_t>{1800, 2300, 4800}));
}

// The main loop stops answering, as when the window waits on a hung display
// server: the pulse goes on up to the limit, then DTR holds until it answers.
TEST_P(PulseTest, PulseStopsOnlyWhenTheMainLoopStaysSilentPastTheLimit) {
    start(Wiring::Looped);
    watchLines(true);
    EXPECT_EQ(pulse().answerLimitMs, 5000);
    // With the LEDs on, each tick's update is an answer; the last one before
    // the silence is that of 3600.
    clock.advanceTo(3700);
    host->stallWindow(true);
    auto& changes = lines.device(Com1).changes;
    clock.advanceTo(10000);
    // 8400 is 4.8 s after the last answer; 8700 would be past the 5 s limit.
    EXPECT_EQ(changes.back().ms, 8400);
    EXPECT_EQ(changes.size(), 28u);
    // Coalesced while the loop hangs: one LED update and one ping, not one per tick.
    EXPECT_EQ(host->pending(), 2u);
    host->stallWindow(false);
    clock.advanceTo(10600);
    ASSERT_EQ(changes.size(), 30u);
    EXPECT_EQ(changes[28].ms, 10200); // the next tick after the answer
    EXPECT_EQ(changes[29].ms, 10500);
    EXPECT_EQ(status(), Ok);
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(alarmTime(20000), -1);
}

// What a sink of the LEDs hears, on the monitor's thread: the moment, the line
// and its echo, at each tick.
struct RecordingLedSink final : PulseMonitor::LedSink {
    explicit RecordingLedSink(const tk::Clock& c) : clock(c) {}
    bool show(bool level, bool echoOk) noexcept override {
        heard.push_back({toMs(clock.now()), level, echoOk});
        return takes;
    }
    struct Heard {
        std::int64_t ms;
        bool level;
        bool echoOk;
        bool operator==(const Heard&) const = default;
    };
    static std::int64_t toMs(tk::Nanos t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    }
    const tk::Clock& clock;
    std::vector<Heard> heard;
    bool takes = true;
};

// The moments at which the view was told of the LEDs, advancing ms by ms.
std::vector<std::int64_t> ledsToldUntil(SessionFixture& f, std::int64_t untilMs) {
    std::vector<std::int64_t> at;
    while (f.clock.ms() < untilMs) {
        f.view.told.clear();
        f.clock.advance(1);
        for (const std::string& line : f.view.told) {
            if (line.rfind("pulse ", 0) == 0)
                at.push_back(f.clock.ms());
        }
    }
    return at;
}

// A sink that takes the LEDs: it hears every tick, the view hears them only
// with the ping, and the ping is then all that tells the pulse the loop lives.
TEST_P(PulseTest, ALedSinkHearsEveryTickAndTheViewOnlyThePing) {
    start(Wiring::HeldLow);
    RecordingLedSink sink(clock);
    call([&](PulseMonitor& m) { m.setLedSink(&sink); });
    restartAt(100);
    clock.advanceTo(1000); // what the view hears from here on is the ping's
    watchLines(true);
    sink.heard.clear();
    EXPECT_EQ(ledsToldUntil(*this, 3000), (std::vector<std::int64_t>{2000, 3000}));
    // Held low: the raising ticks fail, the lowering ones agree.
    ASSERT_EQ(sink.heard.size(), 20u);
    for (std::size_t i = 0; i < sink.heard.size(); ++i) {
        const bool high = i % 2 == 0;
        EXPECT_EQ(sink.heard[i], (RecordingLedSink::Heard{1100 + 100 * static_cast<std::int64_t>(i),
                                                          high, !high}));
    }
    // The ping says what the tick before it showed: 2900 raised DTR, and DSR
    // stayed low.
    EXPECT_EQ(view.told.back(), "pulse high wrong");

    // Nothing else answers for the loop: silent past the limit, the pulse stops.
    host->stallWindow(true);
    const auto flips = lines.device(Com1).changes.size();
    clock.advanceTo(9000);
    // 8000 is 5 s after the ping of 3000; 8100 would be past the limit.
    EXPECT_EQ(lines.device(Com1).changes.back().ms, 8000);
    EXPECT_EQ(lines.device(Com1).changes.size(), flips + 50);
    EXPECT_EQ(sink.heard.back().ms, 8000);
    host->stallWindow(false);
    clock.advanceTo(9500);

    // Taken away: the sink hears nothing more, and the view every tick again.
    call([&](PulseMonitor& m) { m.setLedSink(nullptr); });
    const auto heard = sink.heard.size();
    EXPECT_EQ(ledsToldUntil(*this, 9800), (std::vector<std::int64_t>{9600, 9700, 9800}));
    EXPECT_EQ(sink.heard.size(), heard);
}

// A sink that can no longer show them hands the LEDs back at once; with the
// LEDs off it is not asked at all.
TEST_P(PulseTest, ALedSinkThatCannotShowThemOrLedsOffLeaveTheViewAsBefore) {
    start(Wiring::Looped);
    RecordingLedSink sink(clock);
    sink.takes = false;
    call([&](PulseMonitor& m) { m.setLedSink(&sink); });
    restartAt(100);
    watchLines(true);
    const std::int64_t t0 = clock.ms();
    EXPECT_EQ(ledsToldUntil(*this, t0 + 300),
              (std::vector<std::int64_t>{t0 + 100, t0 + 200, t0 + 300}));
    EXPECT_EQ(sink.heard.size(), 3u);
    watchLines(false);
    EXPECT_EQ(ledsToldUntil(*this, t0 + 2000), std::vector<std::int64_t>{});
    EXPECT_EQ(sink.heard.size(), 3u);
}

// A start after the main loop was held up (a start-up write-back on a slow
// disk): starting the pulse is the loop answering, so the first tick comes on
// time.
TEST_P(PulseTest, StartingThePulseCountsAsTheMainLoopAnswering) {
    start(Wiring::Looped);
    clock.advanceTo(1000);
    host->stallWindow(true);
    clock.stall(8000);
    host->stallWindow(false);
    restartAt(300);
    const auto flips = lines.device(Com1).changes.size();
    clock.advance(300);
    EXPECT_EQ(lines.device(Com1).changes.size(), flips + 1);
}

TEST_P(PulseTest, LongPulsesWaitTenPulsesForTheMainLoop) {
    start(Wiring::Looped);
    restartAt(1000);
    EXPECT_EQ(pulse().answerLimitMs, 10000);
}

TEST_P(PulseTest, BeepsDueWhileTheMainLoopHangsComeLateButNeverInABurst) {
    start(Wiring::HeldLow);
    clock.advanceTo(2000); // alarm and first beep at 1800
    host->stallWindow(true);
    clock.advanceTo(5000); // beeps due at 2300 ... 4800
    host->stallWindow(false);
    clock.advanceTo(5300);
    EXPECT_EQ(view.beeps, (std::vector<std::int64_t>{1800, 5000, 5300}));
}

TEST_P(PulseTest, NotificationsFromBeforeApplyAreDropped) {
    start(Wiring::HeldLow);
    clock.advanceTo(1700);
    host->stallWindow(true);
    clock.advanceTo(1800); // the alarm is raised but the main loop has not heard yet
    call([](PulseMonitor& m) { m.apply(1, 300); });
    host->stallWindow(false);
    EXPECT_EQ(status(), Ok);
    EXPECT_TRUE(logged(EventKind::Alarm).empty());
}

// A pulled USB adapter: the old descriptor is dead for good, the path is reopened
// once a tick until it is back, and the echo then clears the alarm by itself.
TEST_P(PulseTest, PulledAdapterIsReopenedWhenItComesBack) {
    start(Wiring::Looped);
    clock.advanceTo(1000);
    const int firstFd = PortHandle;
    // 1200 lowers DTR and reads the dead line as low; 1500 is the first wrong echo.
    lines.unplug(Com1);
    const int opensBefore = lines.opens;
    EXPECT_EQ(alarmTime(5000), 1500 + 1500);
    EXPECT_EQ(status(), HwMissing);
    clock.advanceTo(3050);
    // One attempt a tick, from the tick after the failure: 1500 ... 3000.
    EXPECT_EQ(lines.opens - opensBefore, 6);
    EXPECT_FALSE(lines.isDead(firstFd)); // closed, not leaked
    lines.plug(Com1);
    clock.advanceTo(3299);
    EXPECT_EQ(status(), HwMissing);
    clock.advanceTo(3300); // reopened, and good at the high level that failed
    EXPECT_NE(PortHandle, InvalidPortHandle);
    EXPECT_EQ(lines.device(Com1).openFd, PortHandle);
    EXPECT_EQ(status(), Ok);
    EXPECT_EQ(state(), "running");
    const auto beepsAfter = view.beeps.size();
    clock.advanceTo(6000);
    EXPECT_EQ(view.beeps.size(), beepsAfter);
    EXPECT_EQ(lines.opens - opensBefore, 7);

    // Each step is one entry of the log, in order, naming the device.
    std::vector<EventKind> kinds;
    for (const Event& e : events) {
        kinds.push_back(e.kind);
        EXPECT_EQ(e.port, Com1);
        EXPECT_EQ(e.pulseMs, 300);
    }
    using K = EventKind;
    // A first run: the missing port and pulse length are written back first.
    EXPECT_EQ(kinds, (std::vector<K>{K::Start, K::SettingsRepaired, K::SettingsRepaired,
                                     K::PortOpened, K::PortLost, K::Alarm, K::PortBack, K::Ok}));
    EXPECT_EQ(events[5].status, HwMissing);
}

TEST_P(PulseTest, PortThatFailsOnApplyIsNotRetried) {
    start(Wiring::Looped);
    lines.unplug(Com1);
    call([](PulseMonitor& m) { m.apply(1, 300); });
    const int opens = lines.opens;
    clock.advanceTo(5000);
    EXPECT_EQ(lines.opens, opens);
    EXPECT_FALSE(pulse().pulsing);
}

// The pulse's thread held in a hung ioctl: Apply waits its second and says the
// port does not answer; the outcomes come once the thread is free, and a
// second Apply given meanwhile comes after the first.
TEST_P(PulseTest, ApplyWaitsASecondForAHeldPulseThreadAndKeepsItsOrder) {
    start(Wiring::Looped);
    lines.add(Com2).heldElsewhere = true;
    clock.advanceTo(1000);
    const std::size_t before = events.size();
    host->holdCommands();
    EXPECT_FALSE(session->apply(2, QStringLiteral("300")));
    EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
    EXPECT_EQ(status(), PortHung);
    // The state waits for the outcome.
    EXPECT_EQ(state(), "running");

    EXPECT_FALSE(session->apply(1, QStringLiteral("500")));
    EXPECT_EQ(clock.ms(), 1000 + 2 * MonitorHost::CommandWaitMs);
    EXPECT_EQ(host->heldCommands(), 2u);
    EXPECT_EQ(events.size(), before);

    host->releaseCommands();
    std::vector<EventKind> kinds;
    for (std::size_t i = before; i < events.size(); ++i)
        kinds.push_back(events[i].kind);
    EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::PortFailed, EventKind::PortOpened}));
    EXPECT_EQ(status(), Ok);
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(pulse().pulseMs, 500);
    EXPECT_EQ(PortHandle, lines.device(Com1).openFd);

    // The thread free again just as the next Apply is given: the answer still
    // on its way to the main loop comes first.
    const std::size_t second = events.size();
    host->holdCommands();
    session->apply(2, QStringLiteral("500"));
    host->stallWindow(true);
    host->releaseCommands();
    session->apply(1, QStringLiteral("500"));
    EXPECT_EQ(events.size(), second + 2);
    EXPECT_EQ(status(), Ok);
    host->stallWindow(false);
    ASSERT_EQ(events.size(), second + 2);
    EXPECT_EQ(events[second].kind, EventKind::PortFailed);
    EXPECT_EQ(events[second + 1].kind, EventKind::PortOpened);
    EXPECT_EQ(status(), Ok);
}

// The stop with the pulse's thread held still returns after its second; the
// port closes once the thread is free.
TEST_P(PulseTest, StopDoesNotWaitForAHeldPulseThread) {
    start(Wiring::Looped);
    clock.advanceTo(1000);
    host->holdCommands();
    EXPECT_FALSE(session->stop());
    EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
    EXPECT_EQ(logged(EventKind::Stop), std::vector<std::string>{eventText::stopped(false)});
    EXPECT_EQ(lines.device(Com1).openFd, PortHandle);

    host->releaseCommands();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    EXPECT_EQ(lines.device(Com1).openFd, -1);
    EXPECT_FALSE(pulse().pulsing);
}

// An error in a tick, on the pulse's thread: the view hears it, and the pulse
// goes on ticking.
TEST_P(PulseTest, AnErrorInATickReachesTheViewAndThePulseGoesOn) {
    start(Wiring::Looped);
    clock.advanceTo(1000);
    lines.device(Com1).throwOnRead = true;
    clock.advanceTo(1200);
    if (GetParam() == Host::Inline) {
        // The test's own clock has no handler: the error goes to standard error.
        EXPECT_TRUE(view.failures.empty());
        return;
    }
    EXPECT_EQ(view.failures, std::vector<std::string>{"the line cannot be read"});
    lines.device(Com1).throwOnRead = false;
    const auto flips = lines.device(Com1).changes.size();
    clock.advanceTo(2000); // 1500 and 1800
    EXPECT_EQ(lines.device(Com1).changes.size(), flips + 2);
}

// The pulse thread itself died: the view hears it; what follows is the front
// end's to decide.
TEST_P(PulseTest, APulseThreadThatDiesIsToldToTheView) {
    start(Wiring::Looped);
    call([](PulseMonitor& m) {
        m.failed(std::make_exception_ptr(tk::ThreadDied("The pulse has stopped")));
    });
    EXPECT_EQ(view.failures, std::vector<std::string>{"The pulse has stopped"});
}

// The program's own deployment: the pulse on its thread, the main loop here.
struct PulseThreadTest : SessionFixture {
    PulseThreadTest() { hostKind = Host::Real; }

    // Read where the lines are driven; the pulse thread owns them.
    std::size_t flips() {
        std::size_t n = 0;
        call([&](PulseMonitor&) { n = lines.device(Com1).changes.size(); });
        return n;
    }
};

TEST_F(PulseThreadTest, ApplyStormAndStopNeitherDeadlockNorOpenTwice) {
    // However slow the pulse thread is to get its turn, only a deadlock keeps
    // an Apply waiting past this.
    realCommandWaitMs = HangGuardMs;
    start(Wiring::HeldLow);
    watchLines(true);
    ASSERT_TRUE(eventually([&] { return flips() >= 2; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(session->apply(1, QStringLiteral("100"))) << i;
        ASSERT_EQ(status(), Ok) << i;
        QCoreApplication::processEvents();
    }
    int opens = 0, closes = 0;
    call([&](PulseMonitor&) { opens = lines.opens, closes = lines.closes; });
    EXPECT_EQ(opens, closes + 1); // every reopen released the port first
    // The alarm comes and is heard here, on the main loop's thread, and so do
    // the lines: DSR never agrees with a high DTR.
    ASSERT_TRUE(eventually([&] { return session->status() == Texts::StatusHwMissing; }));
    ASSERT_TRUE(eventually([&] { return !view.beeps.empty(); }));
    EXPECT_EQ(state(), "alarm");
    EXPECT_EQ(status(), HwMissing);
    std::vector<std::string> pulses;
    std::copy_if(view.told.begin(), view.told.end(), std::back_inserter(pulses),
                 [](const std::string& t) { return t.rfind("pulse ", 0) == 0; });
    EXPECT_FALSE(pulses.empty());
    EXPECT_EQ(std::count(pulses.begin(), pulses.end(), "pulse high agreed"), 0);

    session->stop();
    int ops = 0;
    bool ticking = true;
    call([&](PulseMonitor& m) {
        ops = lines.lineOps;
        const PulseMonitor::Snapshot s = m.snapshot();
        ticking = s.pulsing || s.waiting;
    });
    EXPECT_FALSE(ticking);
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    QCoreApplication::processEvents();
    session.reset(); // joins the pulse thread
    EXPECT_EQ(lines.lineOps, ops);
}

// A tick truly stuck in the driver, on the pulse's own thread: Apply comes
// back without it, and its outcome follows once the driver answers.
TEST_F(PulseThreadTest, ApplyComesBackFromATickHungInTheDriver) {
    start(Wiring::Looped);
    ASSERT_TRUE(eventually([&] { return flips() >= 1; }));
    lines.hangLines();
    ASSERT_TRUE(eventually([&] { return lines.lineHung(); }));
    EXPECT_FALSE(session->apply(1, QStringLiteral("500")));
    EXPECT_EQ(status(), PortHung);
    lines.releaseLines();
    ASSERT_TRUE(eventually([&] { return session->status() == Texts::StatusOk; }));
    EXPECT_EQ(pulse().pulseMs, 500);
}

} // namespace
