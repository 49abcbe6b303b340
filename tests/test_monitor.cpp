#include "fakes/FormFixture.h"
#include "window/LedShape.h"
#include "window/Texts.h"
#include "window/Unit1.h"

#include <QCheckBox>
#include <QLabel>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Wiring = FakeLines::Wiring;

struct MonitorTest : FormFixture {
    // Restarts monitoring at another pulse length, from the current moment.
    void restartAt(int pulseMs) {
        form->monitor().Timer1.stop();
        form->monitor().Timer2.stop();
        form->monitor().StartMonitoring(pulseMs);
    }
};

TEST_F(MonitorTest, StartsOnCom1AtTheDefaultPulseAndRaisesDtrFirst) {
    start();
    EXPECT_TRUE(form->monitor().PortOpen);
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

TEST_F(MonitorTest, WithoutAPortNothingRuns) {
    start();
    form.reset();
    lines.device(Com1).heldElsewhere = true;
    start(Wiring::Looped);
    EXPECT_FALSE(form->monitor().PortOpen);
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

TEST_F(MonitorTest, AlarmComesFivePulsesAfterTheFirstWrongEcho) {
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
            EXPECT_FALSE(form->monitor().Timer2.isActive());
            continue;
        }
        EXPECT_EQ(form->statusText(), Texts::StatusHwMissing);
        EXPECT_EQ(shown(), State::Alarm);
        EXPECT_EQ(form->monitor().Timer2.interval(), 500);
        // A line stuck at one level agrees at every other tick, yet never clears.
        clock.advanceTo(horizon);
        EXPECT_EQ(shown(), State::Alarm);
        // Ticks stay on their period whatever the line does.
        EXPECT_EQ(lines.device(Com1).changes.size(), c.wiring == Wiring::Gone ? 0u : 20u);
    }
}

TEST_F(MonitorTest, WaitingForTheAlarmDoesNotChangeTheDisplay) {
    start(Wiring::HeldLow);
    clock.advanceTo(1799);
    EXPECT_TRUE(form->monitor().Timer2.isActive());
    EXPECT_EQ(form->monitor().Timer2.interval(), 1500);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    clock.advanceTo(1800);
    EXPECT_EQ(shown(), State::Alarm);
}

TEST_F(MonitorTest, BeepsWithTheAlarmAndEvery500ms) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(3300);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300, 2800, 3300}));
}

TEST_F(MonitorTest, ShortestPulseKeepsTheAlarmTimerRunning) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    restartAt(100); // at 0: the waiting interval is already 500
    clock.advanceTo(1600);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{600, 1100, 1600}));
}

TEST_F(MonitorTest, RaisedOnceEvenWhileHidden) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    ASSERT_FALSE(form->isVisible()); // never shown: the pictures' settings still count
    clock.advanceTo(1800);
    form->setStatusText(QStringLiteral("marker"));
    clock.advanceTo(3000);
    EXPECT_EQ(form->statusText(), QStringLiteral("marker"));
    EXPECT_EQ(beeps.size(), 3u);
}

TEST_F(MonitorTest, OneWrongEchoStopsTheCountdownTwoTicksLater) {
    start(Wiring::HeldLow);
    clock.advanceTo(300); // the raising tick fails
    EXPECT_TRUE(form->monitor().Timer2.isActive());
    EXPECT_TRUE(form->monitor().MismatchLevel);
    wire(Wiring::Looped);
    form->setStatusText(QStringLiteral("marker"));
    clock.advanceTo(899); // a good tick at the other level does not recover
    EXPECT_TRUE(form->monitor().Timer2.isActive());
    EXPECT_EQ(form->statusText(), QStringLiteral("marker"));
    clock.advanceTo(900);
    EXPECT_FALSE(form->monitor().Timer2.isActive());
    EXPECT_EQ(form->monitor().Timer2.interval(), 1500);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(alarmTime(10000), -1);
}

TEST_F(MonitorTest, RecoveryEndsTheAlarmAndTheNextFailureWaitsAgain) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(2350); // alarm at 1800, beeps at 1800 and 2300
    wire(Wiring::Looped);
    clock.advanceTo(2700); // 2400 is good at the low level, 2700 at the failing high level
    EXPECT_FALSE(form->monitor().Timer2.isActive());
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(form->monitor().Timer2.interval(), 1500);

    wire(Wiring::HeldLow);
    // 3000 lowers DTR and agrees; 3300 raises it and fails.
    EXPECT_EQ(alarmTime(10000), 3300 + 1500);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300, 4800}));
}

TEST_F(MonitorTest, UncheckingSoundSilencesButKeepsTheAlarm) {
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

TEST_F(MonitorTest, LedsFollowTheLinesOnlyWhileWatching) {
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

TEST_F(MonitorTest, WatchingDuringAnAlarmShowsAWhiteInput) {
    start(Wiring::HeldHigh);
    clock.advanceTo(2100); // alarm raised; DTR is high and DSR agrees at this tick
    ASSERT_EQ(shown(), State::Alarm);
    ASSERT_TRUE(form->monitor().PulseLevel);
    form->CheckBox1->setChecked(true);
    EXPECT_EQ(form->Shape2->color(), TForm1::LedHigh);
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);
}

} // namespace
