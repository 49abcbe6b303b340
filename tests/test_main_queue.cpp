#include "fakes/MainQueueItems.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <memory>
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

// Closed when what its items are for is gone (a pulse thread left behind,
// stuck, as the window goes): nothing queued before or posted after runs, and
// each item is let go on the window's thread, where its captures belong.
TEST_F(MainQueueTest, AClosedQueueRunsNothingAndLetsItsItemsGoOnItsThread) {
    struct Gone {
        explicit Gone(std::vector<std::thread::id>* w) : where(w) {}
        Gone(const Gone&) = delete;
        Gone& operator=(const Gone&) = delete;
        ~Gone() { where->push_back(std::this_thread::get_id()); }
        std::vector<std::thread::id>* where;
    };
    std::vector<std::thread::id> letGo;
    auto post = [&](std::string name) {
        auto gone = std::make_shared<Gone>(&letGo);
        queue.post([gone, run = item(std::move(name))] { run(); });
    };
    std::thread([&] { post("before"); }).join();
    queue.close();
    std::thread([&] { post("after"); }).join();
    ASSERT_TRUE(eventually([&] { return letGo.size() == 2; })) << letGo.size() << " let go";
    EXPECT_TRUE(ran.empty()) << ran.front().name << " ran";
    for (const std::thread::id id : letGo)
        EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace
