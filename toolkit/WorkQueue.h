#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace tk {

// Work handed from any thread to the one thread that watches fd(): an eventfd
// that turns readable when the queue goes from empty to not empty, so its
// loop wakes once per batch, not once per item.
class WorkQueue {
public:
    WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    int fd() const { return m_wakeFd; }
    void post(std::function<void()> work);
    // Wakes the watching thread with nothing posted.
    void wake();
    bool empty();
    // Runs what is queued, one item at a time: an item may open a nested loop
    // that comes back here, and the queue must still run in order.
    void runPosted();

private:
    int m_wakeFd = -1;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
};

} // namespace tk
