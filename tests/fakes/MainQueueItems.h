#pragma once

#include "fakes/EventErrors.h"
#include "fakes/Waiting.h"
#include "toolkit/MainQueue.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Items posted to a MainQueue from a second thread and recorded as they run
// on this one, in order, and whether inside a loop that an item opened.
struct MainQueueFixture : ::testing::Test {
    struct Ran {
        std::string name;
        bool nested;
    };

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

    static std::string messageOf(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // An item that throws (a fork refused at the alarm's sound) neither stops
    // the queue nor loses a post: the items behind it and everything the other
    // thread posts later still run, in order, and the exception reaches the
    // handler, which records it and then shows it when `show` is given (a
    // loop of its own, such as the error box's, that `dismiss` ends). The
    // items after the throw then run inside that loop.
    void expectAThrowLeavesTheQueueRunning(std::function<void(std::exception_ptr)> show = {},
                                           std::function<void()> dismiss = {}) {
        std::vector<std::string> errors;
        EventErrorHandler handler([&](std::exception_ptr error) {
            errors.push_back(messageOf(error));
            if (!show)
                return;
            ++depth;
            show(error);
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
            queue.post(item("4", dismiss));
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
            if (show && r.name != "throws") {
                EXPECT_TRUE(r.nested) << r.name << " waited for the handler's loop";
            }
        }
    }
};
