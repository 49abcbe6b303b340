#pragma once

#include "fakes/Waiting.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Holds a save at the disk, as a network share that hangs does, until the test
// releases it. Built on the test's thread: a save that comes on that same
// thread is noted and let through, as holding it would hang the test.
class SaveGate {
public:
    // In the save, on whatever thread runs it.
    void hold() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_savedOn = std::this_thread::get_id();
        m_changed.notify_all();
        if (m_savedOn == m_asker)
            return;
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Waits until a save has come; a guard against a hang, not a timing bound.
    bool waitEntered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(HangGuardMs),
                                  [this] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool savedOnTheTestsThread() {
        std::lock_guard lock(m_mutex);
        return m_entered && m_savedOn == m_asker;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
    const std::thread::id m_asker = std::this_thread::get_id();
    std::thread::id m_savedOn;
};

// The two ends of a save that a test holds: written, or refused by a full disk.
struct SaveOutcome {
    const char* name;
    bool diskFull;
};
inline constexpr SaveOutcome SaveOutcomes[] = {{"saved", false}, {"refused by a full disk", true}};
