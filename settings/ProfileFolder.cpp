#include "ProfileFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace tk::detail {

namespace {

void realSleep(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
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

} // namespace

void Folder::open(const QByteArray& name, int at) {
    const int fd = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may not list can still be written by name.
    const int opened =
        fd >= 0 ? fd : ::openat(at, name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    m_openError = opened < 0 ? errno : 0;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = opened;
    m_listable = fd >= 0;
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

FolderLock::FolderLock(const Folder& folder, int operation, const ProfileHooks& hooks, int waitMs)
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

FolderLock::~FolderLock() {
    if (m_outcome == Outcome::Held)
        ::flock(m_fd, LOCK_UN);
}

} // namespace tk::detail
