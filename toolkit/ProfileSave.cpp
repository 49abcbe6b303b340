#include "ProfileSave.h"

#include "Signals.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tk {

namespace {

std::string errorText(const std::string& what, const QString& path, int error) {
    return what + " " + QFile::encodeName(path).toStdString() + ": " + std::strerror(error);
}

[[noreturn]] void fail(const std::string& what, const QString& path, int error = errno) {
    throw ProfileWriteError(errorText(what, path, error), ProfileWriteError::Why::System, path,
                            error);
}

void realSleep(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// An advisory lock on the folder that holds the file. The folder, not the file:
// a save replaces the file by a rename, so a lock on the file would stay with the
// old one, and a lock file of our own would be left behind in the user's folder.
class FolderLock {
public:
    enum class Outcome { Held, Busy, Unsupported };

    FolderLock(const QString& folder, int operation, const ProfileHooks& hooks) {
        m_fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            // A folder we may not list can still be written: go on without the lock.
            m_outcome = Outcome::Unsupported;
            return;
        }
        int waited = 0;
        for (;;) {
            if (::flock(m_fd, operation | LOCK_NB) == 0)
                return;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                // Some network file systems lock nothing; one writer's rename still
                // never shows a half file, so the save goes on as it always did.
                m_outcome = Outcome::Unsupported;
                return;
            }
            if (waited >= ProfileLockWaitMs) {
                m_outcome = Outcome::Busy;
                return;
            }
            (hooks.sleep ? hooks.sleep : realSleep)(ProfileLockRetryMs);
            waited += ProfileLockRetryMs;
        }
    }
    ~FolderLock() {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    Outcome outcome() const { return m_outcome; }

private:
    int m_fd = -1;
    Outcome m_outcome = Outcome::Held;
};

QString folderOf(const QString& path) {
    return QFileInfo(path).absolutePath();
}

// Reads never fail: anything but a readable regular file reads as missing. The
// open does not wait, so a FIFO in the file's place cannot hang the window.
std::optional<QByteArray> readRegular(const QString& path, struct stat* info = nullptr) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<QByteArray> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
        qsizetype got = 0;
        for (;;) {
            if (got == data.size())
                data.resize(got + 65536); // the file grew while we read it
            const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0)
                break;
            got += n;
        }
        data.truncate(got);
        out = std::move(data);
        if (info)
            *info = st;
    }
    ::close(fd);
    return out;
}

// Writes go to the file a symlink points at, so the link itself survives.
QString resolveTarget(const QString& path) {
    QFileInfo info(path);
    if (!info.isSymLink())
        return info.absoluteFilePath();
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A dangling link: follow it by hand so the write creates its target.
    for (int depth = 0; depth < 40 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    if (info.isSymLink())
        throw ProfileWriteError("symlink loop at " + path.toStdString(),
                                ProfileWriteError::Why::System, path, ELOOP);
    return info.absoluteFilePath();
}

// Root may write anything, so the owner bits are what tells us the user's intent.
void checkWritable(const QString& target, std::optional<struct stat>& existing) {
    const QByteArray file = QFile::encodeName(target);
    struct stat st {};
    if (::stat(file.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw ProfileWriteError("not a regular file: " + target.toStdString(),
                                    ProfileWriteError::Why::NotAFile, target);
        if (!(st.st_mode & S_IWUSR) || ::access(file.constData(), W_OK) != 0)
            throw ProfileWriteError("file is read-only: " + target.toStdString(),
                                    ProfileWriteError::Why::FileReadOnly, target);
        existing = st;
    } else if (errno != ENOENT) {
        fail("cannot look at", target);
    }
    // QSaveFile creates its temporary file next to the target, even when the target exists.
    const QByteArray dir = QFile::encodeName(folderOf(target));
    struct stat ds {};
    if (::stat(dir.constData(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !(ds.st_mode & S_IWUSR) ||
        ::access(dir.constData(), W_OK | X_OK) != 0)
        throw ProfileWriteError("folder is read-only: " + dir.toStdString(),
                                ProfileWriteError::Why::FolderReadOnly, folderOf(target));
}

bool writeAllAt(int fd, const EditedBytes& content) {
    off_t offset = 0;
    for (const QByteArray& p : content.pieces) {
        qsizetype done = 0;
        while (done < p.size()) {
            const ssize_t n = ::pwrite(fd, p.constData() + done, size_t(p.size() - done), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
            offset += n;
        }
    }
    return true;
}

// How a save puts the new bytes in the file's place.
enum class SaveWay {
    Replace, // a temporary file beside the old one, renamed over it
    InPlace, // the old file rewritten where it stands
};

// What the choice rests on. Each is only looked into while a replacement is still possible.
struct SaveFacts {
    bool fileExists = false;
    bool renameAllowed = true; // false: the folder refuses us a rename over the file
    bool ownershipKept = true; // false: the replacement keeps neither the owner nor the group
};

// A replacement when it can: a reader sees the old file or the new, never half of
// one, and a failure at any step leaves the old file as it was. In place only where
// a replacement cannot be made or would take the file from those who share it.
SaveWay chooseSaveWay(const SaveFacts& facts) {
    // A new file has no owner, group or mode to keep.
    if (!facts.fileExists)
        return SaveWay::Replace;
    // In a sticky folder (such as one shared the way /tmp is) only the owner of a
    // file, or of the folder, may replace it; everyone else who may write the file
    // can still do so in place.
    if (!facts.renameAllowed)
        return SaveWay::InPlace;
    // A replacement belongs to whoever writes it. With neither the old owner nor the
    // group, which carries the others' write access, the next user of a shared
    // folder could not save any more; in place the file keeps owner, group, mode and
    // any ACL.
    if (!facts.ownershipKept)
        return SaveWay::InPlace;
    return SaveWay::Replace;
}

class Saver {
public:
    Saver(const QString& target, const ProfileHooks& hooks) : m_target(target), m_hooks(hooks) {}

    void save(const EditedBytes& content, const std::optional<struct stat>& existing) {
        // A signal must not leave the temporary file behind or the save half done.
        const DeferTermination guard;
        SaveFacts facts;
        facts.fileExists = existing.has_value();
        facts.renameAllowed = !existing || !renameRefused(*existing);
        std::optional<QSaveFile> file;
        if (facts.renameAllowed) {
            file.emplace(m_target);
            if (!step(SaveStep::Create) || !file->open(QIODevice::WriteOnly))
                fail("cannot create a file next to", m_target);
            // Tried on the temporary file itself: only the system knows what we may hand on.
            if (existing)
                facts.ownershipKept = keepOwnership(file->handle(), *existing);
        }
        switch (chooseSaveWay(facts)) {
        case SaveWay::Replace:
            replace(*file, content, existing);
            break;
        case SaveWay::InPlace:
            if (file)
                file->cancelWriting();
            writeInPlace(content, *existing);
            break;
        }
    }

private:
    void replace(QSaveFile& file, const EditedBytes& content,
                 const std::optional<struct stat>& existing) const {
        const int fd = file.handle();
        if (existing && (!step(SaveStep::Mode) || ::fchmod(fd, existing->st_mode & 07777) != 0)) {
            const int error = errno;
            file.cancelWriting();
            fail("cannot keep the permissions of", m_target, error);
        }
        if (!step(SaveStep::Write) || !writeAllAt(fd, content)) {
            const int error = errno;
            file.cancelWriting();
            fail("cannot write", m_target, error);
        }
        if (!step(SaveStep::Sync) || ::fsync(fd) != 0) {
            const int error = errno;
            file.cancelWriting();
            fail("cannot write", m_target, error);
        }
        // Everything went through the descriptor; Qt's own buffer is empty, and
        // commit() only closes and renames.
        if (!step(SaveStep::Commit)) {
            file.cancelWriting();
            fail("cannot save", m_target);
        }
        if (!file.commit())
            throw ProfileWriteError("cannot save " + m_target.toStdString() + ": " +
                                        file.errorString().toStdString(),
                                    ProfileWriteError::Why::Other, m_target);
        syncFolder();
    }

    bool step(SaveStep s) const {
        if (!m_hooks.step || m_hooks.step(s))
            return true;
        errno = ENOSPC;
        return false;
    }

    // A sticky folder that is not ours keeps us from renaming over a file that is not ours.
    bool renameRefused(const struct stat& old) const {
        struct stat folder {};
        const uid_t me = ::geteuid();
        return me != 0 && old.st_uid != me &&
               ::stat(QFile::encodeName(folderOf(m_target)).constData(), &folder) == 0 &&
               (folder.st_mode & S_ISVTX) && folder.st_uid != me;
    }

    int changeOwner(int fd, uid_t owner, gid_t group) const {
        return m_hooks.changeOwner ? m_hooks.changeOwner(fd, owner, group)
                                   : ::fchown(fd, owner, group);
    }

    // The old owner where we may (root), else the old group. Set on the temporary file, so the
    // rename brings them along in one step; the owner goes before the mode because a chown clears
    // set-id bits.
    bool keepOwnership(int fd, const struct stat& old) const {
        struct stat now {};
        if (::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid)
            return true;
        if (changeOwner(fd, old.st_uid, old.st_gid) == 0)
            return true;
        struct stat after {};
        if (::fstat(fd, &after) == 0 && after.st_gid == old.st_gid)
            return true;
        return changeOwner(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    }

    // Space is reserved first so that a full disk fails before a byte of
    // the old file is touched.
    void writeInPlace(const EditedBytes& content, const struct stat& old) const {
        const int fd =
            ::open(QFile::encodeName(m_target).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open", m_target);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != old.st_ino ||
            st.st_dev != old.st_dev)
            throw ProfileWriteError("file changed under us: " + m_target.toStdString(),
                                    ProfileWriteError::Why::Other, m_target);
        const off_t size = content.size();
        if (!step(SaveStep::Reserve))
            fail("cannot reserve space for", m_target);
        if (size > st.st_size && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
            errno != EOPNOTSUPP)
            fail("cannot reserve space for", m_target);
        if (!step(SaveStep::Write) || !writeAllAt(fd, content) || ::ftruncate(fd, size) != 0)
            fail("cannot write", m_target);
        if (!step(SaveStep::Sync) || ::fsync(fd) != 0)
            fail("cannot write", m_target);
    }

    // The rename itself is only durable once the folder is synced too.
    void syncFolder() const {
        const QByteArray dir = QFile::encodeName(folderOf(m_target));
        const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }

    const QString& m_target;
    const ProfileHooks& m_hooks;
};

} // namespace

// ---------------------------------------------------------------------------------------------

QByteArray readProfile(const QString& path, const ProfileHooks& hooks) {
    QString target = path;
    try {
        target = resolveTarget(path);
    } catch (const ProfileWriteError&) {
        return {}; // a symlink loop reads as a missing file
    }
    // Waits for a writer that may be rewriting in place; reads anyway after the wait.
    const FolderLock lock(folderOf(target), LOCK_SH, hooks);
    return readRegular(target).value_or(QByteArray());
}

void saveProfile(const QString& path, const CheckedEdits& edits, const ProfileHooks& hooks) {
    if (edits.empty())
        return;
    const QString target = resolveTarget(path);
    const FolderLock lock(folderOf(target), LOCK_EX, hooks);
    if (lock.outcome() == FolderLock::Outcome::Busy)
        throw ProfileWriteError("another program keeps " + target.toStdString() + " locked",
                                ProfileWriteError::Why::Locked, target);

    // Read under the lock: what other copies and editors saved since is kept.
    std::optional<struct stat> existing;
    checkWritable(target, existing);
    QByteArray data;
    if (existing) {
        struct stat st {};
        std::optional<QByteArray> read = readRegular(target, &st);
        if (!read)
            fail("cannot read", target);
        data = std::move(*read);
        existing = st;
    }
    Saver(target, hooks).save(applyEdits(data, edits), existing);
}

} // namespace tk
