#include "fakes/FormFixture.h"
#include "toolkit/ClockThread.h"
#include "window/LedShape.h"
#include "window/Texts.h"
#include "window/Unit1.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Wiring = FakeLines::Wiring;

// Every case runs twice: with the pulse on the test's thread, and on a thread
// of its own as the program runs it, still on virtual time.
struct MonitorTest : FormFixture, ::testing::WithParamInterface<FormFixture::Host> {
    MonitorTest() { hostKind = GetParam(); }
    // Restarts monitoring at another pulse length, from the current moment.
    void restartAt(int pulseMs) {
        form->monitorCall([&](PulseMonitor& m) {
            m.stop();
            m.StartMonitoring(pulseMs);
        });
    }
};

INSTANTIATE_TEST_SUITE_P(Hosts, MonitorTest,
                         ::testing::Values(FormFixture::Host::Inline, FormFixture::Host::Thread),
                         [](const auto& param) {
                             return param.param == FormFixture::Host::Inline ? "Inline" : "Thread";
                         });

TEST_P(MonitorTest, StartsOnCom1AtTheDefaultPulseAndRaisesDtrFirst) {
    start();
    EXPECT_TRUE(pulse().portOpen);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    clock.advanceTo(1200);
    const auto& changes = lines.device(Com1).changes;
    ASSERT_EQ(changes.size(), 4u);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].ms, 300 * static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(changes[i].level, i % 2 == 0);
    }
}

TEST_P(MonitorTest, WithoutAPortNothingRuns) {
    start();
    form.reset();
    lines.device(Com1).heldElsewhere = true;
    start(Wiring::Looped);
    EXPECT_FALSE(pulse().portOpen);
    EXPECT_EQ(form->statusText(), Texts::StatusDefaultPort);
    EXPECT_EQ(shown(), State::Stopped);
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

TEST_P(MonitorTest, AlarmComesFivePulsesAfterTheFirstWrongEcho) {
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
        form.reset();
        start(c.wiring);
        restartAt(c.pulseMs);
        const std::int64_t t0 = clock.ms();
        const std::int64_t horizon = t0 + 20LL * c.pulseMs;
        const std::int64_t at = alarmTime(horizon);
        EXPECT_EQ(at < 0 ? -1 : at - t0, c.alarmAt);
        if (c.alarmAt < 0) {
            EXPECT_EQ(form->statusText(), Texts::StatusOk);
            EXPECT_FALSE(pulse().waiting);
            continue;
        }
        EXPECT_EQ(form->statusText(), Texts::StatusHwMissing);
        EXPECT_EQ(shown(), State::Alarm);
        EXPECT_EQ(pulse().waitMs, 500);
        // A line stuck at one level agrees at every other tick, yet never clears.
        clock.advanceTo(horizon);
        EXPECT_EQ(shown(), State::Alarm);
        // Ticks stay on their period whatever the line does.
        EXPECT_EQ(lines.device(Com1).changes.size(), c.wiring == Wiring::Gone ? 0u : 20u);
    }
}

TEST_P(MonitorTest, WaitingForTheAlarmDoesNotChangeTheDisplay) {
    start(Wiring::HeldLow);
    clock.advanceTo(1799);
    EXPECT_TRUE(pulse().waiting);
    EXPECT_EQ(pulse().waitMs, 1500);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    clock.advanceTo(1800);
    EXPECT_EQ(shown(), State::Alarm);
}

TEST_P(MonitorTest, BeepsWithTheAlarmAndEvery500ms) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(3300);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300, 2800, 3300}));
}

TEST_P(MonitorTest, ShortestPulseKeepsTheAlarmTimerRunning) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    restartAt(100); // at 0: the waiting interval is already 500
    clock.advanceTo(1600);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{600, 1100, 1600}));
}

// With no sound at all the alarm still beeps on time, and the log says once
// that nobody hears it.
TEST_P(MonitorTest, ASilentAlarmIsSaidOnceAsAnEvent) {
    sounding = false;
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(3000);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300, 2800}));
    const std::vector<std::string> said = logged(EventKind::Error);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("the alarm is silent"), std::string::npos) << said[0];
}

TEST_P(MonitorTest, RaisedOnceEvenWhileHidden) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    ASSERT_FALSE(form->isVisible()); // never shown: the pictures' settings still count
    clock.advanceTo(1800);
    form->setStatusText(QStringLiteral("marker"));
    clock.advanceTo(3000);
    EXPECT_EQ(form->statusText(), QStringLiteral("marker"));
    EXPECT_EQ(beeps.size(), 3u);
}

TEST_P(MonitorTest, OneWrongEchoStopsTheCountdownTwoTicksLater) {
    start(Wiring::HeldLow);
    clock.advanceTo(300); // the raising tick fails
    EXPECT_TRUE(pulse().waiting);
    EXPECT_TRUE(pulse().mismatchLevel);
    wire(Wiring::Looped);
    form->setStatusText(QStringLiteral("marker"));
    clock.advanceTo(899); // a good tick at the other level does not recover
    EXPECT_TRUE(pulse().waiting);
    EXPECT_EQ(form->statusText(), QStringLiteral("marker"));
    clock.advanceTo(900);
    EXPECT_FALSE(pulse().waiting);
    EXPECT_EQ(pulse().waitMs, 1500);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(alarmTime(10000), -1);
}

TEST_P(MonitorTest, RecoveryEndsTheAlarmAndTheNextFailureWaitsAgain) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(2350); // alarm at 1800, beeps at 1800 and 2300
    wire(Wiring::Looped);
    clock.advanceTo(2700); // 2400 is good at the low level, 2700 at the failing high level
    EXPECT_FALSE(pulse().waiting);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(pulse().waitMs, 1500);

    wire(Wiring::HeldLow);
    // 3000 lowers DTR and agrees; 3300 raises it and fails.
    EXPECT_EQ(alarmTime(10000), 3300 + 1500);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300, 4800}));
}

TEST_P(MonitorTest, UncheckingSoundSilencesButKeepsTheAlarm) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(2400);
    form->CheckBox2->setChecked(false);
    clock.advanceTo(5000);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300}));
    EXPECT_EQ(shown(), State::Alarm);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(5300);
    EXPECT_EQ(beeps.back(), 5300);
}

TEST_P(MonitorTest, LedsFollowTheLinesOnlyWhileWatching) {
    start(Wiring::Looped);
    const QColor neutral = form->ledNeutral();
    EXPECT_EQ(form->Shape1->color(), neutral);
    clock.advanceTo(300);
    EXPECT_EQ(form->Shape1->color(), neutral); // unchecked: ticks leave them alone
    EXPECT_EQ(form->Shape2->color(), neutral);

    form->CheckBox1->setChecked(true); // DTR is high now
    EXPECT_EQ(form->Shape1->color(), TForm1::LedHigh);
    EXPECT_EQ(form->Shape2->color(), TForm1::LedHigh);
    clock.advanceTo(600);
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);
    EXPECT_EQ(form->Shape2->color(), TForm1::LedLow);

    wire(Wiring::HeldLow);
    clock.advanceTo(900); // high and failing
    EXPECT_EQ(form->Shape2->color(), TForm1::LedHigh);
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);

    form->CheckBox1->setChecked(false);
    EXPECT_EQ(form->Shape1->color(), neutral);
    EXPECT_EQ(form->Shape2->color(), neutral);
    clock.advanceTo(1200);
    EXPECT_EQ(form->Shape2->color(), neutral);
}

TEST_P(MonitorTest, WatchingDuringAnAlarmShowsAWhiteInput) {
    start(Wiring::HeldHigh);
    clock.advanceTo(2100); // alarm raised; DTR is high and DSR agrees at this tick
    ASSERT_EQ(shown(), State::Alarm);
    ASSERT_TRUE(pulse().pulseLevel);
    form->CheckBox1->setChecked(true);
    EXPECT_EQ(form->Shape2->color(), TForm1::LedHigh);
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);
}

// The window stops answering, as when it waits on a hung display server: the
// pulse goes on up to the limit, then DTR holds until the window answers.
TEST_P(MonitorTest, PulseStopsOnlyWhenTheWindowStaysSilentPastTheLimit) {
    start(Wiring::Looped);
    form->CheckBox1->setChecked(true);
    EXPECT_EQ(pulse().answerLimitMs, 5000);
    // Pings go out after a second of silence; the window answered the one of 3600.
    clock.advanceTo(3700);
    host->stallWindow(true);
    auto& changes = lines.device(Com1).changes;
    clock.advanceTo(10000);
    // 8400 is 4.8 s after the last answer; 8700 would be past the 5 s limit.
    EXPECT_EQ(changes.back().ms, 8400);
    EXPECT_EQ(changes.size(), 28u);
    // Coalesced while the window hangs: one LED update and one ping, not one per tick.
    EXPECT_EQ(host->pending(), 2u);
    host->stallWindow(false);
    clock.advanceTo(10600);
    ASSERT_EQ(changes.size(), 30u);
    EXPECT_EQ(changes[28].ms, 10200); // the next tick after the answer
    EXPECT_EQ(changes[29].ms, 10500);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(alarmTime(20000), -1);
}

// The LEDs' own updates show that the window answers: it wakes once a tick
// and no more. Without them a ping about once a second is all it gets.
TEST_P(MonitorTest, TheWindowWakesOnceATickWithTheLedsAndOnceASecondWithout) {
    start(Wiring::Looped);
    form->CheckBox1->setChecked(true);
    clock.advanceTo(1000);
    std::size_t before = host->posted();
    clock.advanceTo(4000); // ticks 1200 ... 3900
    EXPECT_EQ(host->posted() - before, 10u);

    form->CheckBox1->setChecked(false);
    before = host->posted();
    clock.advanceTo(7000);
    EXPECT_EQ(host->posted() - before, 2u); // pings at 5100 and 6300: a second after an answer
}

// A start after the window was held up (a start-up write-back on a slow
// disk): starting the pulse is the window answering, so the first tick comes
// on time.
TEST_P(MonitorTest, StartingThePulseCountsAsTheWindowAnswering) {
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

TEST_P(MonitorTest, LongPulsesWaitTenPulsesForTheWindow) {
    start(Wiring::Looped);
    restartAt(1000);
    EXPECT_EQ(pulse().answerLimitMs, 10000);
}

TEST_P(MonitorTest, BeepsDueWhileTheWindowHangsComeLateButNeverInABurst) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(2000); // alarm and first beep at 1800
    host->stallWindow(true);
    clock.advanceTo(5000); // beeps due at 2300 ... 4800
    host->stallWindow(false);
    clock.advanceTo(5300);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 5000, 5300}));
}

TEST_P(MonitorTest, NotificationsFromBeforeApplyAreDropped) {
    start(Wiring::HeldLow);
    clock.advanceTo(1700);
    host->stallWindow(true);
    clock.advanceTo(1800); // the alarm is raised but the window has not heard yet
    form->monitorCall([](PulseMonitor& m) { m.apply(1, 300); });
    host->stallWindow(false);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
}

// A pulled USB adapter: the old descriptor is dead for good, the path is reopened
// once a tick until it is back, and the echo then clears the alarm by itself.
TEST_P(MonitorTest, PulledAdapterIsReopenedWhenItComesBack) {
    start(Wiring::Looped);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(1000);
    const int firstFd = PortHandle;
    // 1200 lowers DTR and reads the dead line as low; 1500 is the first wrong echo.
    lines.unplug(Com1);
    const int opensBefore = lines.opens;
    EXPECT_EQ(alarmTime(5000), 1500 + 1500);
    EXPECT_EQ(form->statusText(), Texts::StatusHwMissing);
    clock.advanceTo(3050);
    // One attempt a tick, from the tick after the failure: 1500 ... 3000.
    EXPECT_EQ(lines.opens - opensBefore, 6);
    EXPECT_FALSE(lines.isDead(firstFd)); // closed, not leaked
    lines.plug(Com1);
    clock.advanceTo(3299);
    EXPECT_EQ(form->statusText(), Texts::StatusHwMissing);
    clock.advanceTo(3300); // reopened, and good at the high level that failed
    EXPECT_NE(PortHandle, InvalidPortHandle);
    EXPECT_EQ(lines.device(Com1).openFd, PortHandle);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    const auto beepsAfter = beeps.size();
    clock.advanceTo(6000);
    EXPECT_EQ(beeps.size(), beepsAfter);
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
    EXPECT_EQ(events[5].status, Texts::StatusHwMissing.toStdString());
}

TEST_P(MonitorTest, PortThatFailsOnApplyIsNotRetried) {
    start(Wiring::Looped);
    lines.unplug(Com1);
    form->monitorCall([](PulseMonitor& m) { m.apply(1, 300); });
    const int opens = lines.opens;
    clock.advanceTo(5000);
    EXPECT_EQ(lines.opens, opens);
    EXPECT_FALSE(pulse().pulsing);
}

// The pulse's thread held in a hung ioctl: Apply waits its second and says the
// port does not answer; the outcomes come once the thread is free, and a
// second Apply given meanwhile comes after the first.
TEST_P(MonitorTest, ApplyWaitsASecondForAHeldPulseThreadAndKeepsItsOrder) {
    start(Wiring::Looped);
    lines.add(Com2).heldElsewhere = true;
    clock.advanceTo(1000);
    const std::size_t before = events.size();
    host->holdCommands();
    form->ComboBox1->setCurrentIndex(1);
    form->Button1->click();
    EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
    EXPECT_EQ(form->statusText(), Texts::StatusPortHung);
    // The picture waits for the outcome.
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(form->TrayTipText(), Texts::StatusPortHung);

    form->ComboBox1->setCurrentIndex(0);
    form->setPulseText(QStringLiteral("500"));
    form->Button1->click();
    EXPECT_EQ(clock.ms(), 1000 + 2 * MonitorHost::CommandWaitMs);
    EXPECT_EQ(host->heldCommands(), 2u);
    EXPECT_EQ(events.size(), before);

    host->releaseCommands();
    std::vector<EventKind> kinds;
    for (std::size_t i = before; i < events.size(); ++i)
        kinds.push_back(events[i].kind);
    EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::PortFailed, EventKind::PortOpened}));
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(pulse().pulseMs, 500);
    EXPECT_EQ(PortHandle, lines.device(Com1).openFd);

    // The thread free again just as the next Apply is given: the answer still
    // on its way to the window comes first.
    const std::size_t second = events.size();
    host->holdCommands();
    form->ComboBox1->setCurrentIndex(1);
    form->Button1->click();
    host->stallWindow(true);
    host->releaseCommands();
    form->ComboBox1->setCurrentIndex(0);
    form->Button1->click();
    EXPECT_EQ(events.size(), second + 2);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    host->stallWindow(false);
    ASSERT_EQ(events.size(), second + 2);
    EXPECT_EQ(events[second].kind, EventKind::PortFailed);
    EXPECT_EQ(events[second + 1].kind, EventKind::PortOpened);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
}

// Closing with the pulse's thread held still ends the program after its
// second; the port closes once the thread is free.
TEST_P(MonitorTest, CloseDoesNotWaitForAHeldPulseThread) {
    start(Wiring::Looped);
    clock.advanceTo(1000);
    host->holdCommands();
    form->close();
    EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(logged(EventKind::Stop), std::vector<std::string>{eventText::stopped(false)});
    EXPECT_EQ(lines.device(Com1).openFd, PortHandle);

    host->releaseCommands();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    EXPECT_EQ(lines.device(Com1).openFd, -1);
    EXPECT_FALSE(pulse().pulsing);
}

// "Použít jako default" while the thread is held saves, once Apply has
// worked, the values as they were when it was clicked.
TEST_P(MonitorTest, SaveAfterAHeldApplyWritesWhatWasClicked) {
    start(Wiring::Looped);
    host->holdCommands();
    form->setPulseText(QStringLiteral("500"));
    form->Button2->click();
    EXPECT_FALSE(form->saving());
    form->setPulseText(QStringLiteral("700"));
    host->releaseCommands();
    ASSERT_TRUE(form->finishSave(60000));
    EXPECT_TRUE(readIni().contains("interval=500")) << readIni().toStdString();
    EXPECT_EQ(pulse().pulseMs, 500);
}

// An error in a tick, on the pulse's thread: the standard error box and one
// line in the log, and the pulse goes on ticking.
TEST_P(MonitorTest, AnErrorInATickIsReportedAndThePulseGoesOn) {
    start(Wiring::Looped);
    clock.advanceTo(1000);
    lines.device(Com1).throwOnRead = true;
    clock.advanceTo(1200);
    if (GetParam() == Host::Inline) {
        // The test's own clock has no handler: the error goes to standard error.
        EXPECT_TRUE(errorBoxes.empty());
        return;
    }
    EXPECT_EQ(errorBoxes, std::vector<std::string>{"the line cannot be read"});
    EXPECT_EQ(logged(EventKind::Error), std::vector<std::string>{"the line cannot be read"});
    EXPECT_EQ(quitStatus, -1);
    lines.device(Com1).throwOnRead = false;
    const auto flips = lines.device(Com1).changes.size();
    clock.advanceTo(2000); // 1500 and 1800
    EXPECT_EQ(lines.device(Com1).changes.size(), flips + 2);
}

// The pulse thread itself died: the box and the line, then the program ends
// with a failure rather than carrying on without a heartbeat.
TEST_P(MonitorTest, APulseThreadThatDiesEndsTheProgramWithAFailure) {
    start(Wiring::Looped);
    form->monitorCall([](PulseMonitor& m) {
        m.failed(std::make_exception_ptr(tk::ThreadDied("The pulse has stopped")));
    });
    EXPECT_EQ(errorBoxes, std::vector<std::string>{"The pulse has stopped"});
    EXPECT_EQ(logged(EventKind::Error), std::vector<std::string>{"The pulse has stopped"});
    EXPECT_EQ(quitStatus, 1);
}

// The program's own deployment: the pulse on its thread, the window here.
struct ThreadedMonitorTest : FormFixture {
    ThreadedMonitorTest() { hostKind = Host::Real; }

    // Read where the lines are driven; the pulse thread owns them.
    std::size_t flips() {
        std::size_t n = 0;
        form->monitorCall([&](PulseMonitor&) { n = lines.device(Com1).changes.size(); });
        return n;
    }
};

TEST_F(ThreadedMonitorTest, ApplyStormAndCloseNeitherDeadlockNorOpenTwice) {
    start(Wiring::HeldLow);
    form->CheckBox1->setChecked(true);
    form->CheckBox2->setChecked(true);
    ASSERT_TRUE(eventually([&] { return flips() >= 2; }));
    form->setPulseText(QStringLiteral("100"));
    for (int i = 0; i < 50; ++i) {
        form->Button1->click();
        ASSERT_EQ(form->statusText(), Texts::StatusOk) << i;
        QCoreApplication::processEvents();
    }
    int opens = 0, closes = 0;
    form->monitorCall([&](PulseMonitor&) { opens = lines.opens, closes = lines.closes; });
    EXPECT_EQ(opens, closes + 1); // every reopen released the port first
    // The alarm comes and is heard here, on the window's thread.
    ASSERT_TRUE(eventually([&] { return form->statusText() == Texts::StatusHwMissing; }));
    ASSERT_TRUE(eventually([&] { return !beeps.empty(); }));
    EXPECT_EQ(shown(), State::Alarm);
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);

    form->close();
    int ops = 0;
    bool ticking = true;
    form->monitorCall([&](PulseMonitor& m) {
        ops = lines.lineOps;
        const PulseMonitor::Snapshot s = m.snapshot();
        ticking = s.pulsing || s.waiting;
    });
    EXPECT_FALSE(ticking);
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    QCoreApplication::processEvents();
    form.reset(); // joins the pulse thread
    EXPECT_EQ(lines.lineOps, ops);
}

// A tick truly stuck in the driver, on the pulse's own thread: Apply comes
// back without it, and its outcome follows once the driver answers.
TEST_F(ThreadedMonitorTest, ApplyComesBackFromATickHungInTheDriver) {
    start(Wiring::Looped);
    ASSERT_TRUE(eventually([&] { return flips() >= 1; }));
    lines.hangLines();
    ASSERT_TRUE(eventually([&] { return lines.lineHung(); }));
    form->setPulseText(QStringLiteral("500"));
    form->Button1->click();
    EXPECT_EQ(form->statusText(), Texts::StatusPortHung);
    lines.releaseLines();
    ASSERT_TRUE(eventually([&] { return form->statusText() == Texts::StatusOk; }));
    EXPECT_EQ(pulse().pulseMs, 500);
}

} // namespace
