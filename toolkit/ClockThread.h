#pragma once

#include "TimerFdClock.h"
#include "WorkQueue.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <thread>

namespace tk {

// The thread's loop ended on an error of the system: its timers tick no more.
class ThreadDied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A thread of its own with a clock and nothing else: it waits in poll() on the
// clock's timerfd and on a wake-up descriptor, so no display server, D-Bus or
// disk can hold its timers back. Everything that touches the clock or what its
// timers drive runs on it, through post() or call().
class ClockThread {
public:
    // poll(2), or a stand-in that fails as the system may.
    using PollFn = int (*)(pollfd*, nfds_t, int);
    explicit ClockThread(PollFn poll = ::poll);
    ClockThread(const ClockThread&) = delete;
    ClockThread& operator=(const ClockThread&) = delete;
    // Stops the thread after the work already posted; timers still armed never fire.
    ~ClockThread();

    TimerFdClock& clock() { return m_clock; }
    // Lets the thread end on its own after the work already posted, without
    // waiting for it: it may be stuck in a system call that has not returned.
    // The object must then never be destroyed, as the thread goes on using it.
    void abandon();

    // Work whose exception goes to the clock's error handler, as a timer's does.
    void post(std::function<void()> work) { m_queue.post(std::move(work)); }
    // Runs the work on the thread and waits for it; its exception is rethrown here.
    // Once the thread has died, the work runs on the caller's thread instead.
    void call(const std::function<void()>& work);
    // The thread's loop ended on an error of the system: its timers tick no more.
    bool dead() const { return m_dead; }
    bool onThread() const { return std::this_thread::get_id() == m_thread.get_id(); }
    // Real-time scheduling for the thread (SCHED_FIFO at the given priority),
    // where the system grants it; 0, or the errno of the refusal. Children it
    // starts get normal scheduling back.
    int requestRealtime(int priority);
    // The thread's id as the kernel knows it (gettid), for RealtimeKit.
    long threadId() const { return m_tid; }

private:
    // Far more than a tick's calls take.
    static constexpr std::size_t StackLockBytes = 128 * 1024;
    void run();
    void runPosted();
    void die(int error);

    TimerFdClock m_clock;
    WorkQueue m_queue;
    std::mutex m_mutex;
    std::condition_variable m_done;
    PollFn m_poll;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_dead{false};
    std::atomic<long> m_tid{0};
    std::thread m_thread;
};

} // namespace tk
