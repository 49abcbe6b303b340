#include "ProfileSave.h"

#include "ProfileFolder.h"
#include "ProfileIo.h"
#include "ProfileRecovery.h"
#include "ProfileWriteWay.h"
#include "toolkit/Signals.h"

#include <optional>
#include <utility>

#include <sys/file.h>
#include <sys/stat.h>

namespace tk {

using namespace detail;

QByteArray readProfile(const QString& path, const ProfileHooks& hooks) {
    std::optional<Folder> found;
    try {
        found.emplace(path);
    } catch (const ProfileWriteError&) {
        // A symlink loop, or one that we do not follow, reads as a missing file.
        return {};
    }
    const Folder& folder = *found;
    const Leftovers leftovers(folder, folder.fileName());
    {
        // Never waits: whoever holds the lock (another copy, or anyone who may read the
        // folder) must not hold up a start-up. Without it the file is read as it stands.
        const FolderLock lock(folder, LOCK_SH, hooks, 0);
        if (lock.outcome() != FolderLock::Outcome::Held)
            return leftovers.readThrough();
        if (!leftovers.journalThere() && !leftovers.temporariesThere())
            return readRegular(folder).value_or(QByteArray());
    }
    // A save was cut short: set right under the lock a save takes. Where that cannot
    // be done, the reading still sees the old file through the journal.
    const FolderLock lock(folder, LOCK_EX, hooks, 0);
    const DeferTermination guard;
    if (lock.outcome() == FolderLock::Outcome::Held) {
        leftovers.removeTemporaries();
        leftovers.settleJournal();
    }
    return leftovers.readThrough();
}

void saveProfile(const QString& path, const CheckedEdits& edits, const ProfileHooks& hooks,
                 int lockWaitMs) {
    if (edits.empty())
        return;
    const Folder folder(path);
    const QString target = folder.target();
    const FolderLock lock(folder, LOCK_EX, hooks, lockWaitMs);
    if (lock.outcome() == FolderLock::Outcome::Busy)
        throw ProfileWriteError("another program keeps " + target.toStdString() + " locked",
                                ProfileWriteError::Why::Locked, target);
    // A signal must not leave a temporary file behind or the save half done.
    const DeferTermination guard;

    // What a save cut short left: without the lock a temporary file may be another
    // writer's, but a journal would keep every later rewrite from starting.
    const Leftovers leftovers(folder, folder.fileName());
    if (lock.outcome() == FolderLock::Outcome::Held)
        leftovers.removeTemporaries();
    if (!leftovers.settleJournal())
        throw ProfileWriteError("a journal beside " + target.toStdString() +
                                " can be neither played back nor removed");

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
    const EditedBytes content = applyEdits(data, edits);
    writeProfileBytes(folder, target, hooks, data, content, existing);
}

} // namespace tk
