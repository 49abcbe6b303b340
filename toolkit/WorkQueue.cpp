/*
 * Hands closures to the watching thread through a deque under a mutex, with an eventfd as the
 * signal. A post signals only when it finds the deque empty, so a drain must either empty it or
 * signal again for what it leaves. The drains clear the signal before they look at the deque; the
 * other order could swallow the wake-up of an item posted in between.
 */
#include "WorkQueue.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace tk {

WorkQueue::WorkQueue() {
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
        throw std::runtime_error(std::string("Cannot create a queue: ") + std::strerror(errno));
}

WorkQueue::~WorkQueue() {
    ::close(m_wakeFd);
}

void WorkQueue::wake() {
    const std::uint64_t one = 1;
    // Fails only when the counter is near its maximum, and then fd() is readable anyway.
    [[maybe_unused]] const auto n = ::write(m_wakeFd, &one, sizeof one);
}

void WorkQueue::post(std::function<void()> work) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(work));
    }
    if (wasEmpty)
        wake();
}

bool WorkQueue::empty() {
    std::lock_guard lock(m_mutex);
    return m_queue.empty();
}

void WorkQueue::clearWake() {
    std::uint64_t count = 0;
    // One read resets the counter however many wakes it holds; at zero it fails at once, since the
    // descriptor is non-blocking.
    [[maybe_unused]] const auto n = ::read(m_wakeFd, &count, sizeof count);
}

void WorkQueue::runPosted() {
    clearWake();
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty())
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            // Runs with the mutex released, so an item may itself post.
            work();
        } catch (...) {
            // The wake-up was read already, and a post only wakes an empty queue.
            if (!empty())
                wake();
            throw;
        }
    }
}

void WorkQueue::runPostedNested() {
    clearWake();
    for (;;) {
        std::function<void()> work;
        bool more = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty())
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
            more = !m_queue.empty();
        }
        // A post wakes only an empty queue.
        if (more)
            wake();
        work();
    }
}

WorkQueue::Items WorkQueue::takePosted() {
    clearWake();
    std::lock_guard lock(m_mutex);
    return std::exchange(m_queue, {});
}

} // namespace tk
