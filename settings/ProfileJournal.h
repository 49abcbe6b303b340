#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tk {

// The old bytes of a file that is being rewritten in place, kept beside it until
// the rewrite is on disk. A save cut short in between is undone by writing them
// back; the journal's removal is the moment the new file counts.
struct ProfileJournal {
    qint64 offset = 0;   // where the rewrite starts: the bytes before it stay as they are
    QByteArray oldBytes; // the old file from there to its end

    qint64 oldLength() const { return offset + oldBytes.size(); }

    // The old bytes, then a trailer with their place, length and checksum, so that
    // a journal cut short by a crash is told from a whole one.
    QByteArray encode() const;
    QByteArray trailer() const; // what follows the old bytes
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
