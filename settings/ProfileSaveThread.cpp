#include "ProfileSaveThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tk {

struct ProfileSaveThread::Job {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    std::exception_ptr error;
    // Where the outcome goes; null once the saver is gone.
    ProfileSaveThread* owner = nullptr;
};

ProfileSaveThread::ProfileSaveThread() = default;

ProfileSaveThread::~ProfileSaveThread() {
    if (m_job) {
        std::lock_guard lock(m_job->mutex);
        m_job->owner = nullptr;
    }
}

bool ProfileSaveThread::start(std::shared_ptr<ProfileFile> file, std::vector<ProfileEdit> edits,
                              Done done) {
    if (m_job)
        return false;
    auto job = std::make_shared<Job>();
    job->owner = this;
    m_job = job;
    m_done = std::move(done);
    try {
        // Detached: a save that never returns must not keep the program from ending.
        std::thread([job, file = std::move(file), edits = std::move(edits)]() mutable {
            std::exception_ptr error;
            try {
                file->write(edits);
            } catch (...) {
                error = std::current_exception();
            }
            // Let go of the file before anyone hears that the save is over.
            file.reset();
            returned(job, error);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the file was never touched.
        returned(job, std::current_exception());
    }
    return true;
}

void ProfileSaveThread::returned(const std::shared_ptr<Job>& job, std::exception_ptr error) {
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->error = std::move(error);
    // Posted under the lock, so that the saver cannot go meanwhile.
    if (ProfileSaveThread* owner = job->owner)
        owner->m_here.post([owner, job] { owner->deliver(job); });
    job->returned.notify_all();
}

void ProfileSaveThread::deliver(const std::shared_ptr<Job>& job) {
    // finish() has shown this one already.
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

bool ProfileSaveThread::finish(int ms) {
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
