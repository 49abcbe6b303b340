#pragma once

#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// Virtual time for tests: advance() fires every timer that falls due on the
// way, in deadline order, with now() standing at each deadline as it fires.
class ManualClock final : public tk::Clock {
public:
    tk::Nanos now() const override { return m_now; }
    std::int64_t ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_now).count();
    }

    void advanceTo(std::int64_t targetMs) {
        const tk::Nanos target = std::chrono::milliseconds(targetMs);
        for (;;) {
            // The earliest deadline of this clock and those that follow it; on a
            // tie, this clock's own timer first.
            tk::Timer* due = earliest();
            Follower* owner = nullptr;
            for (Follower& f : m_followers) {
                tk::Timer* theirs = f.clock->earliest();
                if (theirs && (!due || theirs->deadline() < due->deadline())) {
                    due = theirs;
                    owner = &f;
                }
            }
            if (!due || due->deadline() > target)
                break;
            if (due->deadline() > m_now)
                m_now = due->deadline();
            if (!owner) {
                // What this timer starts on another thread counts from now there too.
                keepFollowersAtNow();
                fire(due, m_now);
                continue;
            }
            ManualClock* theirs = owner->clock;
            const tk::Nanos at = m_now;
            owner->run([theirs, due, at] {
                theirs->m_now = at;
                theirs->fire(due, at);
            });
        }
        if (target > m_now)
            m_now = target;
        keepFollowersAtNow();
    }
    void advance(std::int64_t deltaMs) { advanceTo(ms() + deltaMs); }

    // Time passing without the loop running, as while a handler blocks.
    void stall(std::int64_t deltaMs) {
        m_now += std::chrono::milliseconds(deltaMs);
        keepFollowersAtNow();
    }

    // Another thread's clock kept at this one's time: its timers fire in
    // deadline order with this clock's own, each through run, which runs the
    // work on that thread and waits for it.
    using Runner = std::function<void(const std::function<void()>&)>;
    void addFollower(ManualClock& other, Runner run) {
        m_followers.push_back({&other, std::move(run)});
        keepFollowersAtNow();
    }
    void removeFollower(ManualClock& other) {
        std::erase_if(m_followers, [&](const Follower& f) { return f.clock == &other; });
    }

    // While set, starting a timer fails as when the system has none left.
    bool refuseTimers = false;

    // Whether any timer of this clock runs: one that would wake its thread.
    bool anyTimerRunning() const { return earliest() != nullptr; }

protected:
    bool acceptsTimers() const override { return !refuseTimers; }

private:
    struct Follower {
        ManualClock* clock;
        Runner run;
    };
    void keepFollowersAtNow() {
        for (Follower& f : m_followers) {
            ManualClock* theirs = f.clock;
            const tk::Nanos at = m_now;
            f.run([theirs, at] { theirs->m_now = at; });
        }
    }

    tk::Nanos m_now{0};
    std::vector<Follower> m_followers;
};
