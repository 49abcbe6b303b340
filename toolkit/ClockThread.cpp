#include "ClockThread.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tk {

ClockThread::ClockThread() {
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
        throw std::runtime_error(std::string("Cannot create a thread: ") + std::strerror(errno));
    m_thread = std::thread([this] { run(); });
}

ClockThread::~ClockThread() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_wakeFd);
}

void ClockThread::post(std::function<void()> work) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(work));
    }
    if (wasEmpty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(m_wakeFd, &one, sizeof one);
    }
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

void ClockThread::runPosted() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(m_wakeFd, &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_queue);
    }
    for (auto& work : batch)
        work();
}

void ClockThread::run() {
    pollfd fds[2] = {{m_clock.fd(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            runPosted();
            std::lock_guard lock(m_mutex);
            if (m_stopping && m_queue.empty())
                break;
        }
        if (fds[0].revents & POLLIN)
            m_clock.fireDue();
    }
}

} // namespace tk
