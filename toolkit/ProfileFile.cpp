#include "ProfileFile.h"

#include "IntegerText.h"
#include "Signals.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tk {

namespace {

// The longest value a read hands back; longer ones are cut, not refused.
constexpr qsizetype maxValueLength = 2047;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

QByteArrayView trimmed(QByteArrayView s) {
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII folding only: Qt's own case-insensitive compare folds Latin-1 letters too.
bool sameName(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

QByteArray nameBytes(const QString& name) {
    return trimmed(name.toLatin1()).toByteArray();
}

struct Line {
    qsizetype begin = 0;
    qsizetype contentEnd = 0; // before the line end, a CR of CR LF excluded
    qsizetype next = 0;       // start of the following line
    bool terminated = false;
};

// What a single pass over the file found for one section and key.
struct Match {
    bool sectionFound = false;
    Line lastFilled; // the section's last line that is not blank
    std::optional<Line> keyLine;
    QByteArrayView keyName; // the key as spelled in the file
    QByteArrayView value;
};

Match locate(const QByteArray& data, QByteArrayView section, QByteArrayView key) {
    Match m;
    bool inSection = false;
    const qsizetype size = data.size();
    const QByteArrayView all(data);
    qsizetype pos = 0;
    while (pos < size) {
        Line line;
        line.begin = pos;
        const qsizetype lf = data.indexOf('\n', pos);
        const qsizetype end = lf < 0 ? size : lf;
        line.terminated = lf >= 0;
        line.next = lf < 0 ? size : lf + 1;
        line.contentEnd = (end > pos && data[end - 1] == '\r') ? end - 1 : end;
        pos = line.next;

        const QByteArrayView content = all.sliced(line.begin, line.contentEnd - line.begin);
        qsizetype first = 0;
        while (first < content.size() && isBlank(content[first]))
            ++first;

        if (first < content.size() && content[first] == '[') {
            if (inSection)
                break; // only the first section of that name counts
            const QByteArrayView rest = content.sliced(first + 1);
            const qsizetype close = rest.indexOf(']');
            if (sameName(trimmed(close < 0 ? rest : rest.first(close)), section)) {
                inSection = true;
                m.sectionFound = true;
                m.lastFilled = line;
            }
            continue;
        }
        if (!inSection || first == content.size())
            continue;
        m.lastFilled = line;
        if (content[first] == ';' || content[first] == '#')
            continue;
        const qsizetype eq = content.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArrayView name = trimmed(content.sliced(first, eq - first));
        if (!sameName(name, key))
            continue;
        QByteArrayView value = content.sliced(eq + 1);
        const qsizetype nul = value.indexOf('\0');
        if (nul >= 0)
            value = value.first(nul);
        m.keyLine = line;
        m.keyName = name;
        m.value = trimmed(value);
        break; // the first of duplicate keys counts
    }
    return m;
}

// Reads never fail: anything but a readable regular file reads as missing.
std::optional<QByteArray> readIfRegular(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt; // also keeps a FIFO in the file's place from blocking the open
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

std::optional<QString> readValue(const QString& path, const QString& section, const QString& key) {
    const std::optional<QByteArray> data = readIfRegular(path);
    if (!data)
        return std::nullopt;
    const Match m = locate(*data, nameBytes(section), nameBytes(key));
    if (!m.keyLine)
        return std::nullopt;
    const QByteArrayView v = m.value.first(std::min(m.value.size(), maxValueLength));
    return QString::fromLatin1(v.data(), v.size());
}

// Writes go to the file a symlink points at, so the link itself survives.
QString resolveTarget(const QString& path) {
    QFileInfo info(path);
    if (!info.isSymLink())
        return info.absoluteFilePath();
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A dangling link: follow it by hand so the write creates its target.
    for (int depth = 0; depth < 40 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    if (info.isSymLink())
        throw ProfileWriteError("symlink loop at " + path.toStdString());
    return info.absoluteFilePath();
}

void checkName(const QByteArray& name, const char* forbidden, const char* what) {
    if (name.isEmpty())
        throw ProfileWriteError(std::string("empty ") + what + " name");
    for (const char* f = forbidden; *f; ++f) {
        if (name.contains(*f))
            throw ProfileWriteError(std::string(what) + " name would break the file");
    }
    if (name.contains('\0'))
        throw ProfileWriteError(std::string(what) + " name holds a NUL byte");
}

// Root may write anything, so the owner bits are what tells us the user's intent.
void checkWritable(const QString& target, std::optional<struct stat>& existing) {
    const QByteArray file = QFile::encodeName(target);
    struct stat st {};
    if (::stat(file.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw ProfileWriteError("not a regular file: " + target.toStdString());
        if (!(st.st_mode & S_IWUSR) || ::access(file.constData(), W_OK) != 0)
            throw ProfileWriteError("file is read-only: " + target.toStdString());
        existing = st;
    } else if (errno != ENOENT) {
        throw ProfileWriteError("cannot look at " + target.toStdString());
    }
    // QSaveFile creates its temporary file next to the target, even when the target exists.
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    struct stat ds {};
    if (::stat(dir.constData(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !(ds.st_mode & S_IWUSR) ||
        ::access(dir.constData(), W_OK | X_OK) != 0)
        throw ProfileWriteError("folder is read-only: " + dir.toStdString());
}

QByteArray readForWrite(const QString& target, bool exists) {
    if (!exists)
        return {};
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly))
        throw ProfileWriteError("cannot read " + target.toStdString());
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ProfileWriteError("cannot read " + target.toStdString());
    return data;
}

QByteArray lineEndOf(const QByteArray& data) {
    const qsizetype lf = data.indexOf('\n');
    return (lf > 0 && data[lf - 1] == '\r') ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

QByteArray edited(const QByteArray& data, const QByteArray& section, const QByteArray& key,
                  const QByteArray& value) {
    const Match m = locate(data, section, key);
    const QByteArray eol = lineEndOf(data);
    QByteArray out;
    out.reserve(data.size() + section.size() + key.size() + value.size() + 8);
    if (m.keyLine) {
        const Line& l = *m.keyLine;
        out.append(QByteArrayView(data).first(l.begin));
        out.append(m.keyName).append('=').append(value);
        out.append(QByteArrayView(data).sliced(l.contentEnd));
    } else if (m.sectionFound) {
        const Line& l = m.lastFilled;
        out.append(QByteArrayView(data).first(l.next));
        if (!l.terminated)
            out.append(eol);
        out.append(key).append('=').append(value).append(eol);
        out.append(QByteArrayView(data).sliced(l.next));
    } else {
        out.append(data);
        if (!data.isEmpty() && !data.endsWith('\n'))
            out.append(eol);
        out.append('[').append(section).append(']').append(eol);
        out.append(key).append('=').append(value).append(eol);
    }
    return out;
}

void save(const QString& target, const QByteArray& content,
          const std::optional<struct stat>& existing) {
    // A signal must not leave the temporary file behind or the save half done.
    const DeferTermination guard;
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        throw ProfileWriteError("cannot create a file next to " + target.toStdString());
    const int fd = file.handle();
    if (existing) {
        // Set on the temporary file, so the rename brings owner and mode along in one step.
        // The owner goes first: a chown clears set-id bits that the chmod then restores.
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            // Only root can give a file away; anyone else already owns what they write.
        }
        if (::fchmod(fd, existing->st_mode & 07777) != 0) {
            file.cancelWriting();
            throw ProfileWriteError("cannot keep the permissions of " + target.toStdString());
        }
    }
    if (file.write(content) != content.size() || !file.flush() || ::fsync(fd) != 0) {
        file.cancelWriting();
        throw ProfileWriteError("cannot write " + target.toStdString());
    }
    if (!file.commit())
        throw ProfileWriteError("cannot save " + target.toStdString() + ": " +
                                file.errorString().toStdString());
    // The rename itself is only durable once the folder is synced too.
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace

ProfileFile::ProfileFile(QString path) : m_path(std::move(path)) {}

QString ProfileFile::readString(const QString& section, const QString& key,
                                const QString& defaultValue) const {
    return readValue(m_path, section, key).value_or(defaultValue);
}

bool ProfileFile::readBool(const QString& section, const QString& key, bool defaultValue) const {
    const std::optional<QString> text = readValue(m_path, section, key);
    if (!text)
        return defaultValue;
    const std::optional<int> number = parseIntegerText(*text);
    return number ? *number != 0 : defaultValue;
}

void ProfileFile::writeString(const QString& section, const QString& key, const QString& value) {
    const QByteArray sectionName = nameBytes(section);
    const QByteArray keyName = nameBytes(key);
    checkName(sectionName, "]\r\n", "section");
    checkName(keyName, "=\r\n", "key");
    if (keyName.startsWith(';') || keyName.startsWith('#') || keyName.startsWith('['))
        throw ProfileWriteError("key name would read as a comment or section");

    // A CR or LF would split the line; they are dropped rather than refused, so a
    // pasted value still saves. Characters beyond Latin-1 become '?'.
    QByteArray bytes = value.toLatin1();
    bytes.removeIf([](char c) { return c == '\r' || c == '\n'; });

    const QString target = resolveTarget(m_path);
    std::optional<struct stat> existing;
    checkWritable(target, existing);
    const QByteArray old = readForWrite(target, existing.has_value());
    save(target, edited(old, sectionName, keyName, bytes), existing);
}

void ProfileFile::writeBool(const QString& section, const QString& key, bool value) {
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void ProfileFile::flush() noexcept {}

} // namespace tk
