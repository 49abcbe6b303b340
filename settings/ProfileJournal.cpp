#include "ProfileJournal.h"

#include <QtEndian>

#include <cstring>
#include <limits>

namespace tk {

namespace {

constexpr char magic[8] = {'T', 'K', 'V', 'J', 'R', 'N', 'L', '1'};

// offset, old length, checksum, magic
constexpr qsizetype trailerSize = 8 * 4;

// FNV-1a, 64 bits: no dependency, and a cut or a stray byte changes it.
quint64 fnv1a(const char* data, qsizetype size, quint64 hash = 0xcbf29ce484222325ULL) {
    for (qsizetype i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void putNumber(QByteArray& out, quint64 value) {
    char raw[8];
    qToLittleEndian(value, raw);
    out.append(raw, 8);
}

quint64 numberAt(const char* p) {
    return qFromLittleEndian<quint64>(p);
}

} // namespace

QByteArray ProfileJournal::encode() const {
    return oldBytes + trailer();
}

QByteArray ProfileJournal::trailer() const {
    QByteArray out;
    putNumber(out, quint64(offset));
    putNumber(out, quint64(oldLength()));
    // Over the place and length too, so that a damaged trailer cannot pass.
    putNumber(out,
              fnv1a(out.constData(), out.size(), fnv1a(oldBytes.constData(), oldBytes.size())));
    out.append(magic, sizeof magic);
    return out;
}

std::optional<ProfileJournal> ProfileJournal::decode(const QByteArray& bytes) {
    if (bytes.size() < trailerSize)
        return std::nullopt;
    const char* trailer = bytes.constData() + bytes.size() - trailerSize;
    if (std::memcmp(trailer + 24, magic, sizeof magic) != 0)
        return std::nullopt;
    const quint64 offset = numberAt(trailer);
    const quint64 length = numberAt(trailer + 8);
    const quint64 dataSize = quint64(bytes.size() - trailerSize);
    // The old bytes must fill exactly the length it records: a journal never
    // writes past the old file's end.
    if (offset > quint64(std::numeric_limits<qint64>::max()) || length < offset ||
        length - offset != dataSize)
        return std::nullopt;
    if (numberAt(trailer + 16) != fnv1a(bytes.constData(), bytes.size() - 16))
        return std::nullopt;
    return ProfileJournal{qint64(offset), bytes.left(qsizetype(dataSize))};
}

QString profileJournalName(const QString& fileName) {
    return fileName + QStringLiteral(".journal");
}

bool isProfileTemporary(const QString& fileName, const QString& entry) {
    const QString prefix = fileName + QLatin1String(ProfileTemporaryInfix);
    if (entry.size() != prefix.size() + 6 || !entry.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < entry.size(); ++i) {
        const char16_t c = entry[i].unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    }
    return true;
}

} // namespace tk
