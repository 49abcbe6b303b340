#include "ClockThread.h"

#include <cerrno>
#include <exception>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace tk {

ClockThread::ClockThread() {
    m_thread = std::thread([this] {
        m_tid = static_cast<long>(::gettid());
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

void ClockThread::call(const std::function<void()>& work) {
    if (onThread()) {
        work();
        return;
    }
    std::exception_ptr error;
    bool done = false;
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
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return done; });
    }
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

void ClockThread::run() {
    pollfd fds[2] = {{m_clock.fd(), POLLIN, 0}, {m_queue.fd(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            m_queue.runPosted();
            if (m_stopping && m_queue.empty())
                break;
        }
        if (fds[0].revents & POLLIN)
            m_clock.fireDue();
    }
}

} // namespace tk
