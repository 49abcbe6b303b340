#pragma once

#include <QString>

#include <stdexcept>

namespace tk {

// A write that the system refused; its wording is never shown to the user.
class ProfileWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A settings file of the INI kind, read and written one key at a time, straight
// from and to the file: nothing is cached between calls.
class ProfileFile {
public:
    explicit ProfileFile(QString path);
    virtual ~ProfileFile() = default;

    const QString& path() const { return m_path; }

    // The default when the file, the section or the key is missing; a key with
    // an empty value gives the empty text. At most 2047 characters are read.
    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue) const;
    // The value by the integer text rule, non-zero is true; no number gives the default.
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;

    // Complete when it returns, and all or nothing; throws ProfileWriteError.
    virtual void writeString(const QString& section, const QString& key, const QString& value);
    void writeBool(const QString& section, const QString& key, bool value);

    // Writes are already on disk when they return; kept for the close sequence.
    void flush() noexcept;

private:
    QString m_path;
};

} // namespace tk
