/*
 * Finds what an interrupted save left beside a file and either repairs the file or reads around
 * the damage. journal classifies the journal, and both settleJournal and readThrough act on its
 * verdict. settleJournal writes: it restores the old bytes, then removes the journal, and is meant
 * to run under the folder's lock. readThrough builds the old content in memory and changes nothing
 * on disk, so it also serves a reader without the lock. Temporary files are handled apart from the
 * journal, through one shared directory walk.
 */
#include "ProfileRecovery.h"

#include "ProfileIo.h"

#include <QFile>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tk::detail {

bool playBack(int fd, const ProfileJournal& journal) {
    // For offset 10 with 4 old and 6 new bytes, this writes bytes 10 to 13 and cuts the file from
    // 16 to 14. The sync comes last so that it covers both, and a failed step skips the rest.
    return writeAt(fd, journal.oldBytes.constData(), journal.oldBytes.size(),
                   off_t(journal.offset)) &&
           ::ftruncate(fd, off_t(journal.oldLength())) == 0 && ::fsync(fd) == 0;
}

template <typename Action> bool Leftovers::forEachTemporary(Action action) const {
    if (!m_folder.listable())
        return false;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // folder's own stays open.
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
    // Whatever has the name counts, even a symlink or a directory; journal sorts those out.
    return ::fstatat(m_folder.fd(), m_journalFile.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Leftovers::Journal Leftovers::journal(const std::optional<struct stat>& file,
                                      const QByteArray& bytes) const {
    const int fd = ::openat(m_folder.fd(), m_journalFile.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The journal may have gone since journalThere saw it, when another copy finished its save.
    // That is None, while any other failure to open it is Foreign.
    if (fd < 0)
        return {errno == ENOENT ? Journal::None : Journal::Foreign, {}};
    const Closer closer{fd};
    struct stat st {};
    const uid_t me = ::geteuid();
    // When there is no file there is no owner to compare with, and only a journal of our own user
    // is accepted.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != me && (!file || st.st_uid != file->st_uid)))
        return {Journal::Foreign, {}};
    const bool ours = st.st_uid == me;
    const std::optional<QByteArray> read =
        readAll(fd, qsizetype(st.st_size), 2 * ProfileSizeLimit + 4096);
    if (!read)
        return {Journal::Foreign, {}};
    std::optional<ProfileJournal> decoded = ProfileJournal::decode(*read);
    if (!decoded)
        return {Journal::Cut, {}, ours};
    // A file removed since has nothing to play back onto: the journal is done with.
    if (file && !decoded->fits(bytes))
        return {Journal::Stale, {}, ours};
    return {Journal::Whole, std::move(*decoded), ours};
}

namespace {

void note(std::vector<std::string>* notes, const std::string& line) {
    if (notes)
        notes->push_back(line);
}

} // namespace

bool Leftovers::settleJournal(std::vector<std::string>* notes) const {
    if (!journalThere())
        return true;
    struct stat st {};
    std::optional<QByteArray> bytes = readRegular(m_folder, &st);
    const std::optional<struct stat> file =
        bytes ? std::optional<struct stat>(st) : std::optional<struct stat>();
    const Journal found = journal(file, bytes.value_or(QByteArray()));
    const std::string where =
        QFile::encodeName(profileJournalName(m_folder.target())).toStdString();
    switch (found.kind) {
    case Journal::None:
        return true;
    case Journal::Foreign:
        note(notes, where + " is not a journal of this user's or of the file's owner's, or "
                            "cannot be read: left alone, the file is read as it stands");
        return false;
    case Journal::Stale:
        note(notes, where + " was written for another file than the one there now: left alone, "
                            "the file is read as it stands");
        return false;
    case Journal::Cut:
        // Someone else's cut or empty journal may be theirs to finish, or a plant.
        if (!found.ours) {
            note(notes, where + " is cut short and another user's: left alone");
            return false;
        }
        break;
    case Journal::Whole:
        if (file) {
            // Opened again by name, but only if it is still the file that was read and matched
            // above; a replacement put there since is not written to.
            const Closer closer{reopenFile(m_folder, O_WRONLY, st)};
            if (closer.fd < 0 || !playBack(closer.fd, found.content))
                return false;
        }
        break;
    }
    // Reached only once the old bytes are synced. Were the journal removed earlier, a crash could
    // leave a half-rewritten file with nothing to restore it from.
    if (removeJournal())
        return true;
    note(notes, where + " cannot be removed: left alone");
    return false;
}

bool Leftovers::removeJournal() const {
    if (::unlinkat(m_folder.fd(), m_journalFile.constData(), 0) != 0)
        return false;
    // Without the sync, a crash could bring the removed name back.
    m_folder.sync();
    return true;
}

bool Leftovers::temporariesThere() const {
    return forEachTemporary([](const char*) {});
}

void Leftovers::removeTemporaries() const {
    forEachTemporary([this](const char* name) { ::unlinkat(m_folder.fd(), name, 0); });
}

QByteArray Leftovers::readThrough(std::vector<std::string>* notes) const {
    QByteArray out;
    for (int tries = 0; tries < 5; ++tries) {
        // Looked for before the file is read: a rewrite waits for its journal, so one under way at
        // that point shows here.
        const bool journalBefore = journalThere();
        struct stat st {};
        struct stat after {};
        std::optional<QByteArray> data = readRegular(m_folder, &st, &after);
        if (!data)
            return {};
        out = std::move(*data);
        if (journalBefore) {
            const Journal found = journal(st, out);
            // The bytes before the rewrite's start are the same in the old file and the new.
            if (found.kind == Journal::Whole)
                return out.left(qsizetype(found.content.offset)) + found.content.oldBytes;
            // A journal not yet whole: the rewrite waits for it, so the file is the old one.
            if (found.kind == Journal::Cut)
                return out;
            // None means that the journal was removed while we read. The file may have been caught
            // halfway, so the loop reads it again.
            if (found.kind != Journal::None) {
                note(notes, QFile::encodeName(profileJournalName(m_folder.target())).toStdString() +
                                " is not one to play back: left alone, the file is read as it "
                                "stands");
                return out;
            }
        } else if (!journalThere() && sameState(st, after)) {
            return out;
        }
    }
    // After five unsettled tries the last reading is returned as it is.
    return out;
}

} // namespace tk::detail
