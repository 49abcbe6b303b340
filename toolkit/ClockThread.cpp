#include "ClockThread.h"

#include "MemoryLock.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tk {

ClockThread::ClockThread(PollFn poll) : m_poll(poll) {
    m_thread = std::thread([this] {
        m_tid = static_cast<long>(::gettid());
        // The ticks' stack, resident before the first of them; best effort.
        lockStackTop(StackLockBytes);
        run();
    });
    // Known before anyone asks for it.
    call([] {});
}

ClockThread::~ClockThread() {
    m_stopping = true;
    m_queue.wake();
    m_thread.join();
}

void ClockThread::abandon() {
    m_stopping = true;
    m_queue.wake();
    m_thread.detach();
}

void ClockThread::call(const std::function<void()>& work) {
    if (onThread()) {
        work();
        return;
    }
    std::exception_ptr error;
    bool done = false;
    std::unique_lock gate(m_mutex);
    if (m_dead) {
        // Nothing runs there any more, so nothing can race the work here.
        gate.unlock();
        work();
        return;
    }
    post([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(m_mutex);
        done = true;
        m_done.notify_all();
    });
    m_done.wait(gate, [&] { return done; });
    gate.unlock();
    if (error)
        std::rethrow_exception(error);
}

int ClockThread::requestRealtime(int priority) {
    int result = 0;
    call([&] {
        sched_param param{};
        param.sched_priority = priority;
        result =
            ::pthread_setschedparam(::pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    });
    return result;
}

void ClockThread::die(int error) {
    {
        std::lock_guard lock(m_mutex);
        m_dead = true;
    }
    // What was posted before still runs, so that no caller waits for ever.
    while (!m_queue.empty())
        runPosted();
    // Never silent: the timers' error handler tells the program, which decides.
    m_clock.reportError(std::make_exception_ptr(
        ThreadDied(std::string("The pulse has stopped: its thread cannot wait (") +
                   std::strerror(error) + ")")));
}

void ClockThread::runPosted() {
    try {
        m_queue.runPosted();
    } catch (...) {
        // As for a timer's handler: reported, and the thread goes on. The
        // items behind it are still queued and the queue's fd readable.
        m_clock.reportError(std::current_exception());
    }
}

void ClockThread::run() {
    pollfd fds[2] = {{m_clock.fd(), POLLIN, 0}, {m_queue.fd(), POLLIN, 0}};
    for (;;) {
        if (m_poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            die(errno);
            return;
        }
        if (fds[1].revents & POLLIN) {
            runPosted();
            if (m_stopping && m_queue.empty())
                break;
        }
        if (fds[0].revents & POLLIN)
            m_clock.fireDue();
    }
}

} // namespace tk
