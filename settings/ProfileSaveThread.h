#pragma once

#include "ProfileFile.h"
#include "toolkit/MainQueue.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace tk {

// Saves of a settings file on a thread of their own, one at a time: a folder
// that hangs (a network share that stopped answering) holds that thread, while
// the one that asked, the window's, goes on answering.
class ProfileSaveThread {
public:
    // Null when every edit was saved; else what the save threw.
    using Done = std::function<void(std::exception_ptr error)>;

    ProfileSaveThread();
    // A save still under way is left to end by itself; its outcome goes nowhere.
    ~ProfileSaveThread();
    ProfileSaveThread(const ProfileSaveThread&) = delete;
    ProfileSaveThread& operator=(const ProfileSaveThread&) = delete;

    // Starts one write of the edits into the file; done runs afterwards on this
    // thread, from its event loop or from finish(). False, and nothing started,
    // while another save is under way.
    bool start(std::shared_ptr<ProfileFile> file, std::vector<ProfileEdit> edits, Done done);
    bool busy() const { return m_job != nullptr; }
    // Waits up to ms (for good when negative) for the save under way to return;
    // when it did, its done runs here and now. True when none is left under way.
    bool finish(int ms);

private:
    struct Job;
    // On the saving thread, as the save returns.
    static void returned(const std::shared_ptr<Job>& job, std::exception_ptr error);
    void deliver(const std::shared_ptr<Job>& job);

    MainQueue m_here;
    std::shared_ptr<Job> m_job;
    Done m_done;
};

} // namespace tk
