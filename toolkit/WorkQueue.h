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
    using Items = std::deque<std::function<void()>>;

    WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    int fd() const { return m_wakeFd; }
    void post(std::function<void()> work);
    // Wakes the watching thread with nothing posted.
    void wake();
    bool empty();
    // Runs what is queued, one item at a time, in order. An item's exception
    // goes to the caller; the items behind it stay queued and fd() readable,
    // so the watcher comes back for them.
    void runPosted();
    // The same for a watcher whose items may turn its loop inside them (a
    // nested event loop): while an item runs, those behind it keep fd()
    // readable, so that the inner loop runs them, in order, and what is
    // posted meanwhile after them.
    void runPostedNested();
    // Everything queued, for a watcher that runs it its own way; the next post
    // wakes it again.
    Items takePosted();

private:
    void clearWake();

    int m_wakeFd = -1;
    std::mutex m_mutex;
    Items m_queue;
};

} // namespace tk
