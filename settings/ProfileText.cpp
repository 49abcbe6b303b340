/*
 * Reads the bytes of a settings file as sections and keys, and splices edits into those bytes. A
 * ProfileText locates the headers on the first lookup, then indexes a section's keys when it is
 * asked for; what it keeps are offsets and views into its own buffer. applyEdits hands one section
 * at a time to edited(), which parses the current bytes anew and cuts them at those offsets, so an
 * edit lands on the very line a read would return. Names must have passed CheckedEdits first,
 * since they are written unescaped. The caches fill inside const methods without a lock, so
 * threads must not share one ProfileText.
 */
#include "ProfileText.h"

#include "toolkit/IntegerText.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tk {

namespace {

// The longest value readString hands back; longer ones are cut, not refused.
constexpr qsizetype maxValueLength = 2047;

using Line = ProfileText::Line;
using KeyValue = CheckedEdits::KeyValue;

// Space and tab only. A CR inside a line is not blank and stays part of the name or value; lineAt
// leaves out the one at the line's end.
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
QByteArray folded(QByteArrayView name) {
    QByteArray out(name.data(), name.size());
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

// The copy is made within the same expression, because trimmed() returns a view into the temporary
// that toLatin1() gives.
QByteArray nameBytes(const QString& name) {
    return trimmed(name.toLatin1()).toByteArray();
}

// pos may be anything up to the size. For "a=1\r\nb", position 0 gives contentEnd 3 and next 5;
// position 5 gives contentEnd 6, next 6 and terminated false.
Line lineAt(const QByteArray& data, qsizetype pos) {
    Line line;
    line.begin = pos;
    const qsizetype size = data.size();
    const char* found =
        static_cast<const char*>(std::memchr(data.constData() + pos, '\n', size_t(size - pos)));
    const qsizetype end = found ? found - data.constData() : size;
    line.terminated = found != nullptr;
    line.next = found ? end + 1 : size;
    // The test against pos keeps an empty line from looking at a byte before it. On an
    // unterminated last line a final CR is left out too, though next still lies after it.
    line.contentEnd = (end > pos && data[end - 1] == '\r') ? end - 1 : end;
    return line;
}

// Returns the size when the content is all blanks, which is how section() recognises a blank line.
qsizetype firstFilled(QByteArrayView content) {
    qsizetype first = 0;
    while (first < content.size() && isBlank(content[first]))
        ++first;
    return first;
}

bool hasByteOrderMark(const QByteArray& data) {
    return data.startsWith("\xEF\xBB\xBF");
}

void checkName(const QByteArray& name, const char* forbidden, const char* what) {
    if (name.isEmpty())
        throw ProfileWriteError(std::string("empty ") + what + " name");
    for (const char* f = forbidden; *f; ++f) {
        if (name.contains(*f))
            throw ProfileWriteError(std::string(what) + " name would break the file");
    }
    // Checked apart from the list, whose own end is a NUL and so cannot name one.
    if (name.contains('\0'))
        throw ProfileWriteError(std::string(what) + " name holds a NUL byte");
}

// A file without any LF, an empty one included, gets LF. Testing lf > 0 avoids reading before the
// start when the file begins with a line feed.
QByteArray lineEndOf(const QByteArray& data) {
    const qsizetype lf = data.indexOf('\n');
    return (lf > 0 && data[lf - 1] == '\r') ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

// What ends the file's last line before anything is added after it. A lone CR
// there reads as that line's end; a CR LF after it would make the CR part of
// its value, so only the LF is added.
QByteArray endOfLastLine(const QByteArray& data, const QByteArray& eol) {
    return data.endsWith('\r') ? QByteArrayLiteral("\n") : eol;
}

using Pieces = std::vector<QByteArray>;

// fromRawData copies nothing: the piece is valid only while the buffer of data lives unchanged.
void addView(Pieces& out, const QByteArray& data, qsizetype from, qsizetype to) {
    if (to > from)
        out.push_back(QByteArray::fromRawData(data.constData() + from, to - from));
}

// The edits of one section; the pieces view data.
Pieces edited(const QByteArray& data, const QByteArray& sectionName,
              const std::vector<KeyValue>& keys) {
    const ProfileText text(data);
    const ProfileText::Section* section = text.section(sectionName);
    const QByteArray eol = lineEndOf(data);
    Pieces out;
    if (!section) {
        out.push_back(data);
        // An empty file, or one with nothing but the mark, has no last line to end, so the header
        // follows directly. "a=1" without a line end becomes "a=1", LF, then the header.
        if (data.size() > (hasByteOrderMark(data) ? 3 : 0) && !data.endsWith('\n'))
            out.push_back(endOfLastLine(data, eol));
        out.push_back('[' + sectionName + ']' + eol);
        for (const KeyValue& kv : keys)
            out.push_back(kv.key + '=' + kv.value + eol);
        return out;
    }

    struct Replacement {
        const ProfileText::Key* key;
        const QByteArray* value;
    };
    std::vector<Replacement> replaced;
    std::vector<const KeyValue*> added;
    for (const KeyValue& kv : keys) {
        const auto it = section->keys.constFind(folded(kv.key));
        if (it != section->keys.cend())
            replaced.push_back({&*it, &kv.value});
        else
            added.push_back(&kv);
    }
    // The edits come in the caller's order, but the cursor below only moves forward through the
    // file.
    std::sort(replaced.begin(), replaced.end(), [](const Replacement& a, const Replacement& b) {
        return a.key->line.begin < b.key->line.begin;
    });

    qsizetype cursor = 0;
    for (const Replacement& r : replaced) {
        addView(out, data, cursor, r.key->line.begin);
        // The line is rebuilt from its start, so indentation and blanks around '=' go, while the
        // file's spelling of the name stays. Its line end stays as well, as the cursor stops at
        // contentEnd: "  Foo = 1\r\n" with foo set to 2 becomes "Foo=2\r\n".
        out.push_back(r.key->name.toByteArray() + '=' + *r.value);
        cursor = r.key->line.contentEnd;
    }
    if (!added.empty()) {
        // For a section without filled lines this is its header. No key line lies after it, so the
        // cursor cannot be past last.next, and blank lines before the next header stay below the
        // new keys.
        const Line& last = section->lastFilled;
        addView(out, data, cursor, last.next);
        cursor = last.next;
        if (!last.terminated)
            out.push_back(endOfLastLine(data, eol));
        for (const KeyValue* kv : added)
            out.push_back(kv->key + '=' + kv->value + eol);
    }
    addView(out, data, cursor, data.size());
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------

ProfileText::ProfileText(QByteArray data) : m_data(std::move(data)) {
    // A mark some editors put first: read as nothing, kept in the file.
    if (hasByteOrderMark(m_data))
        m_start = 3;
}

ProfileText::~ProfileText() = default;
// Cached views survive a move, since QByteArray hands over its buffer and the bytes stay where
// they are.
ProfileText::ProfileText(ProfileText&&) noexcept = default;
ProfileText& ProfileText::operator=(ProfileText&&) noexcept = default;

void ProfileText::findSections() const {
    m_scanned = true;
    const qsizetype size = m_data.size();
    const char* const data = m_data.constData();
    QByteArray open; // the section whose body runs, by name; a hash moves its entries
    bool isOpen = false;
    // Headers are rare: jump from one '[' to the next, and take it as a header
    // when only blanks stand between it and the start of its line.
    for (qsizetype pos = m_start; pos < size;) {
        const char* bracket =
            static_cast<const char*>(std::memchr(data + pos, '[', size_t(size - pos)));
        if (!bracket)
            break;
        qsizetype begin = bracket - data;
        while (begin > m_start && isBlank(data[begin - 1]))
            --begin;
        // Something other than blanks precedes the bracket, as in "path=[x]", so it belongs to a
        // value or other text; the search goes on just behind it.
        if (begin > m_start && data[begin - 1] != '\n') {
            pos = (bracket - data) + 1;
            continue;
        }
        const Line line = lineAt(m_data, begin);
        pos = line.next;
        // Any header ends the open section, even a repeated one that is then ignored; otherwise
        // the duplicate's keys would count for the section above it.
        if (isOpen) {
            m_spans[open].bodyEnd = line.begin;
            isOpen = false;
        }
        const QByteArrayView rest(bracket + 1, data + line.contentEnd);
        const qsizetype close = rest.indexOf(']');
        // Without a closing bracket the rest of the line is the name, so "[foo" opens foo; text
        // after the first ']' is ignored.
        const QByteArray name = folded(trimmed(close < 0 ? rest : rest.first(close)));
        if (m_spans.contains(name))
            continue; // only the first section of that name counts
        // The body runs to the end of the file until a later header shortens it.
        m_spans.insert(name, Span{line, size});
        open = name;
        isOpen = true;
    }
}

// The pointer stays good as long as this object keeps its cache: the hash holds shared pointers,
// so its growth does not move a Section.
const ProfileText::Section* ProfileText::section(QByteArrayView name) const {
    const QByteArray key = folded(trimmed(name));
    if (const auto found = m_sections.constFind(key); found != m_sections.cend())
        return found->get();
    if (!m_scanned)
        findSections();
    const auto span = m_spans.constFind(key);
    if (span == m_spans.cend())
        return nullptr;

    auto section = std::make_shared<Section>();
    section->lastFilled = span->header;
    const QByteArrayView all(m_data);
    for (qsizetype pos = span->header.next; pos < span->bodyEnd;) {
        const Line line = lineAt(m_data, pos);
        pos = line.next;
        const QByteArrayView content = all.sliced(line.begin, line.contentEnd - line.begin);
        const qsizetype first = firstFilled(content);
        if (first == content.size())
            continue;
        // Set before comments and lines without '=' are skipped, so they count as filled and a new
        // key goes below them.
        section->lastFilled = line;
        if (content[first] == ';' || content[first] == '#')
            continue;
        // The first '=' splits the line: "a=b=c" is key a with value "b=c".
        const qsizetype eq = content.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArrayView keyName = trimmed(content.sliced(first, eq - first));
        const QByteArray folded_ = folded(keyName);
        if (section->keys.contains(folded_))
            continue; // the first of duplicate keys counts
        QByteArrayView value = content.sliced(eq + 1);
        // Cut before trimming, so blanks in front of the NUL go as well.
        const qsizetype nul = value.indexOf('\0');
        if (nul >= 0)
            value = value.first(nul);
        section->keys.insert(folded_, Key{line, keyName, trimmed(value)});
    }
    const Section* out = section.get();
    m_sections.insert(key, std::move(section));
    return out;
}

// Nullopt means missing, while an empty array means a key with nothing after its '='; stillMet
// relies on the difference.
std::optional<QByteArray> ProfileText::readBytes(const QString& sectionName,
                                                 const QString& key) const {
    const Section* s = section(nameBytes(sectionName));
    if (!s)
        return std::nullopt;
    const auto it = s->keys.constFind(folded(nameBytes(key)));
    if (it == s->keys.cend())
        return std::nullopt;
    return it->value.toByteArray();
}

QString ProfileText::readString(const QString& sectionName, const QString& key,
                                const QString& defaultValue) const {
    const Section* s = section(nameBytes(sectionName));
    if (!s)
        return defaultValue;
    const auto it = s->keys.constFind(folded(nameBytes(key)));
    if (it == s->keys.cend())
        return defaultValue;
    const QByteArrayView v = it->value.first(std::min(it->value.size(), maxValueLength));
    return QString::fromLatin1(v.data(), v.size());
}

bool ProfileText::readBool(const QString& sectionName, const QString& key,
                           bool defaultValue) const {
    // Lines are split at LF, so no value can hold one and this text cannot be mistaken for
    // something read from the file.
    static const QString missing = QStringLiteral("\n");
    const QString text = readString(sectionName, key, missing);
    if (text == missing)
        return defaultValue;
    const std::optional<int> number = parseIntegerText(text);
    return number ? *number != 0 : defaultValue;
}

// ---------------------------------------------------------------------------------------------

CheckedEdits::CheckedEdits(const std::vector<ProfileEdit>& edits) {
    for (const ProfileEdit& edit : edits) {
        const QByteArray sectionName = nameBytes(edit.section);
        const QByteArray keyName = nameBytes(edit.key);
        // The names are trimmed by now, so a blank in front cannot hide a leading ';' from the
        // checks below. A ']' would end the header early, and a '=' the key.
        checkName(sectionName, "]\r\n", "section");
        checkName(keyName, "=\r\n", "key");
        if (keyName.startsWith(';') || keyName.startsWith('#') || keyName.startsWith('['))
            throw ProfileWriteError("key name would read as a comment or section");
        // A CR or LF would split the line; they are dropped rather than refused, so a
        // pasted value still saves. Characters beyond Latin-1 become '?'.
        QByteArray value = edit.value.toLatin1();
        value.removeIf([](char c) { return c == '\r' || c == '\n'; });

        // Grouping ignores case as lookups do. The first edit's spelling is kept, and a new header
        // is written with it.
        auto group = std::find_if(m_sections.begin(), m_sections.end(), [&](const auto& s) {
            return folded(s.first) == folded(sectionName);
        });
        if (group == m_sections.end())
            group = m_sections.insert(m_sections.end(), {sectionName, {}});
        // A repeated key keeps its earlier place in the order but takes the later edit's spelling,
        // value and condition.
        auto same =
            std::find_if(group->second.begin(), group->second.end(),
                         [&](const KeyValue& kv) { return folded(kv.key) == folded(keyName); });
        if (same != group->second.end())
            *same = {keyName, value, edit.onlyIf}; // the later of two edits of one key wins
        else
            group->second.push_back({keyName, value, edit.onlyIf});
    }
}

CheckedEdits CheckedEdits::stillMet(const ProfileText& now,
                                    std::vector<ProfileEdit>& dropped) const {
    CheckedEdits out;
    for (const SectionEdits& section : m_sections) {
        std::vector<KeyValue> kept;
        const QString sectionName = QString::fromLatin1(section.first);
        for (const KeyValue& kv : section.second) {
            const QString keyName = QString::fromLatin1(kv.key);
            // Three cases: no onlyIf always passes; onlyIf holding nullopt passes while the key is
            // missing; onlyIf holding bytes passes only when they match exactly, case included. If
            // "1" was expected and the file now says "2", the edit is dropped.
            if (kv.onlyIf && now.readBytes(sectionName, keyName) != *kv.onlyIf)
                dropped.push_back({sectionName, keyName, QString::fromLatin1(kv.value), kv.onlyIf});
            else
                kept.push_back(kv);
        }
        // An emptied section is left out, so that empty() tells when nothing remains and edited()
        // does not add a bare header for it.
        if (!kept.empty())
            out.m_sections.push_back({section.first, std::move(kept)});
    }
    return out;
}

qsizetype EditedBytes::size() const {
    qsizetype n = 0;
    for (const QByteArray& p : pieces)
        n += p.size();
    return n;
}

EditedBytes applyEdits(const QByteArray& data, const CheckedEdits& edits) {
    EditedBytes out{data, {}};
    if (edits.empty()) {
        out.pieces.push_back(data);
        return out;
    }
    // A section at a time, each on the whole result of the one before.
    for (const auto& [section, keys] : edits.sections()) {
        // Skipped for the first section, whose pieces view data directly; a save that touches one
        // section thus never joins the file in memory.
        if (!out.pieces.empty()) {
            QByteArray joined;
            joined.reserve(out.size());
            for (const QByteArray& p : out.pieces)
                joined.append(p);
            out.pieces.clear(); // they view the old base
            out.base = std::move(joined);
        }
        // The pieces view out.base, so it must not be altered while they are in use.
        out.pieces = edited(out.base, section, keys);
    }
    return out;
}

} // namespace tk
