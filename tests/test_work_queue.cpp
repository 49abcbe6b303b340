#include "fakes/EventErrors.h"
#include "fakes/Waiting.h"
#include "toolkit/MainQueue.h"
#include "window/Application.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What ran on the window's thread, in order, and whether inside the loop that
// an item opened; the items themselves come from a second thread.
struct Ran {
    std::string name;
    bool nested;
};

struct MainQueueTest : ::testing::Test {
    tk::MainQueue queue;
    std::vector<Ran> ran;
    int depth = 0;

    // An item that records itself, then does what it is given.
    std::function<void()> item(std::string name, std::function<void()> then = {}) {
        return [this, name = std::move(name), then = std::move(then)] {
            ran.push_back({name, depth > 0});
            if (then)
                then();
        };
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& r : ran)
            out.push_back(r.name);
        return out;
    }
};

std::string messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

void closeErrorBox() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        box->accept();
}

// An item that throws (a fork refused at the alarm's sound) neither stops the
// queue nor loses a post: the items behind it and everything the other thread
// posts later still run, in order, and the exception reaches the handler. The
// program's handler is the error box, whose loop must keep the queue running.
TEST_F(MainQueueTest, AnItemThatThrowsLeavesTheQueueRunning) {
    for (const bool inErrorBox : {false, true}) {
        SCOPED_TRACE(inErrorBox ? "shown in the error box" : "recorded");
        ran.clear();
        std::vector<std::string> errors;
        EventErrorHandler handler([&](std::exception_ptr error) {
            errors.push_back(messageOf(error));
            if (!inErrorBox)
                return;
            ++depth;
            // A guard against a hang, should the queue stay stuck behind the box.
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, closeErrorBox);
            guard.start(HangGuardMs);
            TApplication::ShowException(error);
            --depth;
        });
        std::promise<void> secondRan;
        bool released = false;
        std::thread other([&] {
            queue.post(item("throws",
                            [] { throw std::runtime_error("Resource temporarily unavailable"); }));
            queue.post(item("1"));
            queue.post(item("2", [&] {
                released = true;
                secondRan.set_value();
            }));
            secondRan.get_future().wait();
            queue.post(item("3"));
            queue.post(item("4", [] { closeErrorBox(); }));
        });
        const bool done = eventually([&] { return ran.size() == 5 && depth == 0; });
        // Lets the other thread end when the queue stalled before "2".
        if (!released)
            secondRan.set_value();
        other.join();
        ASSERT_TRUE(done) << ran.size() << " items ran";
        EXPECT_EQ(names(), (std::vector<std::string>{"throws", "1", "2", "3", "4"}));
        EXPECT_EQ(errors, std::vector<std::string>{"Resource temporarily unavailable"});
        for (const auto& r : ran) {
            if (inErrorBox && r.name != "throws") {
                EXPECT_TRUE(r.nested) << r.name << " waited for the error box";
            }
        }
    }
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
