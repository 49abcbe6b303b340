#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/types.h>

namespace tk {

// A write that the system refused; its wording is never shown to the user.
class ProfileWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

struct ProfileEdit {
    QString section;
    QString key;
    QString value;
};

// The steps of one save, for tests that make each of them fail as a full disk would.
enum class SaveStep { Create, Mode, Reserve, Write, Sync, Commit };

// What the file layer asks of the system beyond plain file access.
struct ProfileHooks {
    // False makes that step fail.
    std::function<bool(SaveStep)> step = [](SaveStep) { return true; };
    // fchown(2): 0, or -1 with errno set.
    std::function<int(int fd, uid_t owner, gid_t group)> changeOwner;
    // The pause between two tries of a lock that another copy holds.
    std::function<void(int ms)> sleep;
};

// A settings file of the INI kind in a folder that several copies of the
// program, and people with editors, may share.
class ProfileFile {
public:
    // How long a writer waits for another copy to finish before giving up.
    static constexpr int LockWaitMs = 1500;
    static constexpr int LockRetryMs = 10;

    explicit ProfileFile(QString path, ProfileHooks hooks = {});
    virtual ~ProfileFile() = default;

    const QString& path() const { return m_path; }

    // One read of the whole file; a missing or unreadable file reads as empty.
    ProfileText load() const;

    // Each reads the file anew.
    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue) const;
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;

    // Every edit in one replacement of the file, read again under the folder's lock just
    // before: all of them are saved or none. Throws ProfileWriteError.
    virtual void write(const std::vector<ProfileEdit>& edits);
    void writeString(const QString& section, const QString& key, const QString& value);
    void writeBool(const QString& section, const QString& key, bool value);

    // Writes are already on disk when they return; kept for the close sequence.
    void flush() noexcept;

private:
    QString m_path;
    ProfileHooks m_hooks;
};

} // namespace tk
