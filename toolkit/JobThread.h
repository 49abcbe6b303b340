#pragma once

#include "MainQueue.h"

#include <exception>
#include <functional>
#include <memory>

namespace tk {

// One job at a time on a thread of its own, its outcome handed back to the
// thread that started it: a file system that hangs (a network share that
// stopped answering) holds that thread, while the loop that asked goes on
// answering. What the job makes reaches done through what both share; the
// job's end comes before done runs.
class JobThread {
public:
    // Null when the job returned; else what it threw, or why it never ran.
    using Done = std::function<void(std::exception_ptr error)>;

    JobThread();
    // A job still under way is left to end by itself; its outcome goes nowhere.
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Runs work on a thread of its own, which lets go of it (and all it holds)
    // as it returns; done runs afterwards on this thread, from its event loop
    // or from finish(). False, and nothing started, while another job is under way.
    bool start(std::function<void()> work, Done done);
    bool busy() const { return m_job != nullptr; }
    // Waits up to ms (for good when negative) for the job under way to return;
    // when it did, its done runs here and now. True when none is left under way.
    bool finish(int ms);

private:
    struct Job;
    // On the job's thread, as the job returns.
    static void returned(const std::shared_ptr<Job>& job, std::exception_ptr error);
    void deliver(const std::shared_ptr<Job>& job);

    MainQueue m_here;
    std::shared_ptr<Job> m_job;
    Done m_done;
};

} // namespace tk
