#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tk {

// The old bytes of a file that is being rewritten in place, kept beside it until
// the rewrite is on disk. A save cut short in between is undone by writing them
// back; the journal's removal is the moment the new file counts. It knows the
// file it was written for, so that it is never played back onto another one
// (an editor's replacement, say, saved after the crash).
struct ProfileJournal {
    qint64 offset = 0;      // where the rewrite starts: the bytes before it stay as they are
    QByteArray oldBytes;    // the old file from there to its end
    QByteArray newBytes;    // the new file from there to its end
    quint64 prefixHash = 0; // of the bytes before offset

    static ProfileJournal of(const QByteArray& oldFile, qint64 offset, QByteArray newTail);

    qint64 oldLength() const { return offset + oldBytes.size(); }
    qint64 newLength() const { return offset + newBytes.size(); }

    // True when the file is what the rewrite could have left of it: the old
    // file, the new one, or the new one's head on the old one's tail.
    bool fits(const QByteArray& file) const;

    // The old bytes and the new, then a trailer with their place, lengths and
    // checksums, so that a journal cut short by a crash is told from a whole one.
    QByteArray encode() const;
    QByteArray trailer() const; // what follows the bytes
    // Nullopt for a journal that is cut short, damaged or not one of ours: the
    // rewrite never began, since it waits for the whole journal to be on disk.
    static std::optional<ProfileJournal> decode(const QByteArray& bytes);
};

// TIKOVAR.INI.journal beside TIKOVAR.INI.
QString profileJournalName(const QString& fileName);

// A save's new file before it takes the old one's place: the file's name, this
// infix and six letters or digits, so that a leftover one is told from any other file.
inline constexpr char ProfileTemporaryInfix[] = ".tikovar-";
bool isProfileTemporary(const QString& fileName, const QString& entry);

} // namespace tk
