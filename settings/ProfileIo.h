#pragma once

#include "ProfileFolder.h"
#include "ProfileText.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tk::detail {

std::string errorText(const std::string& what, const QString& path, int error);
// Throws ProfileWriteError, Why::System.
[[noreturn]] void fail(const std::string& what, const QString& path, int error = errno);

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The rest of the descriptor, however much it holds by then; nullopt with errno
// set when it cannot be read, EFBIG when it holds more than limit bytes.
std::optional<QByteArray> readAll(int fd, qsizetype expected, qsizetype limit = ProfileSizeLimit);

// Reads never fail: anything but a readable regular file reads as missing. The
// open does not wait, so a FIFO in the file's place cannot hang the window.
// `after`: the file as it stood once read, to tell a reading that a writer touched.
std::optional<QByteArray> readRegular(const Folder& folder, struct stat* info = nullptr,
                                      struct stat* after = nullptr);

// The file again, by its name in the folder, for reading or writing: -1 when
// it cannot be opened or is no longer the regular file `was` (errno ESTALE).
int reopenFile(const Folder& folder, int access, const struct stat& was);

// The same file, not touched between the two looks.
bool sameState(const struct stat& a, const struct stat& b);

// All of it, or false with errno set.
bool writeAt(int fd, const char* data, qsizetype size, off_t offset);
// The new content from byte `from` on.
bool writeAllAt(int fd, const EditedBytes& content, qsizetype from = 0);
// How many of the first bytes the new content leaves as they were.
qsizetype unchangedPrefix(const QByteArray& old, const EditedBytes& content);

} // namespace tk::detail
