// The window's side of the service's bus: ServiceClient against the real
// front end, both on this loop, over a private bus.
#include "fakes/ManualClock.h"
#include "fakes/PrivateBus.h"
#include "fakes/RecordingHandler.h"
#include "fakes/Waiting.h"
#include "service/BusFront.h"
#include "window/ServiceClient.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Keeps every callback in arrival order as one list of strings, so a test can compare the whole
// sequence and not just the last state.
struct SeenByWindow final : ServiceClient::Listener {
    void serviceShown(const bus::State& s) override { events.push_back("shown " + s.state); }
    void serviceChanged(const bus::State& s) override { events.push_back("changed " + s.state); }
    void serviceGone() override { events.push_back("gone"); }
    std::vector<std::string> events;
};

class ServiceClientTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without a bus to
    // connect to.
    void SetUp() override { ASSERT_FALSE(bus.address().empty()); }
    QDBusConnection connection() {
        return QDBusConnection::connectToBus(QString::fromStdString(bus.address()),
                                             QStringLiteral("window-test"));
    }
    // Qt keeps connections by name. Left open, this one would be handed to the next test, still
    // tied to the bus of the test before.
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("window-test")); }

    PrivateBus bus;
    ManualClock clock;
    RecordingHandler handler;
    SeenByWindow seen;
};

TEST_F(ServiceClientTest, TheWindowFollowsTheServiceAsItComesChangesAndGoes) {
    ServiceClient client(seen, connection());
    // One turn of the loop gives a premature notice the chance to arrive; without it the empty
    // list would prove little.
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.events.empty());
    EXPECT_FALSE(client.serviceThere());
    {
        // The block's end destroys this front, and that is how the service goes away.
        BusFront front(clock, handler, bus.address());
        // Set before start(), so the first state the window is shown is already "running".
        front.setState(runningState());
        ASSERT_TRUE(front.start());
        ASSERT_TRUE(eventually([&] { return client.serviceThere(); }));
        EXPECT_EQ(client.state()->statusText, "OK ...");
        EXPECT_EQ(client.state()->device, "/dev/ttyUSB0");
        bus::State alarm = runningState();
        alarm.state = bus::StateAlarm;
        alarm.statusText = "Chybí sledovací HW!";
        alarm.alarmsTotal = 1;
        front.setState(alarm);
        ASSERT_TRUE(eventually([&] { return client.state()->state == bus::StateAlarm; }));
        EXPECT_EQ(client.state()->statusText, "Chybí sledovací HW!");
        EXPECT_EQ(client.state()->alarmsTotal, 1u);

        client.watchLines(true);
        // Compares the whole vector, so a second request to watch would fail as well as a missing
        // one.
        ASSERT_TRUE(eventually([&] { return handler.watching == std::vector<bool>{true}; }));
        front.setLines(true, true);
        clock.advance(BusFront::LinesGapMs);
        ASSERT_TRUE(eventually([&] { return client.state()->dtr && client.state()->dsr; }));
    }
    // The wait must come before the next front: otherwise serviceThere() could still be true from
    // the old one and the later check would pass at once.
    ASSERT_TRUE(eventually([&] { return !client.serviceThere(); }));
    // Back again, as after a restart: shown anew, and the lines asked for again.
    BusFront again(clock, handler, bus.address());
    again.setState(runningState());
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(eventually([&] { return client.serviceThere(); }));
    // watchLines(true) was called only once, on the first front, so the client itself must repeat
    // the request.
    EXPECT_TRUE(eventually([&] { return again.linesWatched(); }));
    // The lines' signals repeat a state; what matters is the order of the states.
    std::vector<std::string> states;
    // Drops only neighbouring repeats: "changed alarm" twice running counts once, while the second
    // "shown running" stays because "gone" lies between.
    for (const std::string& e : seen.events)
        if (states.empty() || states.back() != e)
            states.push_back(e);
    // Cuts off whatever follows the second "shown running"; the min keeps a shorter list from
    // being padded with empty strings.
    states.resize(std::min<std::size_t>(states.size(), 4));
    EXPECT_EQ(states, (std::vector<std::string>{"shown running", "changed alarm", "gone",
                                                "shown running"}));
}

TEST_F(ServiceClientTest, ApplyFromTheWindowGoesThroughPolkitToTheService) {
    FakePolkit polkit(bus.address());
    BusFront front(clock, handler, bus.address());
    // Here the service is up before the client exists, the reverse of the test above.
    ASSERT_TRUE(front.start());
    ServiceClient client(seen, connection());
    ASSERT_TRUE(eventually([&] { return client.serviceThere(); }));

    std::vector<bus::Outcome> answers;
    client.apply(2, 500, false, [&](const bus::Outcome& o) { answers.push_back(o); });
    ASSERT_TRUE(eventually([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].error, "");
    EXPECT_EQ(answers[0].message, "OK ...");
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].pulseMs, 500u);

    polkit.allow = false;
    client.apply(2, 700, true, [&](const bus::Outcome& o) { answers.push_back(o); });
    ASSERT_TRUE(eventually([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1].error, bus::ErrorNotAuthorized);
    // Still one call: the refused Apply with 700 was answered without reaching the handler.
    EXPECT_EQ(handler.calls.size(), 1u);
}

} // namespace
