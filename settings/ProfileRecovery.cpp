#include "ProfileRecovery.h"

#include "ProfileIo.h"

#include <QFile>

#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tk::detail {

bool playBack(int fd, const ProfileJournal& journal) {
    return writeAt(fd, journal.oldBytes.constData(), journal.oldBytes.size(),
                   off_t(journal.offset)) &&
           ::ftruncate(fd, off_t(journal.oldLength())) == 0 && ::fsync(fd) == 0;
}

template <typename Action> bool Leftovers::forEachTemporary(Action action) const {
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

bool Leftovers::journalThere() const {
    struct stat st {};
    return ::fstatat(m_folder.fd(), m_journalFile.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Leftovers::Journal Leftovers::journal(std::optional<uid_t> fileOwner) const {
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

bool Leftovers::settleJournal() const {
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

bool Leftovers::removeJournal() const {
    if (::unlinkat(m_folder.fd(), m_journalFile.constData(), 0) != 0)
        return false;
    m_folder.sync();
    return true;
}

bool Leftovers::temporariesThere() const {
    return forEachTemporary([](const char*) {});
}

void Leftovers::removeTemporaries() const {
    forEachTemporary([this](const char* name) { ::unlinkat(m_folder.fd(), name, 0); });
}

QByteArray Leftovers::readThrough() const {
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

} // namespace tk::detail
