#include "ProfileSave.h"

#include "ProfileJournal.h"
#include "toolkit/Signals.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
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

// The folder that holds the file, opened once, and the file's name in it. Every
// look at the file and every change of it goes through the folder's descriptor and
// refuses a symlink in the file's place, so what was checked is what is written.
class Folder {
public:
    // Follows `path` through the symlinks that may be trusted (trustedLink); throws
    // ProfileWriteError for one that may not be, and for a loop.
    explicit Folder(const QString& path);
    ~Folder() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd() const { return m_fd; }
    bool listable() const { return m_listable; }
    // The folder's path and the file's, for messages.
    const QString& path() const { return m_path; }
    QString target() const {
        return m_path == QLatin1String("/") ? m_path + m_name : m_path + QLatin1Char('/') + m_name;
    }
    const QString& fileName() const { return m_name; }
    const QByteArray& file() const { return m_file; }

    // A new, renamed or removed name is only durable once the folder is synced too.
    void sync() const {
        if (m_listable)
            ::fsync(m_fd);
    }

private:
    void open(const QByteArray& name, int at);

    int m_fd = -1;
    bool m_listable = false;
    QString m_path;
    QString m_name;
    QByteArray m_file;
};

void Folder::open(const QByteArray& name, int at) {
    const int fd = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may not list can still be written by name.
    const int opened =
        fd >= 0 ? fd : ::openat(at, name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = opened;
    m_listable = fd >= 0;
}

// A link is followed only where nobody else could have planted it, nor swap it
// between our look at it and its use: it belongs to us or to the folder's owner
// (the kernel's protected_symlinks asks that much in sticky folders, root too),
// and the folder is sticky, where only a link's owner may replace it, or nobody
// else may write the folder. A group counts as others unless it is our own in a
// folder of ours.
bool trustedLink(const struct stat& link, const struct stat& folder) {
    const uid_t me = ::geteuid();
    if (link.st_uid != me && link.st_uid != folder.st_uid)
        return false;
    if (folder.st_mode & S_ISVTX)
        return true;
    const bool ownGroup = folder.st_uid == me && folder.st_gid == ::getegid();
    return !(folder.st_mode & S_IWOTH) && (ownGroup || !(folder.st_mode & S_IWGRP));
}

Folder::Folder(const QString& path) {
    const QFileInfo info(path);
    m_path = info.absolutePath();
    m_name = info.fileName();
    open(QFile::encodeName(m_path), AT_FDCWD);
    for (int links = 0;; ++links) {
        m_file = QFile::encodeName(m_name);
        struct stat link {};
        if (m_fd < 0 || ::fstatat(m_fd, m_file.constData(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(link.st_mode))
            return;
        const QString where = target();
        if (links >= 40)
            throw ProfileWriteError("symlink loop at " + where.toStdString(),
                                    ProfileWriteError::Why::System, where, ELOOP);
        struct stat folder {};
        if (::fstat(m_fd, &folder) != 0 || !trustedLink(link, folder))
            throw ProfileWriteError("symlink that another user may have planted: " +
                                        where.toStdString(),
                                    ProfileWriteError::Why::UntrustedLink, where);
        QByteArray to(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(m_fd, m_file.constData(), to.data(), size_t(to.size()));
        if (n <= 0 || n >= to.size())
            throw ProfileWriteError("cannot read the symlink " + where.toStdString(),
                                    ProfileWriteError::Why::System, where,
                                    n < 0 ? errno : ENAMETOOLONG);
        to.truncate(n);
        // A dangling link is followed too, so that a write creates its target.
        const qsizetype slash = to.lastIndexOf('/');
        const QByteArray dir = slash < 0    ? QByteArray(".")
                               : slash == 0 ? QByteArray("/")
                                            : to.left(slash);
        m_name = QFile::decodeName(to.mid(slash + 1));
        const QString dirText = QFile::decodeName(dir);
        m_path =
            QDir::cleanPath(dir.startsWith('/') ? dirText : m_path + QLatin1Char('/') + dirText);
        // Relative to the link's own folder, as the kernel takes it.
        open(dir, m_fd);
    }
}

// An advisory lock on the folder that holds the file. The folder, not the file:
// a save replaces the file by a rename, so a lock on the file would stay with the
// old one, and a lock file of our own would be left behind in the user's folder.
class FolderLock {
public:
    enum class Outcome { Held, Busy, Unsupported };

    FolderLock(const Folder& folder, int operation, const ProfileHooks& hooks, int waitMs)
        : m_fd(folder.fd()) {
        if (!folder.listable()) {
            // A folder we may not list cannot be locked: go on without the lock.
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
            if (waited >= waitMs) {
                m_outcome = Outcome::Busy;
                return;
            }
            (hooks.sleep ? hooks.sleep : realSleep)(ProfileLockRetryMs);
            waited += ProfileLockRetryMs;
        }
    }
    ~FolderLock() {
        if (m_outcome == Outcome::Held)
            ::flock(m_fd, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    Outcome outcome() const { return m_outcome; }

private:
    int m_fd;
    Outcome m_outcome = Outcome::Held;
};

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::optional<QByteArray> readAll(int fd, qsizetype expected) {
    QByteArray data(expected, Qt::Uninitialized);
    qsizetype got = 0;
    for (;;) {
        if (got == data.size())
            data.resize(got + 65536); // the file grew while we read it
        const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += n;
    }
    data.truncate(got);
    return data;
}

// Reads never fail: anything but a readable regular file reads as missing. The
// open does not wait, so a FIFO in the file's place cannot hang the window.
// `after`: the file as it stood once read, to tell a reading that a writer touched.
std::optional<QByteArray> readRegular(const Folder& folder, struct stat* info = nullptr,
                                      struct stat* after = nullptr) {
    const int fd = ::openat(folder.fd(), folder.file().constData(),
                            O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const Closer closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::optional<QByteArray> out = readAll(fd, qsizetype(st.st_size));
    if (out && info)
        *info = st;
    if (out && after && ::fstat(fd, after) != 0)
        return std::nullopt;
    return out;
}

bool sameState(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Root may write anything, so the owner bits are what tells us the user's intent.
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

bool writeAt(int fd, const char* data, qsizetype size, off_t offset) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The new content from byte `from` on.
bool writeAllAt(int fd, const EditedBytes& content, qsizetype from = 0) {
    qsizetype offset = 0;
    for (const QByteArray& p : content.pieces) {
        const qsizetype skip = std::clamp(from - offset, qsizetype(0), p.size());
        if (!writeAt(fd, p.constData() + skip, p.size() - skip, off_t(offset + skip)))
            return false;
        offset += p.size();
    }
    return true;
}

// How many of the first bytes the new content leaves as they were.
qsizetype unchangedPrefix(const QByteArray& old, const EditedBytes& content) {
    qsizetype pos = 0;
    for (const QByteArray& p : content.pieces) {
        const qsizetype n = std::min(p.size(), old.size() - pos);
        const char* const begin = old.constData() + pos;
        const qsizetype same = std::mismatch(begin, begin + n, p.constData()).first - begin;
        if (same < p.size())
            return pos + same;
        pos += p.size();
    }
    return pos;
}

// The journal's old bytes written back over the file, on disk when it returns.
bool playBack(int fd, const ProfileJournal& journal) {
    return writeAt(fd, journal.oldBytes.constData(), journal.oldBytes.size(),
                   off_t(journal.offset)) &&
           ::ftruncate(fd, off_t(journal.oldLength())) == 0 && ::fsync(fd) == 0;
}

// What a save cut short by a crash may have left beside the file.
class Leftovers {
public:
    Leftovers(const Folder& folder, const QString& fileName)
        : m_folder(folder), m_fileName(fileName), m_file(QFile::encodeName(fileName)),
          m_journalFile(QFile::encodeName(profileJournalName(fileName))) {}

    struct Journal {
        enum Kind { None, Incomplete, Complete, NotOurs } kind = None;
        ProfileJournal content;
    };

    bool journalThere() const {
        struct stat st {};
        return ::fstatat(m_folder.fd(), m_journalFile.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Only a regular file of the file's owner or of ours is a journal: one that
    // someone else put there could otherwise make us write what they chose.
    Journal journal(std::optional<uid_t> fileOwner) const {
        const int fd = ::openat(m_folder.fd(), m_journalFile.constData(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return {errno == ENOENT ? Journal::None : Journal::NotOurs, {}};
        const Closer closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_uid != ::geteuid() && st.st_uid != fileOwner))
            return {Journal::NotOurs, {}};
        const std::optional<QByteArray> bytes = readAll(fd, qsizetype(st.st_size));
        if (!bytes)
            return {Journal::NotOurs, {}};
        std::optional<ProfileJournal> decoded = ProfileJournal::decode(*bytes);
        if (!decoded)
            return {Journal::Incomplete, {}};
        return {Journal::Complete, std::move(*decoded)};
    }

    // A whole journal is played back, a cut one removed: the file was not touched
    // before its journal was whole. False when a journal stays.
    bool settleJournal() const {
        struct stat file {};
        const bool fileThere =
            ::fstatat(m_folder.fd(), m_file.constData(), &file, AT_SYMLINK_NOFOLLOW) == 0;
        const Journal found = journal(fileThere ? std::optional<uid_t>(file.st_uid) : std::nullopt);
        switch (found.kind) {
        case Journal::None:
            return true;
        case Journal::NotOurs:
            return false;
        case Journal::Incomplete:
            break;
        case Journal::Complete:
            // A file removed since, or cut short of where the rewrite began, is no
            // longer the one the journal was written for.
            if (fileThere) {
                const int fd = ::openat(m_folder.fd(), m_file.constData(),
                                        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    return false;
                const Closer closer{fd};
                struct stat st {};
                if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
                    return false;
                if (st.st_size >= found.content.offset && !playBack(fd, found.content))
                    return false;
            }
            break;
        }
        return removeJournal();
    }

    bool removeJournal() const {
        if (::unlinkat(m_folder.fd(), m_journalFile.constData(), 0) != 0)
            return false;
        m_folder.sync();
        return true;
    }

    // Called with the folder's lock held, so no save is under way: a temporary
    // file of ours that is there is one that a crash left behind.
    bool temporariesThere() const {
        return forEachTemporary([](const char*) {});
    }
    void removeTemporaries() const {
        forEachTemporary([this](const char* name) { ::unlinkat(m_folder.fd(), name, 0); });
    }

    // The file as it was before a rewrite in place, when a whole journal of ours is
    // there: one under way in another copy that holds the lock, or one that a crash
    // cut short. Nothing is written. Without the lock a rewrite may begin and end
    // while we read: a reading that it may have touched is read again, a few times.
    QByteArray readThrough() const {
        QByteArray out;
        for (int tries = 0; tries < 5; ++tries) {
            const bool journalBefore = journalThere();
            struct stat st {};
            struct stat after {};
            std::optional<QByteArray> data = readRegular(m_folder, &st, &after);
            if (!data)
                return {};
            out = std::move(*data);
            if (journalBefore) {
                const Journal found = journal(st.st_uid);
                // The bytes before the rewrite's start are the same in the old file and the new.
                if (found.kind == Journal::Complete && out.size() >= found.content.offset)
                    return out.left(qsizetype(found.content.offset)) + found.content.oldBytes;
                // A journal not yet whole: the rewrite waits for it, so the file is the old one.
                if (found.kind != Journal::None)
                    return out;
            } else if (!journalThere() && sameState(st, after)) {
                return out;
            }
        }
        return out;
    }

private:
    template <typename Action> bool forEachTemporary(Action action) const {
        if (!m_folder.listable())
            return false;
        DIR* dir = ::fdopendir(::dup(m_folder.fd()));
        if (!dir)
            return false;
        ::rewinddir(dir); // the duplicate shares the position of any earlier listing
        bool found = false;
        while (const dirent* entry = ::readdir(dir)) {
            struct stat st {};
            if (isProfileTemporary(m_fileName, QFile::decodeName(entry->d_name)) &&
                ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                found = true;
                action(entry->d_name);
            }
        }
        ::closedir(dir);
        return found;
    }

    const Folder& m_folder;
    QString m_fileName;
    QByteArray m_file;
    QByteArray m_journalFile;
};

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
    Saver(const Folder& folder, const QString& target, const ProfileHooks& hooks)
        : m_folder(folder), m_target(target), m_hooks(hooks), m_fileName(folder.fileName()),
          m_file(QFile::encodeName(m_fileName)),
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
        const int oldFd = ::openat(m_folder.fd(), m_file.constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (oldFd < 0)
            return false;
        const Closer closer{oldFd};
        struct stat st {};
        if (::fstat(oldFd, &st) != 0 || st.st_ino != old.st_ino || st.st_dev != old.st_dev)
            return false;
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
        const ProfileJournal journal{
            from, QByteArray::fromRawData(old.constData() + from, old.size() - from)};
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
        const QByteArray trailer = journal.trailer();
        if (::fchmod(fd, (file.st_mode & 0644) | 0600) != 0 ||
            !writeAt(fd, journal.oldBytes.constData(), journal.oldBytes.size(), 0) ||
            !writeAt(fd, trailer.constData(), trailer.size(), off_t(journal.oldBytes.size())) ||
            ::fsync(fd) != 0 || ::close(std::exchange(closer.fd, -1)) != 0) {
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
    QString m_fileName;
    QByteArray m_file;
    QByteArray m_journalFile;
};

} // namespace

// ---------------------------------------------------------------------------------------------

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
    Saver(folder, target, hooks).save(data, content, existing);
}

} // namespace tk
