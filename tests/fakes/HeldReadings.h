#pragma once

#include "fakes/Waiting.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// The settings file's readings (or writes) held at their start, as a network
// share that hangs holds them, each until the test lets it go. Made on the test's thread
// and armed once the start-up has read the file: a reading on the test's own
// thread after that is counted and let through, as holding it would hang the
// test, and no wait for a reading succeeds any more.
class HeldReadings {
public:
    // What is held, for the messages: "reading", "write".
    explicit HeldReadings(std::string what = "reading") : m_what(std::move(what)) {}

    // For tk::ProfileHooks::reading. It keeps the readings alive for a reading
    // that outlives the test's part.
    static std::function<void()> hook(const std::shared_ptr<HeldReadings>& readings) {
        return [readings] { readings->reading(); };
    }

    void arm() {
        std::lock_guard lock(m_mutex);
        m_armed = true;
    }
    // Runs the event loop until the nth reading since arm() (from 1) has come:
    // a guard against a hang, not a timing bound.
    ::testing::AssertionResult waitFor(int n) {
        const bool came = eventually([&] {
            std::lock_guard lock(m_mutex);
            return m_count >= n || m_onTheTestsThread;
        });
        if (onTheTestsThread())
            return ::testing::AssertionFailure()
                   << "a " << m_what << " ran on the test's thread, the main loop's";
        if (!came)
            return ::testing::AssertionFailure() << m_what << " " << n << " never came";
        return ::testing::AssertionSuccess();
    }
    // The readings up to the nth return.
    void release(int n) {
        std::lock_guard lock(m_mutex);
        m_released = n;
        m_changed.notify_all();
    }
    int count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    bool onTheTestsThread() {
        std::lock_guard lock(m_mutex);
        return m_onTheTestsThread;
    }

private:
    void reading() {
        std::unique_lock lock(m_mutex);
        if (!m_armed)
            return;
        const int n = ++m_count;
        if (std::this_thread::get_id() == m_asker) {
            m_onTheTestsThread = true;
            return;
        }
        m_changed.wait(lock, [&] { return m_released >= n; });
    }

    const std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    int m_count = 0;
    int m_released = 0;
    bool m_onTheTestsThread = false;
    const std::thread::id m_asker = std::this_thread::get_id();
};
