#pragma once

#include "ProfileText.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tk {

// How long a writer waits for another copy to finish before giving up.
inline constexpr int ProfileLockWaitMs = 1500;
inline constexpr int ProfileLockRetryMs = 10;
// A settings file is a few lines. Anything larger is refused before it is
// read, so that a huge (or sparse) file cannot exhaust the memory; shared
// files with long lines of others' still fit.
inline constexpr qsizetype ProfileSizeLimit = qsizetype(16) << 20;

// The steps of one save, for tests that make each of them fail as a full disk would.
// Acl: false makes handing the old file's ACL to a new one fail, as on a file
// system that keeps ACLs on the old file but refuses them on new ones.
enum class SaveStep { Create, Mode, Journal, Reserve, Write, Sync, Commit, Acl };

// What the file layer asks of the system beyond plain file access, and what
// tests watch of it.
struct ProfileHooks {
    // False makes that step fail.
    std::function<bool(SaveStep)> step = [](SaveStep) { return true; };
    // fchown(2): 0, or -1 with errno set.
    std::function<int(int fd, uid_t owner, gid_t group)> changeOwner;
    // The pause between two tries of a lock that another copy holds.
    std::function<void(int ms)> sleep;
    // Shown the edits of each ProfileFile::write as they come.
    std::function<void(const std::vector<ProfileEdit>&)> saving;
    // Told as each ProfileFile::load begins, on the thread that reads.
    std::function<void()> reading;
};

// Why keys that choose what runs, what is written or what is opened may not be
// taken from the file: someone other than the user who starts the program and
// root could have put them there.
struct ProfileDistrust {
    enum class Why {
        OthersMayWrite, // where(): a folder or the file that others may write
        OtherOwner,     // where(): a folder, link or the file of another user's
        NotSeen,        // where(): what could not be looked at (error: its errno)
    };
    Why why;
    QString where;
    int error = 0;
    // In English, for the log.
    std::string text() const;
};

// The file, every folder on its real path up to /, and every link on the way,
// as careful daemons check theirs: owned by this user or root, and writable by
// nobody else. A sticky folder that others may write is safe only for an entry
// of this user's or root's. Nullopt when the file may be trusted, or is missing.
std::optional<ProfileDistrust> profileDistrust(const QString& path);

// The settings file lives in a folder that several copies of the program, and
// people with editors, may share. Both go through the file a symlink points at,
// where nobody else could have planted the link (else it reads as missing and
// refuses writes, Why::UntrustedLink), and take turns by an advisory lock on its folder.

// One read of the whole file; a missing or unreadable file reads as empty. What
// a save cut short by a crash left beside the file is set right first when the
// lock is free; the reading never waits for it. A journal that it leaves alone
// is said in notes. Throws ProfileWriteError for a file that cannot be used at
// all: Why::TooLarge, or Why::NotEntered for its folder.
QByteArray readProfile(const QString& path, const ProfileHooks& hooks,
                       std::vector<std::string>* notes = nullptr);

// Every edit in one save of the file, read again under the folder's lock just
// before: all of them are saved or none, also when the process is killed at any
// moment. Owner, group and mode stay as they were; a save that changes nothing
// leaves the file untouched. Returns the conditional edits that the file no
// longer met. Throws ProfileWriteError, with Why::Locked when another program
// held the lock for all of lockWaitMs.
std::vector<ProfileEdit> saveProfile(const QString& path, const CheckedEdits& edits,
                                     const ProfileHooks& hooks, int lockWaitMs = ProfileLockWaitMs);

} // namespace tk
