#include "JobThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tk {

struct JobThread::Job {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    std::exception_ptr error;
    // Where the outcome goes; null once the thread's owner is gone.
    JobThread* owner = nullptr;
};

JobThread::JobThread() = default;

JobThread::~JobThread() {
    if (m_job) {
        std::lock_guard lock(m_job->mutex);
        m_job->owner = nullptr;
    }
}

bool JobThread::start(std::function<void()> work, Done done) {
    if (m_job)
        return false;
    auto job = std::make_shared<Job>();
    job->owner = this;
    m_job = job;
    m_done = std::move(done);
    try {
        // Detached: a job that never returns must not keep the program from ending.
        std::thread([job, work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            // Let go of what the job held before anyone hears that it is over.
            work = nullptr;
            returned(job, error);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the job never ran.
        returned(job, std::current_exception());
    }
    return true;
}

void JobThread::returned(const std::shared_ptr<Job>& job, std::exception_ptr error) {
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->error = std::move(error);
    // Posted under the lock, so that the owner cannot go meanwhile.
    if (JobThread* owner = job->owner)
        owner->m_here.post([owner, job] { owner->deliver(job); });
    job->returned.notify_all();
}

void JobThread::deliver(const std::shared_ptr<Job>& job) {
    // finish() has delivered this one already.
    if (job != m_job)
        return;
    std::exception_ptr error;
    {
        std::lock_guard lock(job->mutex);
        error = job->error;
    }
    m_job.reset();
    Done done = std::exchange(m_done, nullptr);
    if (done)
        done(error);
}

bool JobThread::finish(int ms) {
    const std::shared_ptr<Job> job = m_job;
    if (!job)
        return true;
    {
        std::unique_lock lock(job->mutex);
        const auto over = [&] { return job->done; };
        if (ms < 0)
            job->returned.wait(lock, over);
        else if (!job->returned.wait_for(lock, std::chrono::milliseconds(ms), over))
            return false;
    }
    deliver(job);
    return true;
}

} // namespace tk
