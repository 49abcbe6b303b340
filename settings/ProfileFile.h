#pragma once

#include "ProfileSave.h"
#include "ProfileText.h"

#include <QString>

#include <string>
#include <vector>

namespace tk {

// A settings file of the INI kind in a folder that several copies of the
// program, and people with editors, may share.
class ProfileFile {
public:
    explicit ProfileFile(QString path, ProfileHooks hooks = {});

    const QString& path() const { return m_path; }

    // One read of the whole file; a missing or unreadable file reads as empty.
    // notes: what the reading met and left alone, for the log. Throws
    // ProfileWriteError for a file that cannot be used at all (readProfile).
    ProfileText load(std::vector<std::string>* notes = nullptr) const;

    // Every edit in one save of the file, read again under the folder's lock just
    // before: all of them are saved or none, and on disk when it returns. Returns
    // the conditional edits that were dropped. Throws ProfileWriteError;
    // Why::Locked when another program kept the lock for lockWaitMs.
    std::vector<ProfileEdit> write(const std::vector<ProfileEdit>& edits,
                                   int lockWaitMs = ProfileLockWaitMs);
    void writeString(const QString& section, const QString& key, const QString& value);

private:
    QString m_path;
    ProfileHooks m_hooks;
};

} // namespace tk
