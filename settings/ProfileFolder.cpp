#include "ProfileFolder.h"

#include "ProfileIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <utility>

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

namespace tk {

namespace {

using detail::Closer;

// Others than this user and root: those who may change what is there.
bool safeOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

bool othersMayWrite(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

QString joined(const QString& folder, const QByteArray& name) {
    return folder == QLatin1String("/") ? folder + QFile::decodeName(name)
                                        : folder + QLatin1Char('/') + QFile::decodeName(name);
}

} // namespace

std::string ProfileDistrust::text() const {
    const std::string path = QFile::encodeName(where).toStdString();
    switch (why) {
    case Why::OthersMayWrite:
        return path + " may be written by other users than this one and root";
    case Why::OtherOwner:
        return path + " belongs to another user than this one and root";
    case Why::NotSeen:
        return path + " cannot be looked at (" + std::strerror(error) + ")";
    }
    return path;
}

std::optional<ProfileDistrust> profileDistrust(const QString& path) {
    using Why = ProfileDistrust::Why;
    // The names still to walk, from the root down; a link puts its own in front.
    std::deque<QByteArray> names;
    for (const QByteArray& n : QFile::encodeName(QFileInfo(path).absoluteFilePath()).split('/'))
        names.push_back(n);
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    Closer closer{fd};
    QString folder = QStringLiteral("/");
    const auto lookAt = [&](struct stat& st) { return fd >= 0 && ::fstat(fd, &st) == 0; };
    struct stat here {};
    if (!lookAt(here))
        return ProfileDistrust{Why::NotSeen, folder, errno};
    if (!safeOwner(here.st_uid))
        return ProfileDistrust{Why::OtherOwner, folder};
    for (int links = 0; !names.empty();) {
        const QByteArray name = names.front();
        names.pop_front();
        if (name.isEmpty() || name == ".")
            continue;
        if (name == "..") {
            // A folder already walked, as its child was reached from it.
            const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(std::exchange(closer.fd, up));
            fd = up;
            folder = QFileInfo(folder).path();
            if (!lookAt(here))
                return ProfileDistrust{Why::NotSeen, folder, errno};
            continue;
        }
        const QString entry = joined(folder, name);
        struct stat st {};
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing file holds no keys to distrust.
            if (errno == ENOENT && names.empty())
                return std::nullopt;
            return ProfileDistrust{Why::NotSeen, entry, errno};
        }
        // Whoever may write the folder may put another entry in this one's place;
        // in a sticky folder only the entry's owner and the folder's may.
        const bool sticky = (here.st_mode & S_ISVTX) && safeOwner(st.st_uid);
        if (othersMayWrite(here) && !sticky)
            return ProfileDistrust{Why::OthersMayWrite, folder};
        if (!safeOwner(st.st_uid))
            return ProfileDistrust{Why::OtherOwner, entry};
        if (S_ISLNK(st.st_mode)) {
            QByteArray to(PATH_MAX, Qt::Uninitialized);
            const ssize_t n = ::readlinkat(fd, name.constData(), to.data(), size_t(to.size()));
            if (++links > 40 || n <= 0 || n >= to.size())
                return ProfileDistrust{Why::NotSeen, entry, n < 0 ? errno : ELOOP};
            to.truncate(n);
            const QList<QByteArray> parts = to.split('/');
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                names.push_front(*it);
            if (to.startsWith('/')) {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                ::close(std::exchange(closer.fd, root));
                fd = root;
                folder = QStringLiteral("/");
                if (!lookAt(here))
                    return ProfileDistrust{Why::NotSeen, folder, errno};
            }
            continue;
        }
        if (names.empty()) {
            // The file itself.
            if (othersMayWrite(st))
                return ProfileDistrust{Why::OthersMayWrite, entry};
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode))
            return ProfileDistrust{Why::NotSeen, entry, ENOTDIR};
        const int next =
            ::openat(fd, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return ProfileDistrust{Why::NotSeen, entry, errno};
        ::close(std::exchange(closer.fd, next));
        fd = next;
        folder = entry;
        if (!lookAt(here))
            return ProfileDistrust{Why::NotSeen, folder, errno};
    }
    return std::nullopt;
}

} // namespace tk
