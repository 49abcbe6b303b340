#include "fakes/ManualClock.h"
#include "fakes/Waiting.h"
#include "toolkit/ClockThread.h"
#include "toolkit/RealClock.h"
#include "toolkit/SparseFlag.h"
#include "toolkit/Timer.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TimerTest : ::testing::Test {
    ManualClock clock;
    std::vector<std::string> log;

    std::function<void()> logger(std::string name) {
        return [this, name] { log.push_back(name + "@" + std::to_string(clock.ms())); };
    }
};

using Log = std::vector<std::string>;

TEST_F(TimerTest, TicksOnWholePeriodsFromStart) {
    tk::Timer t(clock, logger("t"));
    t.setInterval(100);
    clock.advanceTo(30);
    t.start();
    clock.advanceTo(400);
    EXPECT_EQ(log, (Log{"t@130", "t@230", "t@330"}));
    EXPECT_TRUE(t.isActive());
}

TEST_F(TimerTest, IsCreatedStoppedWithTheDefaultInterval) {
    tk::Timer t(clock, logger("t"));
    EXPECT_FALSE(t.isActive());
    EXPECT_EQ(t.interval(), 1000);
    clock.advanceTo(5000);
    EXPECT_TRUE(log.empty());
}

// Each row changes the timer at 50 ms into a 100 ms countdown started at 0.
struct RuleCase {
    const char* name;
    std::function<void(tk::Timer&)> change;
    Log expected;
};

TEST_F(TimerTest, StartStopAndIntervalRules) {
    const std::vector<RuleCase> cases = {
        {"start while running keeps the countdown",
         [](tk::Timer& t) { t.start(); },
         {"t@100", "t@200"}},
        {"the same interval keeps the countdown",
         [](tk::Timer& t) { t.setInterval(100); },
         {"t@100", "t@200"}},
        {"a new interval restarts the countdown",
         [](tk::Timer& t) { t.setInterval(120); },
         {"t@170"}},
        {"stop discards the countdown", [](tk::Timer& t) { t.stop(); }, {}},
        {"stop then start counts afresh",
         [](tk::Timer& t) {
             t.stop();
             t.start();
         },
         {"t@150"}},
        {"an interval set while stopped is only stored",
         [](tk::Timer& t) {
             t.stop();
             t.setInterval(30);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock local;
        Log got;
        tk::Timer t(local, [&] { got.push_back("t@" + std::to_string(local.ms())); });
        t.setInterval(100);
        t.start();
        local.advanceTo(50);
        c.change(t);
        local.advanceTo(200);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(TimerTest, StoredIntervalAppliesAtTheNextStart) {
    tk::Timer t(clock, logger("t"));
    t.setInterval(30);
    clock.advanceTo(10);
    t.start();
    clock.advanceTo(70);
    EXPECT_EQ(log, (Log{"t@40", "t@70"}));
}

TEST_F(TimerTest, LateTickComesOnceAndKeepsItsPhase) {
    tk::Timer slow(clock, [&] { clock.stall(350); });
    tk::Timer t(clock, logger("t"));
    slow.setInterval(1000);
    t.setInterval(100);
    slow.start();
    t.start();
    clock.advanceTo(1000); // slow fires at 1000 and blocks until 1350
    clock.advanceTo(1550);
    // Ticks due at 1000 (after slow), 1100, 1200 and 1300 collapse into one.
    EXPECT_EQ(log, (Log{"t@100", "t@200", "t@300", "t@400", "t@500", "t@600", "t@700", "t@800",
                        "t@900", "t@1350", "t@1400", "t@1500"}));
}

TEST_F(TimerTest, DueTimersFireInDeadlineOrderTiesByArming) {
    tk::Timer a(clock, logger("a"));
    tk::Timer b(clock, logger("b"));
    tk::Timer c(clock, logger("c"));
    a.setInterval(300);
    b.setInterval(100);
    c.setInterval(150);
    c.start();
    a.start();
    b.start();
    clock.advanceTo(300);
    EXPECT_EQ(log, (Log{"b@100", "c@150", "b@200", "a@300", "c@300", "b@300"}));
}

TEST_F(TimerTest, HandlerMayStopOrRetimeOtherTimers) {
    tk::Timer other(clock, logger("other"));
    tk::Timer driver(clock, [&] {
        log.push_back("driver@" + std::to_string(clock.ms()));
        other.stop();
        other.start();
    });
    other.setInterval(150);
    driver.setInterval(100);
    other.start();
    driver.start();
    clock.advanceTo(350);
    // other is restarted at every driver tick and so never reaches its deadline.
    EXPECT_EQ(log, (Log{"driver@100", "driver@200", "driver@300"}));
}

TEST_F(TimerTest, ErrorInHandlerIsReportedAndTheTimerGoesOn) {
    std::vector<std::string> errors;
    clock.setErrorHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            errors.push_back(ex.what() + std::string("@") + std::to_string(clock.ms()));
        }
    });
    tk::Timer t(clock, [] { throw std::runtime_error("boom"); });
    t.setInterval(100);
    t.start();
    clock.advanceTo(200);
    EXPECT_EQ(errors, (Log{"boom@100", "boom@200"}));
    EXPECT_TRUE(t.isActive());
}

TEST_F(TimerTest, ZeroIntervalRunsButNeverTicks) {
    tk::Timer t(clock, logger("t"));
    t.setInterval(0);
    t.start();
    clock.advanceTo(10000);
    EXPECT_TRUE(t.isActive());
    EXPECT_TRUE(log.empty());
}

// A flag that flips every 100 ms for five seconds, passed on at most once a
// second: what a screen reader hears of an LED at a short pulse.
TEST_F(TimerTest, SparseFlagPassesOnAtMostOncePerGap) {
    std::vector<std::pair<std::int64_t, bool>> heard;
    tk::SparseFlag flag(clock, 1000, false, [&](bool v) { heard.emplace_back(clock.ms(), v); });
    for (int i = 0; i < 50; ++i) {
        flag.set(i % 2 == 0);
        clock.advance(100);
    }
    // At 0, 1000, ... 5000 ms, each a change from the one before.
    ASSERT_EQ(heard.size(), 6u);
    EXPECT_EQ(heard.front(), std::make_pair(std::int64_t{0}, true)); // the first change at once
    for (std::size_t i = 1; i < heard.size(); ++i) {
        EXPECT_GE(heard[i].first - heard[i - 1].first, 1000) << i;
        EXPECT_NE(heard[i].second, heard[i - 1].second) << i;
    }
    // The value it rests at comes within the gap, and then nothing more.
    clock.advance(1000);
    EXPECT_EQ(heard.back().second, flag.value());
    const std::size_t settled = heard.size();
    clock.advance(5000);
    EXPECT_EQ(heard.size(), settled);
}

TEST_F(TimerTest, SparseFlagIsSilentWhileMutedAndCatchesUpAfter) {
    std::vector<std::pair<std::int64_t, bool>> heard;
    tk::SparseFlag flag(clock, 1000, false, [&](bool v) { heard.emplace_back(clock.ms(), v); });
    flag.setMuted(true);
    for (int i = 0; i < 31; ++i) {
        flag.set(i % 2 == 0);
        clock.advance(100);
    }
    EXPECT_TRUE(heard.empty());
    flag.setMuted(false);
    EXPECT_EQ(heard, (std::vector<std::pair<std::int64_t, bool>>{{3100, true}}));

    // A change undone within the gap is not heard at all.
    flag.set(false);
    flag.set(true);
    clock.advance(2000);
    EXPECT_EQ(heard.size(), 1u);
    // Muted while it waits for the gap, a change is heard only once unmuted.
    flag.set(false);
    flag.set(true);
    flag.setMuted(true);
    clock.advance(5000);
    EXPECT_EQ(heard.size(), 2u);
    flag.setMuted(false);
    EXPECT_EQ(heard.back(), std::make_pair(std::int64_t{10100}, true));
}

// The real clock on the Qt event loop: both timers fire, earlier deadline first.
// No timing is asserted here; accuracy is measured by the pulse benchmark.
TEST(RealClockTest, FiresTimersFromTheEventLoopInDeadlineOrder) {
    tk::RealClock clock;
    QEventLoop loop;
    Log order;
    tk::Timer late(clock, nullptr);
    tk::Timer early(clock, nullptr);
    late.setOnTimer([&] {
        order.push_back("late");
        late.stop();
        loop.quit();
    });
    early.setOnTimer([&] {
        order.push_back("early");
        early.stop();
    });
    late.setInterval(20);
    early.setInterval(2);
    late.start();
    early.start();
    QTimer::singleShot(HangGuardMs, &loop, [&] { loop.exit(1); }); // guard against a hang only
    EXPECT_EQ(loop.exec(), 0);
    EXPECT_EQ(order, (Log{"early", "late"}));
}

} // namespace

namespace {

// Fails once the test says so, as poll() may when the system runs short.
std::atomic<bool> g_pollFails{false};
int pollThatFails(pollfd* fds, nfds_t n, int timeout) {
    if (!g_pollFails)
        return ::poll(fds, n, timeout);
    errno = ENOMEM;
    return -1;
}

} // namespace

// The pulse thread whose wait fails: the failure reaches the timers' error
// handler, never silence, and the thread's callers do not hang after it.
TEST(ClockThreadTest, AWaitThatFailsIsReportedAndCallsStillReturn) {
    std::mutex mutex;
    std::condition_variable reported;
    std::string message;
    tk::ClockThread thread(pollThatFails);
    thread.call([&] {
        thread.clock().setErrorHandler([&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                message = e.what();
            }
            reported.notify_all();
        });
    });
    // The wait under way ends with this work; the next one fails.
    g_pollFails = true;
    thread.post([] {});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, std::chrono::milliseconds(HangGuardMs),
                                      [&] { return !message.empty(); }));
    }
    EXPECT_NE(message.find("Cannot allocate memory"), std::string::npos) << message;
    EXPECT_TRUE(thread.dead());
    bool ran = false;
    thread.call([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// Work posted to the pulse thread that throws goes where a timer's exception
// goes, and the thread runs what is posted after it.
TEST(ClockThreadTest, WorkThatThrowsIsReportedAndTheQueueGoesOn) {
    std::vector<std::string> messages;
    std::vector<int> ran;
    std::promise<void> allRan;
    tk::ClockThread thread;
    thread.call([&] {
        thread.clock().setErrorHandler([&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                messages.push_back(e.what());
            }
        });
    });
    thread.post([] { throw std::runtime_error("first"); });
    thread.post([&] { ran.push_back(1); });
    thread.post([] { throw std::runtime_error("second"); });
    thread.post([&] { ran.push_back(2); });
    thread.post([&] { allRan.set_value(); });
    ASSERT_EQ(allRan.get_future().wait_for(std::chrono::milliseconds(HangGuardMs)),
              std::future_status::ready);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(thread.dead());
}
