/*
 * Packs the old and new bytes of a rewrite into one block that can be checked, and later tells
 * whether that block belongs to a given file. The data comes first and a trailer of fixed size
 * last, so decode finds the trailer by counting back from the end. trailer and decode must agree
 * on the order and width of the fields. decode proves only that the block is whole; fits must then
 * be asked about the file.
 */
#include "ProfileJournal.h"

#include <QByteArrayView>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace tk {

namespace {

constexpr char magic[8] = {'T', 'K', 'V', 'J', 'R', 'N', 'L', '2'};

// offset, old length, new length, prefix hash, checksum, magic
constexpr qsizetype trailerSize = 8 * 6;

// FNV-1a, 64 bits: no dependency, and a cut or a stray byte changes it.
quint64 fnv1a(const char* data, qsizetype size, quint64 hash = 0xcbf29ce484222325ULL) {
    // Passing an earlier result as hash carries on from it: hashing two pieces in turn gives the
    // same as hashing them joined.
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

ProfileJournal ProfileJournal::of(const QByteArray& oldFile, qint64 offset, QByteArray newTail) {
    // The offset must not lie past the end of oldFile, as the hash reads that many bytes from it.
    const qsizetype at = qsizetype(offset);
    return {offset, oldFile.mid(at), std::move(newTail), fnv1a(oldFile.constData(), at)};
}

bool ProfileJournal::fits(const QByteArray& file) const {
    // The size is compared first, so that the hash does not read past the end of a shorter file.
    if (file.size() < offset || fnv1a(file.constData(), qsizetype(offset)) != prefixHash)
        return false;
    const QByteArrayView tail = QByteArrayView(file).sliced(qsizetype(offset));
    const QByteArrayView oldTail(oldBytes);
    const QByteArrayView newTail(newBytes);
    // The rewrite writes the new bytes in order, then cuts the file to the new length.
    if (tail == newTail)
        return true;
    const qsizetype newHead =
        std::mismatch(tail.begin(), tail.end(), newTail.begin(), newTail.end()).first -
        tail.begin();
    // A file longer than the old one has had all its old tail overwritten, so everything in it
    // must be new.
    if (tail.size() > oldTail.size())
        return newHead == tail.size();
    // Only the last cut makes the file shorter, and that leaves the new tail, accepted above.
    if (tail.size() < oldTail.size())
        return false;
    // The old bytes from where the new ones stop.
    qsizetype oldFrom = tail.size();
    while (oldFrom > 0 && tail[oldFrom - 1] == oldTail[oldFrom - 1])
        --oldFrom;
    // Old tail "cdef", new "XYZW": a file with "XYef" has newHead 2 and oldFrom 2 and fits. With
    // "XQef" newHead is 1, so the Q at 1 belongs to neither and the file is refused.
    return oldFrom <= newHead;
}

QByteArray ProfileJournal::encode() const {
    return oldBytes + newBytes + trailer();
}

QByteArray ProfileJournal::trailer() const {
    QByteArray out;
    putNumber(out, quint64(offset));
    putNumber(out, quint64(oldLength()));
    putNumber(out, quint64(newLength()));
    putNumber(out, prefixHash);
    // Over the place and lengths too, so that a damaged trailer cannot pass.
    const quint64 bytesHash =
        fnv1a(newBytes.constData(), newBytes.size(), fnv1a(oldBytes.constData(), oldBytes.size()));
    putNumber(out, fnv1a(out.constData(), out.size(), bytesHash));
    out.append(magic, sizeof magic);
    return out;
}

std::optional<ProfileJournal> ProfileJournal::decode(const QByteArray& bytes) {
    if (bytes.size() < trailerSize)
        return std::nullopt;
    const char* trailer = bytes.constData() + bytes.size() - trailerSize;
    if (std::memcmp(trailer + 40, magic, sizeof magic) != 0)
        return std::nullopt;
    const quint64 offset = numberAt(trailer);
    const quint64 oldLength = numberAt(trailer + 8);
    const quint64 newLength = numberAt(trailer + 16);
    const quint64 dataSize = quint64(bytes.size() - trailerSize);
    // The bytes must fill exactly the lengths it records.
    constexpr quint64 most = quint64(std::numeric_limits<qint64>::max());
    // The comparisons with offset come before the subtractions, which would wrap round. For offset
    // 10, old length 14 and new length 16, the data must be 4 + 6 = 10 bytes.
    if (offset > most || oldLength > most || newLength > most || oldLength < offset ||
        newLength < offset || (oldLength - offset) + (newLength - offset) != dataSize)
        return std::nullopt;
    // The last 16 bytes are the checksum and the magic; it covers everything before them, just as
    // trailer chains it.
    if (numberAt(trailer + 32) != fnv1a(bytes.constData(), bytes.size() - 16))
        return std::nullopt;
    const qsizetype oldSize = qsizetype(oldLength - offset);
    return ProfileJournal{qint64(offset), bytes.left(oldSize),
                          bytes.mid(oldSize, qsizetype(newLength - offset)),
                          numberAt(trailer + 24)};
}

QString profileJournalName(const QString& fileName) {
    return fileName + QStringLiteral(".journal");
}

bool isProfileTemporary(const QString& fileName, const QString& entry) {
    const QString prefix = fileName + QLatin1String(ProfileTemporaryInfix);
    // The exact length matters: TIKOVAR.INI.tikovar-a1B2c3 passes, while one more or one less
    // character at the end does not.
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
