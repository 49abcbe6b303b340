#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tk {

// A write that was refused. Its wording is English, for the logs; a window says
// why in its own words from why(), where() and error().
class ProfileWriteError : public std::runtime_error {
public:
    enum class Why {
        Other,
        FileReadOnly,   // where(): the file
        FolderReadOnly, // where(): the folder, which refuses the file or its replacement
        NotAFile,       // where(): what stands in the file's place
        Locked,         // where(): the file, which another program keeps locked
        UntrustedLink,  // where(): a symlink that another user may have planted
        System,         // where(): the file; error(): the errno of the call that failed
        TooLarge,       // where(): the file, larger than ProfileSizeLimit
        NotEntered,     // where(): the folder, which we may not enter
    };

    explicit ProfileWriteError(const std::string& what, Why why = Why::Other, QString where = {},
                               int error = 0)
        : std::runtime_error(what), m_why(why), m_where(std::move(where)), m_error(error) {}

    // e itself when it is a refusal, else one that carries its text.
    static ProfileWriteError of(const std::exception& e) {
        if (const auto* refused = dynamic_cast<const ProfileWriteError*>(&e))
            return *refused;
        return ProfileWriteError(e.what());
    }

    Why why() const { return m_why; }
    const QString& where() const { return m_where; }
    int error() const { return m_error; }

private:
    Why m_why;
    QString m_where;
    int m_error;
};

// One reading of a settings file. Section headers are found in one pass over
// the bytes, and a section's keys are indexed the first time it is asked for,
// so a file with many lines costs one pass however many keys are read.
class ProfileText {
public:
    explicit ProfileText(QByteArray data = {});
    ~ProfileText();
    ProfileText(ProfileText&&) noexcept;
    ProfileText& operator=(ProfileText&&) noexcept;

    const QByteArray& bytes() const { return m_data; }

    // The value's bytes as written, blanks around it trimmed, cut at a NUL; no length limit.
    std::optional<QByteArray> readBytes(const QString& section, const QString& key) const;
    // The default when the section or the key is missing; a key with an empty
    // value gives the empty text. At most 2047 characters are read, as Latin-1.
    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue) const;
    // The value by the integer text rule, non-zero is true; no number gives the default.
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;

    struct Line {
        qsizetype begin = 0;
        qsizetype contentEnd = 0; // before the line end, a CR of CR LF excluded
        qsizetype next = 0;       // start of the following line
        bool terminated = false;
    };
    struct Key {
        Line line;
        QByteArrayView name; // as spelled in the file
        QByteArrayView value;
    };
    struct Section {
        Line lastFilled;             // the section's last line that is not blank
        QHash<QByteArray, Key> keys; // by lower-case name, the first of duplicates
    };
    // Null when the file has no such section; only the first of that name counts.
    const Section* section(QByteArrayView name) const;

private:
    struct Span {
        Line header;
        qsizetype bodyEnd = 0;
    };
    void findSections() const;

    QByteArray m_data;
    qsizetype m_start = 0; // past a UTF-8 byte order mark
    mutable bool m_scanned = false;
    mutable QHash<QByteArray, Span> m_spans;
    mutable QHash<QByteArray, std::shared_ptr<Section>> m_sections;
};

// The bytes of a key as a reading found them; nullopt when it was missing.
using ProfileValue = std::optional<QByteArray>;

struct ProfileEdit {
    QString section;
    QString key;
    QString value;
    // Set: written only while the file, read again under the lock, still holds
    // this for the key; else dropped, so that nobody's later save is undone.
    std::optional<ProfileValue> onlyIf = std::nullopt;
};

// Edits whose names are known not to break the file, grouped by section, so
// that they can be checked before the file is touched and applied to whatever
// it holds by then.
class CheckedEdits {
public:
    // Throws ProfileWriteError for a name that would break the file. Of two
    // edits of one key the later wins.
    explicit CheckedEdits(const std::vector<ProfileEdit>& edits);

    bool empty() const { return m_sections.empty(); }

    struct KeyValue {
        QByteArray key;
        QByteArray value;
        std::optional<ProfileValue> onlyIf = std::nullopt;
    };
    using SectionEdits = std::pair<QByteArray, std::vector<KeyValue>>;
    const std::vector<SectionEdits>& sections() const { return m_sections; }

    // The edits whose condition the file as it is now still meets; the others
    // go to dropped.
    CheckedEdits stillMet(const ProfileText& now, std::vector<ProfileEdit>& dropped) const;

private:
    CheckedEdits() = default;

    std::vector<SectionEdits> m_sections;
};

// A new file as pieces, most of them views into the old bytes, so a large file
// is not copied once more on its way to the disk. It holds those bytes itself.
struct EditedBytes {
    QByteArray base;
    std::vector<QByteArray> pieces;

    qsizetype size() const;
};

// A key that is there gets its new value in its own line; a new key goes after
// the last line of its section that is not blank, a new section at the end of
// the file. Every other byte stays as it was, and new lines end as the file's
// first line does (CR LF or LF).
EditedBytes applyEdits(const QByteArray& data, const CheckedEdits& edits);

} // namespace tk
