/*
 * Reads and writes one file through descriptors, finding it by name in a Folder that is already
 * open. Interrupted calls and partial transfers are carried on here, so a caller gets the whole
 * result or a failure. The stat that readRegular fills in is what reopenFile later compares the
 * file with, before it hands out a descriptor. unchangedPrefix gives the first byte that differs,
 * and writeAllAt can start from there.
 */
#include "ProfileIo.h"

#include <QFile>

#include <algorithm>
#include <cstring>

#include <fcntl.h>

namespace tk::detail {

std::string errorText(const std::string& what, const QString& path, int error) {
    return what + " " + QFile::encodeName(path).toStdString() + ": " + std::strerror(error);
}

[[noreturn]] void fail(const std::string& what, const QString& path, int error) {
    throw ProfileWriteError(errorText(what, path, error), ProfileWriteError::Why::System, path,
                            error);
}

std::optional<QByteArray> readAll(int fd, qsizetype expected, qsizetype limit) {
    // One byte more than limit is enough to tell a file of exactly limit bytes from a larger one.
    QByteArray data(std::clamp(expected, qsizetype(0), limit + 1), Qt::Uninitialized);
    qsizetype got = 0;
    for (;;) {
        if (got > limit) {
            errno = EFBIG;
            return std::nullopt;
        }
        // With limit 10 and 4 bytes expected and found, the full buffer grows to 11, the next read
        // gives 0 and the data is cut back to 4. A read into a full buffer would ask for 0 bytes
        // and look like the end.
        if (got == data.size())
            data.resize(std::min(got + 65536, limit + 1)); // the file grew while we read it
        const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += n;
    }
    data.truncate(got);
    return data;
}

std::optional<QByteArray> readRegular(const Folder& folder, struct stat* info, struct stat* after) {
    const int fd = ::openat(folder.fd(), folder.file().constData(),
                            O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const Closer closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::optional<QByteArray> out = readAll(fd, qsizetype(st.st_size));
    if (out && info)
        *info = st;
    if (out && after && ::fstat(fd, after) != 0)
        return std::nullopt;
    return out;
}

int reopenFile(const Folder& folder, int access, const struct stat& was) {
    const int fd = ::openat(folder.fd(), folder.file().constData(),
                            access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != was.st_ino ||
        st.st_dev != was.st_dev) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = ESTALE;
        return -1;
    }
    return fd;
}

bool sameState(const struct stat& a, const struct stat& b) {
    // The change time shows a write that kept the size and had its modification time set back.
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool writeAt(int fd, const char* data, qsizetype size, off_t offset) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool writeAllAt(int fd, const EditedBytes& content, qsizetype from) {
    qsizetype offset = 0;
    for (const QByteArray& p : content.pieces) {
        // For pieces of 5 and 4 bytes and from 7, the first is skipped whole and the second loses
        // 2 bytes, so its last 2 go to offset 7.
        const qsizetype skip = std::clamp(from - offset, qsizetype(0), p.size());
        if (!writeAt(fd, p.constData() + skip, p.size() - skip, off_t(offset + skip)))
            return false;
        offset += p.size();
    }
    return true;
}

qsizetype unchangedPrefix(const QByteArray& old, const EditedBytes& content) {
    qsizetype pos = 0;
    for (const QByteArray& p : content.pieces) {
        const qsizetype n = std::min(p.size(), old.size() - pos);
        const char* const begin = old.constData() + pos;
        const qsizetype same = std::mismatch(begin, begin + n, p.constData()).first - begin;
        // A piece that differs, or runs past the old end, stops the count: old "abcd" against
        // "abc" and "def" gives 3 + 1 = 4. So pos never passes old.size().
        if (same < p.size())
            return pos + same;
        pos += p.size();
    }
    return pos;
}

} // namespace tk::detail
