// What the window shows of the pulse and does with it: the state picture
// and the status, the LEDs, the sound, the tray's tip, the error box. The
// pulse's own timing is the session's, tested in test_pulse.cpp.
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
struct PulseDisplayTest : FormFixture, ::testing::WithParamInterface<FormFixture::Host> {
    PulseDisplayTest() { hostKind = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Hosts, PulseDisplayTest,
                         ::testing::Values(FormFixture::Host::Inline, FormFixture::Host::Thread),
                         [](const auto& param) {
                             return param.param == FormFixture::Host::Inline ? "Inline" : "Thread";
                         });

// The status line and the state picture as the session tells them: at the
// start, when the alarm comes, and when it ends.
TEST_P(PulseDisplayTest, StatusAndPictureFollowTheAlarmAndItsEnd) {
    start(Wiring::HeldLow);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(alarmTime(2350), 1800);
    EXPECT_EQ(form->statusText(), Texts::StatusHwMissing);
    EXPECT_EQ(shown(), State::Alarm);
    wire(Wiring::Looped);
    clock.advanceTo(2700); // good again at the failing high level
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
}

TEST_P(PulseDisplayTest, WaitingForTheAlarmDoesNotChangeTheDisplay) {
    start(Wiring::HeldLow);
    clock.advanceTo(1799);
    EXPECT_TRUE(pulse().waiting);
    EXPECT_EQ(pulse().waitMs, 1500);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    clock.advanceTo(1800);
    EXPECT_EQ(shown(), State::Alarm);
}

// With no sound at all the alarm still beeps on time, and the log says once
// that nobody hears it.
TEST_P(PulseDisplayTest, ASilentAlarmIsSaidOnceAsAnEvent) {
    sounding = false;
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    clock.advanceTo(3000);
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{1800, 2300, 2800}));
    const std::vector<std::string> said = logged(EventKind::Error);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("the alarm is silent"), std::string::npos) << said[0];
}

TEST_P(PulseDisplayTest, RaisedOnceEvenWhileHidden) {
    start(Wiring::HeldLow);
    form->CheckBox2->setChecked(true);
    ASSERT_FALSE(form->isVisible()); // never shown: the pictures' settings still count
    clock.advanceTo(1800);
    form->setStatusText(QStringLiteral("marker"));
    clock.advanceTo(3000);
    EXPECT_EQ(form->statusText(), QStringLiteral("marker"));
    EXPECT_EQ(beeps.size(), 3u);
}

TEST_P(PulseDisplayTest, UncheckingSoundSilencesButKeepsTheAlarm) {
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

TEST_P(PulseDisplayTest, LedsFollowTheLinesOnlyWhileWatching) {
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

TEST_P(PulseDisplayTest, WatchingDuringAnAlarmShowsAWhiteInput) {
    start(Wiring::HeldHigh);
    clock.advanceTo(2100); // alarm raised; DTR is high and DSR agrees at this tick
    ASSERT_EQ(shown(), State::Alarm);
    ASSERT_TRUE(pulse().pulseLevel);
    form->CheckBox1->setChecked(true);
    EXPECT_EQ(form->Shape2->color(), TForm1::LedHigh);
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);
}

// The LEDs' own updates show that the window answers: it wakes once a tick
// and no more. Without them a ping about once a second is all it gets.
TEST_P(PulseDisplayTest, TheWindowWakesOnceATickWithTheLedsAndOnceASecondWithout) {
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

// The pulse's thread held in a hung ioctl: "Použít" comes back after its
// second with the status and the tray's tip saying the port does not answer;
// the picture waits for the outcome.
TEST_P(PulseDisplayTest, AHeldApplyIsSaidInTheStatusAndTheTraysTip) {
    start(Wiring::Looped);
    lines.add(Com2);
    clock.advanceTo(1000);
    host->holdCommands();
    form->ComboBox1->setCurrentIndex(1);
    form->setPulseText(QStringLiteral("500"));
    form->Button1->click();
    EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
    EXPECT_EQ(form->statusText(), Texts::StatusPortHung);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_EQ(form->TrayTipText(), Texts::StatusPortHung);

    host->releaseCommands();
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(form->TrayTipText(), Texts::StatusOk);
    EXPECT_EQ(pulse().pulseMs, 500);
    EXPECT_EQ(PortHandle, lines.device(Com2).openFd);
}

// Closing with the pulse's thread held still ends the program after its
// second.
TEST_P(PulseDisplayTest, CloseDoesNotWaitForAHeldPulseThread) {
    start(Wiring::Looped);
    clock.advanceTo(1000);
    host->holdCommands();
    form->close();
    EXPECT_EQ(clock.ms(), 1000 + MonitorHost::CommandWaitMs);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(logged(EventKind::Stop), std::vector<std::string>{eventText::stopped(false)});
    host->releaseCommands();
}

// An error in a tick, on the pulse's thread: the standard error box and one
// line in the log, and the program goes on.
TEST_P(PulseDisplayTest, AnErrorInATickIsShownInTheBoxAndLogged) {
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
}

// "Použít jako default" while the thread is held saves, once Apply has
// worked, the values as they were when it was clicked.
TEST_P(PulseDisplayTest, SaveAfterAHeldApplyWritesWhatWasClicked) {
    start(Wiring::Looped);
    host->holdCommands();
    form->setPulseText(QStringLiteral("500"));
    form->Button2->click();
    EXPECT_FALSE(form->saving());
    form->setPulseText(QStringLiteral("700"));
    host->releaseCommands();
    ASSERT_TRUE(form->finishSave(HangGuardMs));
    EXPECT_TRUE(readIni().contains("interval=500")) << readIni().toStdString();
    EXPECT_EQ(pulse().pulseMs, 500);
}

// The pulse thread itself died: the box and the line, then the program ends
// with a failure rather than carrying on without a heartbeat.
TEST_P(PulseDisplayTest, APulseThreadThatDiesEndsTheProgramWithAFailure) {
    start(Wiring::Looped);
    form->monitorCall([](PulseMonitor& m) {
        m.failed(std::make_exception_ptr(tk::ThreadDied("The pulse has stopped")));
    });
    EXPECT_EQ(errorBoxes, std::vector<std::string>{"The pulse has stopped"});
    EXPECT_EQ(logged(EventKind::Error), std::vector<std::string>{"The pulse has stopped"});
    EXPECT_EQ(quitStatus, 1);
}

// The program's own deployment: the pulse on its thread, the window here.
struct PulseDisplayThreadTest : FormFixture {
    PulseDisplayThreadTest() { hostKind = Host::Real; }

    // Read where the lines are driven; the pulse thread owns them.
    std::size_t flips() {
        std::size_t n = 0;
        form->monitorCall([&](PulseMonitor&) { n = lines.device(Com1).changes.size(); });
        return n;
    }
};

// What the pulse's own thread tells reaches the window's thread: the alarm's
// status, picture and beeps, and the LEDs.
TEST_F(PulseDisplayThreadTest, TheAlarmAndTheLedsFromThePulsesThreadAreShown) {
    start(Wiring::HeldLow);
    form->CheckBox1->setChecked(true);
    form->CheckBox2->setChecked(true);
    ASSERT_TRUE(eventually([&] { return flips() >= 2; }));
    ASSERT_TRUE(eventually([&] { return form->statusText() == Texts::StatusHwMissing; }));
    ASSERT_TRUE(eventually([&] { return !beeps.empty(); }));
    EXPECT_EQ(shown(), State::Alarm);
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);

    form->close();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    QCoreApplication::processEvents();
}

} // namespace
