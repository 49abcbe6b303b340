#include "ProfileSaveThread.h"

#include <utility>

namespace tk {

bool ProfileSaveThread::start(std::shared_ptr<ProfileFile> file, std::vector<ProfileEdit> edits,
                              Done done) {
    // The file is let go of before anyone hears that the save is over.
    return m_thread.start(
        [file = std::move(file), edits = std::move(edits)] { file->write(edits); },
        std::move(done));
}

} // namespace tk
