#pragma once

#include "ProfileFile.h"
#include "toolkit/JobThread.h"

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

    // Starts one write of the edits into the file; done runs afterwards on this
    // thread, from its event loop or from finish(). False, and nothing started,
    // while another save is under way. A save still under way when this goes
    // is left to end by itself; its outcome goes nowhere.
    bool start(std::shared_ptr<ProfileFile> file, std::vector<ProfileEdit> edits, Done done);
    bool busy() const { return m_thread.busy(); }
    // Waits up to ms (for good when negative) for the save under way to return;
    // when it did, its done runs here and now. True when none is left under way.
    bool finish(int ms) { return m_thread.finish(ms); }

private:
    JobThread m_thread;
};

} // namespace tk
