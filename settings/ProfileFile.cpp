/*
 * Passes the loads and saves of one settings file to readProfile and saveProfile with the same
 * path and hooks, keeping no contents between calls.
 */
#include "ProfileFile.h"

#include <utility>

namespace tk {

ProfileFile::ProfileFile(QString path, ProfileHooks hooks)
    : m_path(std::move(path)), m_hooks(std::move(hooks)) {}

ProfileText ProfileFile::load(std::vector<std::string>* notes) const {
    if (m_hooks.reading)
        m_hooks.reading();
    return ProfileText(readProfile(m_path, m_hooks, notes));
}

std::vector<ProfileEdit> ProfileFile::write(const std::vector<ProfileEdit>& edits, int lockWaitMs) {
    if (m_hooks.saving)
        m_hooks.saving(edits);
    // Checked before the file is touched.
    return saveProfile(m_path, CheckedEdits(edits), m_hooks, lockWaitMs);
}

// A save of one edit with the default lock wait; the list of dropped edits is ignored.
void ProfileFile::writeString(const QString& section, const QString& key, const QString& value) {
    write({{section, key, value}});
}

} // namespace tk
