#include "fakes/HeldReadings.h"
#include "fakes/SessionFixture.h"
#include "monitor/MonitorSession.h"
#include "monitor/StatusTexts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The session with no front end around it, started from a settings file of
// the test's own.
struct SessionTest : SessionFixture {
    void start(const QByteArray& ini = "[setup]\nCOM_port=1\ninterval=300\n",
               tk::ProfileHooks hooks = {}) {
        writeIni(ini);
        startOptions.profileHooks = std::move(hooks);
        construct();
    }
    // What a reload read is taken in from the event loop.
    bool readingsBack() {
        return eventually([&] { return !session->reloading(); });
    }
    const Event& last(EventKind kind) const {
        for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->kind == kind)
                return *e;
        static const Event none;
        ADD_FAILURE() << "no such event";
        return none;
    }
};

const std::string Ok = Texts::StatusOk.toStdString();
const std::string Alarm = Texts::StatusHwMissing.toStdString();
const std::string Busy = Texts::StatusPortBusy.toStdString();

// Each event carries the status and state that are true as it happens, and
// the view hears of a change before the event that tells it.
TEST_F(SessionTest, EventsCarryTheStatusTheyBring) {
    lines.add("/dev/ttyS0", Wiring::HeldLow);
    lines.add("/dev/ttyS1").heldElsewhere = true;
    start();
    EXPECT_EQ(last(EventKind::PortOpened).status, Ok);
    EXPECT_EQ(view.told, std::vector<std::string>{"status " + Ok});

    view.told.clear();
    clock.advanceTo(1800); // 300 fails: the alarm 5 pulses later
    // The beep goes ahead of the pictures, which take a window longer.
    EXPECT_EQ(view.told,
              (std::vector<std::string>{"beep", "status " + Alarm, "state alarm", "attention"}));
    EXPECT_EQ(last(EventKind::Alarm).status, Alarm);
    EXPECT_EQ(last(EventKind::Alarm).state, State::Alarm);

    view.told.clear();
    MonitorSession::Outcome outcome;
    EXPECT_TRUE(session->apply(2, QStringLiteral("300"),
                               [&](const MonitorSession::Outcome& o) { outcome = o; }));
    EXPECT_EQ(outcome.status.toStdString(), Busy);
    EXPECT_EQ(outcome.applied, PulseMonitor::Applied::PortFailed);
    EXPECT_EQ(last(EventKind::PortFailed).status, Busy);
    EXPECT_EQ(last(EventKind::PortFailed).state, State::Stopped);
    ASSERT_EQ(view.told.size(), 3u);
    EXPECT_EQ(view.told[0].rfind("tip /dev/ttyS1", 0), 0u) << view.told[0];
    EXPECT_EQ(view.told[1], "status " + Busy);

    lines.device("/dev/ttyS0").wiring = Wiring::Looped;
    view.told.clear();
    session->apply(1, QStringLiteral("10001"));
    EXPECT_EQ(view.told, (std::vector<std::string>{
                             "tip cleared", "status " + Texts::StatusPulseRange.toStdString(),
                             "state stopped"}));
    EXPECT_EQ(last(EventKind::PortOpened).status, Texts::StatusPulseRange.toStdString());

    session->apply(1, QStringLiteral("10000"));
    EXPECT_EQ(session->pulseMs(), 10000);
    EXPECT_TRUE(session->stop());
    EXPECT_EQ(last(EventKind::Stop).state, State::Stopped);
    EXPECT_EQ(PortHandle, EmptyPortHandle);
}

// A pulled adapter: the view hears it is away and back, the events say so.
TEST_F(SessionTest, APulledAdapterIsAwayUntilItIsBack) {
    lines.add("/dev/ttyS0");
    start();
    clock.advanceTo(1000);
    lines.unplug("/dev/ttyS0");
    view.told.clear();
    clock.advanceTo(1500); // 1200 fails on the dead descriptor; 1500 knows
    EXPECT_EQ(view.told, std::vector<std::string>{"away"});
    EXPECT_TRUE(session->portAway());
    EXPECT_EQ(last(EventKind::PortLost).port, "/dev/ttyS0");
    lines.plug("/dev/ttyS0");
    clock.advanceTo(1800);
    EXPECT_EQ(view.told, (std::vector<std::string>{"away", "back"}));
    EXPECT_FALSE(session->portAway());
}

// What a reload read comes back from its thread to the main loop: asked
// before a later Apply, it changes nothing that runs, where one asked after
// the Apply applies; back after the stop, it goes nowhere.
TEST_F(SessionTest, AReadingThatComesBackLateUndoesNeitherALaterApplyNorTheStop) {
    lines.add("/dev/ttyS0");
    lines.add("/dev/ttyS1");
    const auto readings = std::make_shared<HeldReadings>();
    tk::ProfileHooks hooks;
    hooks.reading = HeldReadings::hook(readings);
    start("[setup]\nCOM_port=1\ninterval=300\n", hooks);
    readings->arm();
    clock.advanceTo(1000);
    writeIni("[setup]\nCOM_port=1\ninterval=700\n");
    session->reload({});
    ASSERT_TRUE(readings->waitFor(1));
    EXPECT_TRUE(session->apply(2, QStringLiteral("500")));
    session->reload({});
    readings->release(1);
    ASSERT_TRUE(readings->waitFor(2));
    EXPECT_EQ(session->port(), 2);
    EXPECT_EQ(session->pulseMs(), 500);
    EXPECT_EQ(last(EventKind::Reload).message,
              "TIKOVAR.INI: an Apply came while it was read; the port and pulse length stay as "
              "applied");
    readings->release(2);
    ASSERT_TRUE(readingsBack());
    EXPECT_EQ(session->port(), 1);
    EXPECT_EQ(session->pulseMs(), 700);
    EXPECT_EQ(PortHandle, lines.device("/dev/ttyS0").openFd);

    session->reload({});
    ASSERT_TRUE(readings->waitFor(3));
    writeIni("[setup]\nCOM_port=2\ninterval=300\n");
    EXPECT_TRUE(session->stop());
    const std::size_t told = events.size();
    readings->release(3);
    ASSERT_TRUE(readingsBack());
    EXPECT_EQ(events.size(), told);
    EXPECT_EQ(events.back().kind, EventKind::Stop);
    EXPECT_EQ(PortHandle, EmptyPortHandle);
}

} // namespace
