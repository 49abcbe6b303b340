// The service's face on the system bus, on a private bus, with polkit's
// authority played by the test.
#include "fakes/ManualClock.h"
#include "fakes/PrivateBus.h"
#include "fakes/RecordingHandler.h"
#include "fakes/Waiting.h"
#include "service/BusFront.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Each test gets a fresh fixture and so a daemon of its own, which is why signal counts can start
// from zero.
class BusFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        ASSERT_TRUE(front.start());
        // The name is taken asynchronously: a call answers once it is ours.
        ASSERT_TRUE(eventually([&] { return client.stateProperty() == "stopped"; }))
            << (handler.log.empty() ? "" : handler.log.back());
    }

    // First, because front and client take its address as they are built, and are destroyed before
    // it.
    PrivateBus bus;
    ManualClock clock;
    RecordingHandler handler;
    BusFront front{clock, handler, bus.address()};
    BusClient client{bus.address()};
};

TEST_F(BusFrontTest, ChangeSignalsNameWhatChangedAndNothingElse) {
    // runningState() also sets the port and the pulse count; the first signal is expected without
    // those names.
    front.setState(runningState());
    bus::State alarm = runningState();
    alarm.state = "alarm";
    alarm.statusText = "Chybí sledovací HW!";
    front.setState(alarm);
    front.setState(alarm); // the same again: no signal
    const auto seen = client.signalsSoFar();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0],
              (std::set<std::string>{"State", "StatusText", "Device", "PulseLength", "Since"}));
    EXPECT_EQ(seen[1], (std::set<std::string>{"State", "StatusText"}));
    EXPECT_EQ(client.stateProperty(), "alarm");
}

TEST_F(BusFrontTest, ValuesOutOfRangeOrOfTheWrongTypeReachNeitherPolkitNorThePulse) {
    // Present and willing to allow, so an empty list of questions means that none was asked, not
    // that nobody could answer.
    FakePolkit polkit(bus.address());
    // Each pair breaks one limit and keeps the other: ports 0, 5 and -1 with a good pulse, then
    // pulses just outside 100 to 10000, zero, and the largest uint32 with a good port.
    const std::vector<std::pair<int, unsigned>> cases = {
        {0, 300}, {5, 300}, {-1, 300}, {1, 99}, {1, 10001}, {1, 0}, {1, 4294967295u}};
    for (const auto& [port, pulse] : cases) {
        std::string text;
        EXPECT_EQ(client.call("Apply", port, pulse, &text), bus::ErrorOutOfRange)
            << port << "/" << pulse;
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(client.call("SaveAsDefault", port, pulse), bus::ErrorOutOfRange);
    }
    EXPECT_EQ(client.callWrongType(), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(polkit.questions().empty());
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(BusFrontTest, PolkitIsAskedForTheCallerBeforeAnythingIsApplied) {
    FakePolkit polkit(bus.address());
    std::string text;
    EXPECT_EQ(client.call("Apply", 2, 500, &text), "");
    EXPECT_EQ(text, "OK ...");
    EXPECT_EQ(client.call("SaveAsDefault", 3, 10000), "");
    ASSERT_EQ(handler.calls.size(), 2u);
    EXPECT_EQ(std::tie(handler.calls[0].port, handler.calls[0].pulseMs, handler.calls[0].save),
              std::make_tuple(2, 500u, false));
    EXPECT_EQ(std::tie(handler.calls[1].port, handler.calls[1].pulseMs, handler.calls[1].save),
              std::make_tuple(3, 10000u, true));
    const auto asked = polkit.questions();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].subjectKind, "system-bus-name");
    // The question has to name the connection that called, not the service's own, or polkit would
    // judge the service.
    EXPECT_EQ(asked[0].busName, client.uniqueName());
    EXPECT_EQ(asked[0].action, bus::ConfigureAction);
    EXPECT_EQ(asked[0].flags, 1u); // a password may be asked for

    polkit.allow = false;
    // The earlier yes must not be reused: the fake reads allow at each question, so a refusal
    // shows that it was asked again.
    EXPECT_EQ(client.call("Apply", 4, 700, &text), bus::ErrorNotAuthorized);
    EXPECT_EQ(handler.calls.size(), 2u);

    polkit.allow = true;
    handler.outcome = {bus::ErrorPortFailed, "Tento COM port nelze otevřít!"};
    EXPECT_EQ(client.call("Apply", 4, 700, &text), bus::ErrorPortFailed);
    EXPECT_EQ(text, "Tento COM port nelze otevřít!");
}

// No FakePolkit is built, so nobody owns polkit's name on this bus. Being unable to ask has to
// count as a refusal.
TEST_F(BusFrontTest, WithoutPolkitNothingIsAuthorized) {
    EXPECT_EQ(client.call("Apply", 2, 500), bus::ErrorNotAuthorized);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(BusFrontTest, LinesGoOutOnlyWhileWatchedAndAtMostTenTimesASecond) {
    // Sent to nobody, yet kept: it is the state the first watcher is told below.
    front.setLines(true, false);
    EXPECT_TRUE(client.signalsSoFar().empty());

    client.watchLines(true);
    EXPECT_EQ(handler.watching, std::vector<bool>{true});
    auto seen = client.signalsSoFar();
    ASSERT_EQ(seen.size(), 1u); // a new watcher hears both at once
    EXPECT_EQ(seen[0], (std::set<std::string>{"Dtr", "Dsr"}));

    // Five flips inside one gap: one signal at its end, with the last state.
    for (int i = 0; i < 5; ++i) {
        clock.advance(10);
        // The flips end with both lines high after 50 ms. The last signal had Dtr high and Dsr
        // low, so Dsr alone differs when the 100 ms gap ends.
        front.setLines(i % 2 == 0, i % 2 == 0);
    }
    EXPECT_EQ(client.signalsSoFar().size(), 1u);
    clock.advanceTo(99);
    EXPECT_EQ(client.signalsSoFar().size(), 1u);
    clock.advanceTo(100);
    seen = client.signalsSoFar();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (std::set<std::string>{"Dsr"})); // Dtr ends where it began

    // The watcher goes away without a word: the lines stop.
    client.close();
    // The notice of the lost client comes through the event loop, so it is waited for; the second
    // entry is the false that follows the true above.
    EXPECT_TRUE(eventually([&] { return handler.watching.size() == 2; }));
    EXPECT_EQ(handler.watching.back(), false);
    EXPECT_FALSE(front.linesWatched());
}

TEST(BusFrontNoBus, ABusThatIsNotThereCostsOneLogLine) {
    ManualClock clock;
    RecordingHandler handler;
    BusFront front(clock, handler, "unix:path=/nonexistent/tikovar-test-bus");
    EXPECT_FALSE(front.start());
    ASSERT_EQ(handler.log.size(), 1u);
    EXPECT_NE(handler.log[0].find("not on the system bus"), std::string::npos);
    front.setState(runningState()); // and nothing else goes wrong
    front.setLines(true, true);
}

} // namespace

// tikovar --status against the real front end.
#include "service/StatusCheck.h"

namespace {

struct Check {
    int status;
    std::string line;
};

// The check blocks on its bus calls, which the front end answers from this thread's event loop, so
// it runs on another. Its output goes to a temporary file that is rewound and read back, up to
// 4095 bytes.
Check statusOf(const std::string& address, bool json) {
    auto run = std::async(std::launch::async, [&] {
        std::FILE* out = std::tmpfile();
        const int status = runStatusCheck(json, out, address);
        std::rewind(out);
        char buffer[4096] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
        std::fclose(out);
        return Check{status, std::string(buffer, n)};
    });
    EXPECT_TRUE(eventually(
        [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return run.get();
}

TEST(StatusCheck, OneLineAndTheMonitoringPluginsExitCodeForEachState) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // The daemon runs but no service has the name, which is UNKNOWN, exit code 3.
    EXPECT_EQ(statusOf(bus.address(), false).status, 3); // nobody there yet
    const Check unknown = statusOf(bus.address(), false);
    EXPECT_EQ(unknown.line.rfind("TIKOVAR UNKNOWN - ", 0), 0u) << unknown.line;

    ManualClock clock;
    RecordingHandler handler;
    BusFront front(clock, handler, bus.address());
    ASSERT_TRUE(front.start());
    bus::State s = runningState();
    s.alarmsTotal = 2;
    s.pulsesTotal = 1234;
    // Set before the wait, so the first answer other than 3 is already that of a running service.
    front.setState(s);
    // The name is taken asynchronously.
    ASSERT_TRUE(eventually([&] { return statusOf(bus.address(), false).status != 3; }));

    struct Case {
        std::string state, statusText, portFailure;
        int status;
        std::string line;
    };
    // After the bar comes performance data as value;warn;crit;min;max: 300ms;;;100;10000 has no
    // thresholds and the limits 100 and 10000, and c marks a counter. Exit codes are 0, 2 and 1
    // for running, alarm and a stop with a port failure.
    const Case cases[] = {
        {"running", "OK ...", "", 0,
         "TIKOVAR OK - OK ... - COM1 /dev/ttyUSB0 | pulse_length=300ms;;;100;10000 alarms=2c "
         "pulses=1234c\n"},
        {"alarm", "Chybí sledovací HW!", "", 2,
         "TIKOVAR CRITICAL - Chybí sledovací HW! - COM1 /dev/ttyUSB0 | "
         "pulse_length=300ms;;;100;10000 alarms=2c pulses=1234c\n"},
        {"stopped", "Tento COM port nelze otevřít!", "Port používá jiný program.", 1,
         "TIKOVAR WARNING - Tento COM port nelze otevřít! (Port používá jiný program.) - COM1 "
         "/dev/ttyUSB0 | pulse_length=300ms;;;100;10000 alarms=2c pulses=1234c\n"},
    };
    for (const Case& c : cases) {
        s.state = c.state;
        s.statusText = c.statusText;
        s.portFailure = c.portFailure;
        front.setState(s);
        const Check got = statusOf(bus.address(), false);
        EXPECT_EQ(got.status, c.status) << c.state;
        EXPECT_EQ(got.line, c.line);
    }

    // Still the loop's last state, stopped with a port failure, hence exit code 1. Dtr and Dsr are
    // false as no lines were set on this front end.
    const Check json = statusOf(bus.address(), true);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.line,
              "{\"AlarmsTotal\":2,\"Device\":\"/dev/ttyUSB0\",\"Dsr\":false,\"Dtr\":false,"
              "\"Port\":1,\"PortFailure\":\"Port používá jiný program.\",\"PulseLength\":300,"
              "\"PulsesTotal\":1234,\"Since\":1000,\"State\":\"stopped\","
              "\"StatusText\":\"Tento COM port nelze otevřít!\"}\n");
}

} // namespace
