#pragma once

#include "ProfileSave.h"

#include <QByteArray>
#include <QString>

#include <unistd.h>

namespace tk::detail {

// The folder that holds the file, opened once, and the file's name in it. Every
// look at the file and every change of it goes through the folder's descriptor and
// refuses a symlink in the file's place, so what was checked is what is written.
class Folder {
public:
    // Follows `path` through the symlinks that may be trusted (trustedLink); throws
    // ProfileWriteError for one that may not be, and for a loop.
    explicit Folder(const QString& path);
    ~Folder() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd() const { return m_fd; }
    // The errno of the folder's open when fd() is -1.
    int openError() const { return m_openError; }
    bool listable() const { return m_listable; }
    // The folder's path and the file's, for messages.
    const QString& path() const { return m_path; }
    QString target() const {
        return m_path == QLatin1String("/") ? m_path + m_name : m_path + QLatin1Char('/') + m_name;
    }
    const QString& fileName() const { return m_name; }
    const QByteArray& file() const { return m_file; }

    // A new, renamed or removed name is only durable once the folder is synced too.
    void sync() const {
        if (m_listable)
            ::fsync(m_fd);
    }

private:
    void open(const QByteArray& name, int at);

    int m_fd = -1;
    int m_openError = 0;
    bool m_listable = false;
    QString m_path;
    QString m_name;
    QByteArray m_file;
};

// An advisory lock on the folder that holds the file. The folder, not the file:
// a save replaces the file by a rename, so a lock on the file would stay with the
// old one, and a lock file of our own would be left behind in the user's folder.
class FolderLock {
public:
    enum class Outcome { Held, Busy, Unsupported };

    // operation: LOCK_SH or LOCK_EX; waits up to waitMs while another holds it.
    FolderLock(const Folder& folder, int operation, const ProfileHooks& hooks, int waitMs);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    Outcome outcome() const { return m_outcome; }

private:
    int m_fd;
    Outcome m_outcome = Outcome::Held;
};

} // namespace tk::detail
