#include "ProfileWriteWay.h"

#include "ProfileIo.h"
#include "ProfileJournal.h"
#include "ProfileRecovery.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

namespace tk::detail {

namespace {

// How a save puts the new bytes in the file's place.
enum class SaveWay {
    Replace, // a temporary file beside the old one, renamed over it
    InPlace, // the old file rewritten where it stands, its old bytes kept in a journal meanwhile
};

// What the choice rests on. Each is only looked into while a replacement is still possible.
struct SaveFacts {
    bool fileExists = false;
    bool renameAllowed = true; // false: the folder refuses us a rename over the file
    bool ownershipKept = true; // false: the replacement keeps neither the owner nor the group
    bool aclKept = true;       // false: the replacement cannot have the old file's ACL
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
    // The same for the ACL: its entries grant what the mode bits cannot say.
    if (!facts.aclKept)
        return SaveWay::InPlace;
    return SaveWay::Replace;
}

// A new file beside the old one, under a name that tells it for ours; removed
// unless it took the old one's place.
class Temporary {
public:
    Temporary(const Folder& folder, const QString& fileName) : m_folder(folder) {
        for (int tries = 0; tries < 100; ++tries) {
            QString name = fileName + QLatin1String(ProfileTemporaryInfix);
            for (int i = 0; i < 6; ++i)
                name += QLatin1Char(letters[QRandomGenerator::global()->bounded(62)]);
            m_name = QFile::encodeName(name);
            m_fd = ::openat(folder.fd(), m_name.constData(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (m_fd >= 0 || errno != EEXIST)
                return;
        }
    }
    ~Temporary() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_fd >= 0 || m_closed)
            ::unlinkat(m_folder.fd(), m_name.constData(), 0);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return m_fd; }

    // Closed first: a network file system may report a failed write only then.
    bool replace(const QByteArray& file) {
        const int fd = std::exchange(m_fd, -1);
        m_closed = true;
        if (::close(fd) != 0 ||
            ::renameat(m_folder.fd(), m_name.constData(), m_folder.fd(), file.constData()) != 0)
            return false;
        m_closed = false;
        return true;
    }

private:
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const Folder& m_folder;
    QByteArray m_name;
    int m_fd = -1;
    bool m_closed = false; // closed but not renamed: still there
};

class Saver {
public:
    Saver(const Folder& folder, const QString& target, const ProfileHooks& hooks, bool inPlace)
        : m_folder(folder), m_target(target), m_hooks(hooks), m_inPlace(inPlace),
          m_fileName(folder.fileName()), m_file(QFile::encodeName(m_fileName)),
          m_journalFile(QFile::encodeName(profileJournalName(m_fileName))) {}

    void save(const QByteArray& old, const EditedBytes& content,
              const std::optional<struct stat>& existing) {
        SaveFacts facts;
        facts.fileExists = existing.has_value();
        facts.renameAllowed = !existing || !renameRefused(*existing);
        std::optional<Temporary> file;
        if (facts.renameAllowed) {
            if (!step(SaveStep::Create))
                fail("cannot create a file next to", m_target);
            file.emplace(m_folder, m_fileName);
            if (file->fd() < 0)
                fail("cannot create a file next to", m_target);
            // Tried on the temporary file itself: only the system knows what we may hand on.
            if (existing)
                facts.ownershipKept = keepOwnership(file->fd(), *existing);
            if (existing && facts.ownershipKept)
                facts.aclKept = keepAcl(file->fd(), *existing);
        }
        switch (chooseSaveWay(facts)) {
        case SaveWay::Replace:
            replace(*file, content, existing);
            break;
        case SaveWay::InPlace:
            file.reset();
            if (!m_inPlace)
                throw ProfileWriteError("a journal beside " + m_target.toStdString() +
                                            " that is not ours to use keeps it from being "
                                            "rewritten in place",
                                        ProfileWriteError::Why::Other, m_target);
            writeInPlace(old, content, *existing);
            break;
        }
    }

private:
    void replace(Temporary& file, const EditedBytes& content,
                 const std::optional<struct stat>& existing) const {
        const int fd = file.fd();
        if (existing && (!step(SaveStep::Mode) || ::fchmod(fd, existing->st_mode & 07777) != 0))
            fail("cannot keep the permissions of", m_target);
        if (!step(SaveStep::Write) || !writeAllAt(fd, content))
            fail("cannot write", m_target);
        if (!step(SaveStep::Sync) || ::fsync(fd) != 0)
            fail("cannot write", m_target);
        if (!step(SaveStep::Commit) || !file.replace(m_file))
            fail("cannot save", m_target);
        m_folder.sync();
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
        return me != 0 && old.st_uid != me && ::fstat(m_folder.fd(), &folder) == 0 &&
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

    // The old file's ACL, set on the new one (which may have taken a default ACL
    // of the folder's instead). A file system without ACLs has none to keep; an
    // ACL that the mode bits say in full is kept by the mode alone.
    bool keepAcl(int fd, const struct stat& old) const {
        const int oldFd = reopenFile(m_folder, O_RDONLY, old);
        if (oldFd < 0)
            return false;
        const Closer closer{oldFd};
        const acl_t acl = ::acl_get_fd(oldFd);
        if (!acl)
            return errno == ENOTSUP;
        const bool extended = ::acl_equiv_mode(acl, nullptr) != 0;
        const bool set = step(SaveStep::Acl) && ::acl_set_fd(fd, acl) == 0;
        ::acl_free(acl);
        return set || !extended;
    }

    // Not crash-safe by itself: a crash halfway would leave the new head on the old
    // tail. So the old bytes from the first changed one on go to a journal first, and
    // whatever stops the rewrite, a failure now or a crash found by the next reading
    // or save, writes them back. Space is reserved before a byte of the file is
    // touched, so a full disk fails while the file is as it was.
    void writeInPlace(const QByteArray& old, const EditedBytes& content,
                      const struct stat& was) const {
        const int fd = ::openat(m_folder.fd(), m_file.constData(),
                                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open", m_target);
        const Closer closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != was.st_ino ||
            st.st_dev != was.st_dev)
            throw ProfileWriteError("file changed under us: " + m_target.toStdString(),
                                    ProfileWriteError::Why::Other, m_target);
        const qsizetype from = unchangedPrefix(old, content);
        if (from == old.size() && from == content.size())
            return;
        QByteArray newTail;
        newTail.reserve(content.size() - from);
        qsizetype at = 0;
        for (const QByteArray& p : content.pieces) {
            if (at + p.size() > from)
                newTail.append(p.constData() + std::max(qsizetype(0), from - at),
                               p.size() - std::max(qsizetype(0), from - at));
            at += p.size();
        }
        const ProfileJournal journal = ProfileJournal::of(old, from, std::move(newTail));
        writeJournal(journal, was);

        const off_t size = content.size();
        if (!step(SaveStep::Reserve) ||
            (size > st.st_size && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
             errno != EOPNOTSUPP)) {
            const int error = errno;
            removeJournal();
            fail("cannot reserve space for", m_target, error);
        }
        if (!step(SaveStep::Write) || !writeAllAt(fd, content, from) || ::ftruncate(fd, size) != 0)
            undo(fd, journal, "cannot write");
        if (!step(SaveStep::Sync) || ::fsync(fd) != 0)
            undo(fd, journal, "cannot write");
        // The new file counts from here.
        if (!step(SaveStep::Commit) || !removeJournal())
            undo(fd, journal, "cannot save");
    }

    // Whole and on disk, and its name too, before the rewrite may begin. It gets the
    // folder's group where it can and the file's read bits, so that whoever may read
    // the file may read the old one through it; only its writer may change it.
    void writeJournal(const ProfileJournal& journal, const struct stat& file) const {
        if (!step(SaveStep::Journal))
            fail("cannot write the journal of", m_target);
        const int fd = ::openat(m_folder.fd(), m_journalFile.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            fail("cannot write the journal of", m_target);
        Closer closer{fd};
        struct stat folder {};
        if (::fstat(m_folder.fd(), &folder) == 0)
            (void)changeOwner(fd, static_cast<uid_t>(-1), folder.st_gid);
        const QByteArray bytes = journal.encode();
        if (::fchmod(fd, (file.st_mode & 0644) | 0600) != 0 ||
            !writeAt(fd, bytes.constData(), bytes.size(), 0) || ::fsync(fd) != 0 ||
            ::close(std::exchange(closer.fd, -1)) != 0) {
            const int error = errno;
            ::unlinkat(m_folder.fd(), m_journalFile.constData(), 0);
            fail("cannot write the journal of", m_target, error);
        }
        m_folder.sync();
    }

    bool removeJournal() const {
        if (::unlinkat(m_folder.fd(), m_journalFile.constData(), 0) != 0)
            return false;
        m_folder.sync();
        return true;
    }

    // What could not be written back now stays in the journal for the next reading or save.
    [[noreturn]] void undo(int fd, const ProfileJournal& journal, const std::string& what) const {
        const int error = errno;
        if (playBack(fd, journal))
            removeJournal();
        fail(what, m_target, error);
    }

    const Folder& m_folder;
    const QString& m_target;
    const ProfileHooks& m_hooks;
    bool m_inPlace;
    QString m_fileName;
    QByteArray m_file;
    QByteArray m_journalFile;
};

} // namespace

void checkWritable(const Folder& folder, std::optional<struct stat>& existing) {
    const QString target = folder.target();
    struct stat st {};
    if (::fstatat(folder.fd(), folder.file().constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A symlink here now was put in after the folder was looked at.
        if (!S_ISREG(st.st_mode))
            throw ProfileWriteError("not a regular file: " + target.toStdString(),
                                    ProfileWriteError::Why::NotAFile, target);
        if (!(st.st_mode & S_IWUSR) ||
            ::faccessat(folder.fd(), folder.file().constData(), W_OK, 0) != 0)
            throw ProfileWriteError("file is read-only: " + target.toStdString(),
                                    ProfileWriteError::Why::FileReadOnly, target);
        existing = st;
    } else if (errno != ENOENT) {
        fail("cannot look at", target);
    }
    // A replacement, and the journal of a rewrite in place, are new files beside the target.
    struct stat ds {};
    if (folder.fd() < 0 || ::fstat(folder.fd(), &ds) != 0 || !S_ISDIR(ds.st_mode) ||
        !(ds.st_mode & S_IWUSR) || ::faccessat(folder.fd(), ".", W_OK | X_OK, 0) != 0)
        throw ProfileWriteError("folder is read-only: " +
                                    QFile::encodeName(folder.path()).toStdString(),
                                ProfileWriteError::Why::FolderReadOnly, folder.path());
}

void writeProfileBytes(const Folder& folder, const QString& target, const ProfileHooks& hooks,
                       const QByteArray& old, const EditedBytes& content,
                       const std::optional<struct stat>& existing, bool inPlace) {
    Saver(folder, target, hooks, inPlace).save(old, content, existing);
}

} // namespace tk::detail
