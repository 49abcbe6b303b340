#include "ProfileSave.h"

#include "ProfileFolder.h"
#include "ProfileIo.h"
#include "ProfileRecovery.h"
#include "ProfileWriteWay.h"
#include "toolkit/Signals.h"

#include <QFile>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tk {

using namespace detail;

namespace {

// What keeps the file from being used at all, read or written: a folder that we
// may not enter, a file larger than any settings file.
void checkUsable(const Folder& folder) {
    const QString target = folder.target();
    if ((folder.fd() < 0 && folder.openError() == EACCES) ||
        (folder.fd() >= 0 && ::faccessat(folder.fd(), ".", X_OK, 0) != 0 && errno == EACCES))
        throw ProfileWriteError("cannot enter the folder " +
                                    QFile::encodeName(folder.path()).toStdString(),
                                ProfileWriteError::Why::NotEntered, folder.path(), EACCES);
    struct stat st {};
    if (folder.fd() >= 0 &&
        ::fstatat(folder.fd(), folder.file().constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > ProfileSizeLimit)
        throw ProfileWriteError(QFile::encodeName(target).toStdString() + " is larger than " +
                                    std::to_string(ProfileSizeLimit >> 20) + " MiB",
                                ProfileWriteError::Why::TooLarge, target, EFBIG);
}

} // namespace

QByteArray readProfile(const QString& path, const ProfileHooks& hooks,
                       std::vector<std::string>* notes) {
    std::optional<Folder> found;
    try {
        found.emplace(path);
    } catch (const ProfileWriteError&) {
        // A symlink loop, or one that we do not follow, reads as a missing file.
        return {};
    }
    const Folder& folder = *found;
    checkUsable(folder);
    const Leftovers leftovers(folder, folder.fileName());
    {
        // Never waits: whoever holds the lock (another copy, or anyone who may read the
        // folder) must not hold up a start-up. Without it the file is read as it stands.
        const FolderLock lock(folder, LOCK_SH, hooks, 0);
        if (lock.outcome() != FolderLock::Outcome::Held)
            return leftovers.readThrough(notes);
        if (!leftovers.journalThere() && !leftovers.temporariesThere())
            return readRegular(folder).value_or(QByteArray());
    }
    // A save was cut short: set right under the lock a save takes. Where that cannot
    // be done, the reading still sees the old file through the journal.
    const FolderLock lock(folder, LOCK_EX, hooks, 0);
    const DeferTermination guard;
    if (lock.outcome() == FolderLock::Outcome::Held) {
        leftovers.removeTemporaries();
        if (!leftovers.settleJournal(notes))
            return readRegular(folder).value_or(QByteArray());
    }
    return leftovers.readThrough(notes);
}

std::vector<ProfileEdit> saveProfile(const QString& path, const CheckedEdits& edits,
                                     const ProfileHooks& hooks, int lockWaitMs) {
    std::vector<ProfileEdit> dropped;
    if (edits.empty())
        return dropped;
    const Folder folder(path);
    const QString target = folder.target();
    checkUsable(folder);
    const FolderLock lock(folder, LOCK_EX, hooks, lockWaitMs);
    if (lock.outcome() == FolderLock::Outcome::Busy)
        throw ProfileWriteError("another program keeps " + target.toStdString() + " locked",
                                ProfileWriteError::Why::Locked, target);
    // A signal must not leave a temporary file behind or the save half done.
    const DeferTermination guard;

    // What a save cut short left: without the lock a temporary file may be another
    // writer's. A journal that stays keeps the file from being rewritten in place,
    // as its name is taken.
    const Leftovers leftovers(folder, folder.fileName());
    if (lock.outcome() == FolderLock::Outcome::Held)
        leftovers.removeTemporaries();
    const bool journalGone = leftovers.settleJournal();

    // Read under the lock: what other copies and editors saved since is kept.
    std::optional<struct stat> existing;
    checkWritable(folder, existing);
    QByteArray data;
    if (existing) {
        struct stat st {};
        std::optional<QByteArray> read = readRegular(folder, &st);
        if (!read)
            fail("cannot read", target);
        data = std::move(*read);
        existing = st;
    }
    const CheckedEdits kept = edits.stillMet(ProfileText(data), dropped);
    const EditedBytes content = applyEdits(data, kept);
    // Nothing to change: the file is left as it is, and the check above showed
    // that it could have been written.
    if (existing && content.size() == data.size() && unchangedPrefix(data, content) == data.size())
        return dropped;
    writeProfileBytes(folder, target, hooks, data, content, existing, journalGone);
    return dropped;
}

} // namespace tk
