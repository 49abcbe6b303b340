#pragma once

#include "ProfileText.h"

#include <QString>

#include <functional>
#include <vector>

#include <sys/types.h>

namespace tk {

// The steps of one save, for tests that make each of them fail as a full disk would.
enum class SaveStep { Create, Mode, Reserve, Write, Sync, Commit };

// What the file layer asks of the system beyond plain file access.
struct ProfileHooks {
    // False makes that step fail.
    std::function<bool(SaveStep)> step = [](SaveStep) { return true; };
    // fchown(2): 0, or -1 with errno set.
    std::function<int(int fd, uid_t owner, gid_t group)> changeOwner;
    // The pause between two tries of a lock that another copy holds.
    std::function<void(int ms)> sleep;
};

// A settings file of the INI kind in a folder that several copies of the
// program, and people with editors, may share.
class ProfileFile {
public:
    // How long a writer waits for another copy to finish before giving up.
    static constexpr int LockWaitMs = 1500;
    static constexpr int LockRetryMs = 10;

    explicit ProfileFile(QString path, ProfileHooks hooks = {});
    virtual ~ProfileFile() = default;

    const QString& path() const { return m_path; }

    // One read of the whole file; a missing or unreadable file reads as empty.
    ProfileText load() const;

    // Each reads the file anew.
    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue) const;
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;

    // Every edit in one replacement of the file, read again under the folder's lock just
    // before: all of them are saved or none. Throws ProfileWriteError.
    virtual void write(const std::vector<ProfileEdit>& edits);
    void writeString(const QString& section, const QString& key, const QString& value);
    void writeBool(const QString& section, const QString& key, bool value);

    // Writes are already on disk when they return; kept for the close sequence.
    void flush() noexcept;

private:
    QString m_path;
    ProfileHooks m_hooks;
};

} // namespace tk
