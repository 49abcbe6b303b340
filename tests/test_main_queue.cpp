#include "fakes/MainQueueItems.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using MainQueueTest = MainQueueFixture;

// The exception is recorded, as where no box can be shown; the window's
// error box, whose loop must keep the queue running, is in test_error_box.cpp.
TEST_F(MainQueueTest, AnItemThatThrowsLeavesTheQueueRunning) {
    expectAThrowLeavesTheQueueRunning();
}

// An item that opens a nested loop (a message box, the tray menu) holds back
// neither the items queued behind it nor what the other thread posts while the
// loop turns: all of them run inside it, in order.
TEST_F(MainQueueTest, ANestedLoopRunsTheItemsBehindAndLaterPosts) {
    QEventLoop loop;
    std::promise<void> nested;
    std::thread other([&] {
        queue.post(item("opens", [&] {
            ++depth;
            nested.set_value();
            // A guard against a hang, should the items behind never come.
            QTimer::singleShot(HangGuardMs, &loop, &QEventLoop::quit);
            loop.exec();
            --depth;
            ran.push_back({"closed", false});
        }));
        queue.post(item("1"));
        queue.post(item("2"));
        nested.get_future().wait();
        queue.post(item("3"));
        queue.post(item("4", [&] { loop.quit(); }));
    });
    const bool done = eventually([&] { return ran.size() == 6; });
    other.join();
    ASSERT_TRUE(done) << ran.size() << " items ran";
    EXPECT_EQ(names(), (std::vector<std::string>{"opens", "1", "2", "3", "4", "closed"}));
    for (std::size_t i = 1; i + 1 < ran.size(); ++i) {
        EXPECT_TRUE(ran[i].nested) << ran[i].name << " waited for the loop to end";
    }
}

} // namespace
