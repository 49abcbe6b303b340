#pragma once

#include "ProfileFolder.h"
#include "ProfileJournal.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace tk::detail {

// The journal's old bytes written back over the file, on disk when it returns.
bool playBack(int fd, const ProfileJournal& journal);

// What a save cut short by a crash may have left beside the file.
class Leftovers {
public:
    Leftovers(const Folder& folder, const QString& fileName)
        : m_folder(folder), m_fileName(fileName), m_file(QFile::encodeName(fileName)),
          m_journalFile(QFile::encodeName(profileJournalName(fileName))) {}

    struct Journal {
        enum Kind {
            None,
            Cut,     // the rewrite never began: the journal waits for it
            Whole,   // ours or the file's owner's, written for the file as it stands
            Foreign, // not a regular file of ours or of the file's owner, or unreadable
            Stale,   // whole, but written for another file than the one there now
        } kind = None;
        ProfileJournal content;
        bool ours = false;
    };

    bool journalThere() const;

    // Only a regular file of the file's owner or of ours is a journal: one that
    // someone else put there could otherwise make us write what they chose. It
    // is played back only onto the file it was written for.
    Journal journal(const std::optional<struct stat>& file, const QByteArray& bytes) const;

    // A whole journal is played back and a cut one of ours removed: the file was
    // not touched before its journal was whole. Anything else there is left alone,
    // and false says so; why goes to notes.
    bool settleJournal(std::vector<std::string>* notes = nullptr) const;

    bool removeJournal() const;

    // Called with the folder's lock held, so no save is under way: a temporary
    // file of ours that is there is one that a crash left behind.
    bool temporariesThere() const;

    void removeTemporaries() const;

    // The file as it was before a rewrite in place, when a whole journal of ours is
    // there: one under way in another copy that holds the lock, or one that a crash
    // cut short. Nothing is written. Without the lock a rewrite may begin and end
    // while we read: a reading that it may have touched is read again, a few times.
    QByteArray readThrough(std::vector<std::string>* notes = nullptr) const;

private:
    template <typename Action> bool forEachTemporary(Action action) const;

    const Folder& m_folder;
    QString m_fileName;
    QByteArray m_file;
    QByteArray m_journalFile;
};

} // namespace tk::detail
