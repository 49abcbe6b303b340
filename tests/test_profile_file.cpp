/*
 * Checks how an INI-style settings file is read, edited and saved, on real files in a temporary
 * folder. A typical test puts bytes at path(), makes a tk::ProfileFile for it, calls load(),
 * writeString() or write(), and then compares the file's bytes, mode, owner and inode and the
 * folder's entries. Failures, refused owner changes and waiting come from tk::ProfileHooks, and
 * other users from running PROFILE_WRITER through setpriv. The last tests run a save on
 * tk::ProfileSaveThread, with a gate that holds it half-way so that the state in between can be
 * looked at.
 */
#include "fakes/Files.h"
#include "fakes/HeldLock.h"
#include "fakes/SaveGate.h"
#include "fakes/Waiting.h"
#include "settings/ProfileFile.h"
#include "settings/ProfileSaveThread.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_view_literals;

namespace {

// The length comes from the view, so a NUL inside the data does not end it. Table entries that
// hold a NUL need the sv suffix for the same reason: without it the view would stop at the first
// NUL.
QByteArray bytes(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// Makes line ends and odd bytes visible in a failure message: the bytes 'a', CR, LF, 0xE9 come out
// as a\r\n\xe9. A byte from 0x80 up is escaped whether char is signed (then it is below 32) or
// unsigned (then it is above 126).
std::string printable(const QByteArray& b) {
    std::string out;
    for (const char c : b) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c >= 32 && c < 127)
            out += c;
        else
            out += "\\x" + QByteArray(1, c).toHex().toStdString();
    }
    return out;
}

// stat follows symlinks, so for a link this is the mode of its target. The mask 07777 keeps the
// setuid, setgid and sticky bits beside the permissions. A path that cannot be examined gives 0,
// which differs from the modes the tests expect.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// chmod takes the mode as given, where a mode passed at creation would be narrowed by the umask.
// The ASSERT leaves this helper alone: the calling test is marked as failed but goes on.
void setMode(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

using Why = tk::ProfileWriteError::Why;

// A write that must be refused, and why, where and with which errno it says it was.
void expectRefused(const std::function<void()>& write, Why why, const QString& where,
                   int error = 0) {
    // One catch clause for one type: another exception passes through, and googletest reports it
    // as a failure of the test.
    try {
        write();
        ADD_FAILURE() << "written";
    } catch (const tk::ProfileWriteError& e) {
        EXPECT_EQ(e.why(), why) << e.what();
        EXPECT_EQ(e.where(), where) << e.what();
        // With the default of 0 the refusal must carry no errno, as for one decided by the
        // program's own rules. Where a system error stands behind it, the caller names it, such as
        // EFBIG or ENOSPC.
        EXPECT_EQ(e.error(), error) << e.what();
    }
}

// googletest makes a new fixture for each test, so each starts with an empty folder of its own,
// which goes with its contents when dir is destroyed. A test that takes away the folder's write
// permission has to give it back before that.
class ProfileFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("TIKOVAR.INI")); }
    // Hidden entries are listed so that a leftover temporary file shows up even if its name begins
    // with a dot. Dangling symlinks are not in the list, as Qt gives those for QDir::System alone.
    QStringList entries() const {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

// A text that the tables do not use as a value, so getting it back means that the key was not
// found. An empty string could not tell that, since "a=" is a key found with an empty value.
const QString kDefault = QStringLiteral("<default>");

// section and key are the names as the caller spells them, which may differ in case from the
// file's. file is a view and not a C string because some cases hold NUL bytes.
struct ReadCase {
    const char* what;
    std::string_view file;
    const char* section;
    const char* key;
    std::optional<QString> value; // nullopt: the default comes back
};

// The lookup settles on the first section with the name and, in it, on the first key. With b=1 in
// [setup] and a=2 in a later [SETUP], asking for a gives the default, as the second section is not
// searched. A NUL ends the value but not the line: "a=12", NUL, " 34" reads as 12, and b=5 on the
// next line is still found.
const ReadCase readCases[] = {
    {"names fold case", "[SETUP]\nCom_Port=3\n", "setup", "com_port", QStringLiteral("3")},
    {"blanks around names and value", "[ \tsetup ]\n  com_port \t= 3 \t\n", "Setup", "COM_PORT",
     QStringLiteral("3")},
    {"text after the header", "[setup] ; main\na=1\n", "setup", "a", QStringLiteral("1")},
    {"blanks inside the value stay", "[setup]\na= x  y \n", "setup", "a", QStringLiteral("x  y")},
    {"an equals sign in the value", "[setup]\na=b=c\n", "setup", "a", QStringLiteral("b=c")},
    {"first duplicate key counts", "[setup]\na=1\nA=2\n", "setup", "a", QStringLiteral("1")},
    {"first duplicate section counts", "[setup]\na=1\n[setup]\na=2\n", "setup", "a",
     QStringLiteral("1")},
    {"later duplicate section is ignored", "[setup]\nb=1\n[ports]\na=1\n[SETUP]\na=2\n", "setup",
     "a", std::nullopt},
    {"key of another section", "[ports]\na=1\n[setup]\nb=2\n", "setup", "a", std::nullopt},
    {"key before any section", "a=1\n[setup]\n", "setup", "a", std::nullopt},
    {"missing section", "[ports]\na=1\n", "setup", "a", std::nullopt},
    {"missing key", "[setup]\nb=1\n", "setup", "a", std::nullopt},
    {"empty file", "", "setup", "a", std::nullopt},
    {"empty value", "[setup]\na=\n", "setup", "a", QString()},
    {"blank value", "[setup]\na= \t \n", "setup", "a", QString()},
    {"semicolon comment", "[setup]\n;a=1\n", "setup", "a", std::nullopt},
    {"hash comment after blanks", "[setup]\n  #a=1\n", "setup", "a", std::nullopt},
    {"line without equals", "[setup]\na\n", "setup", "a", std::nullopt},
    {"CR LF line end", "[setup]\r\na=1\r\n", "setup", "a", QStringLiteral("1")},
    {"CR at the end of the file", "[setup]\r\na=1\r", "setup", "a", QStringLiteral("1")},
    {"no final line end", "[setup]\na=1", "setup", "a", QStringLiteral("1")},
    {"value ends at NUL", "[setup]\na=12\0 34\nb=5\n"sv, "setup", "a", QStringLiteral("12")},
    {"line after a NUL is still read", "[setup]\na=12\0 34\nb=5\n"sv, "setup", "b",
     QStringLiteral("5")},
    {"bytes as Latin-1", "[setup]\na=\xe9\xff\n", "setup", "a", QStringLiteral(u"\u00e9\u00ff")},
    {"garbage around", "\xff\xfe\0[\n[setup]\n\x01=\x02\na=7\n\0\0\0"sv, "setup", "a",
     QStringLiteral("7")},
};

TEST_F(ProfileFileTest, ReadsValues) {
    // One object serves all the cases while the file changes under it, so load() has to read the
    // disk anew. If it kept the first reading, the third case would fail, the first one to ask for
    // a key that the first file lacks.
    tk::ProfileFile profile(path());
    for (const ReadCase& c : readCases) {
        SCOPED_TRACE(c.what);
        putFile(path(), bytes(c.file));
        const QString got = profile.load().readString(QString::fromLatin1(c.section),
                                                      QString::fromLatin1(c.key), kDefault);
        EXPECT_EQ(got, c.value.value_or(kDefault));
    }
}

TEST_F(ProfileFileTest, ReadCutsTheValueAt2047Characters) {
    // The limit is tried from both sides: 2046 and 2047 characters come back whole, 2048 loses its
    // last one.
    const struct {
        qsizetype written;
        qsizetype read;
    } cases[] = {{2046, 2046}, {2047, 2047}, {2048, 2047}, {10000, 2047}};
    tk::ProfileFile profile(path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        QByteArray value(c.written, 'v');
        value[0] = 'a'; // the kept part must be the start
        // The two blanks behind the value must not come back: with 2046 characters written, the
        // text after the equals sign is 2048 long, yet 2046 are read.
        putFile(path(), "[setup]\nk=" + value + "  \n");
        EXPECT_EQ(profile.load().readString("setup", "k", kDefault),
                  QString::fromLatin1(value.left(c.read)));
    }
}

TEST_F(ProfileFileTest, MissingFileReadsDefaults) {
    tk::ProfileFile profile(path());
    // load() does not throw for a file that is not there; it gives a text without keys.
    EXPECT_EQ(profile.load().readString("setup", "a", kDefault), kDefault);
    // Both defaults are tried, as a constant answer would pass with one of them.
    EXPECT_TRUE(profile.load().readBool("setup", "a", true));
    EXPECT_FALSE(profile.load().readBool("setup", "a", false));
}

TEST_F(ProfileFileTest, ReadsBooleans) {
    // A value counts if the whole of it is a number, with a minus sign, a leading blank or a $
    // allowed: 0 and $0 are false, other numbers true. "1x", "yes" and an empty value are no
    // numbers and leave the answer to the default.
    const struct {
        const char* line;
        std::optional<bool> value; // nullopt: the default comes back
    } cases[] = {
        {"a=5", true},   {"a=0", false},  {"a=yes", std::nullopt}, {"a=no", std::nullopt},
        {"a=$10", true}, {"a= 1", true},  {"a=", std::nullopt},    {"b=1", std::nullopt},
        {"a=-1", true},  {"a=$0", false}, {"a=1x", std::nullopt},
    };
    tk::ProfileFile profile(path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        putFile(path(), QByteArray("[setup]\n") + c.line + "\n");
        // Each line is read with both defaults. For a=5 the answer stays true even when the
        // default is false, while for a=yes it follows the default, false and then true.
        for (const bool dflt : {false, true})
            EXPECT_EQ(profile.load().readBool("setup", "a", dflt), c.value.value_or(dflt));
    }
}

// before and after are whole files, so a case also proves that the bytes around the edited line
// stay as they were.
struct WriteCase {
    const char* what;
    std::string_view before;
    const char* section;
    const char* key;
    const char* value;
    std::string_view after;
};

// A replaced line is written anew as key=value, with the file's spelling of the key, without the
// blanks, and with its own line end or lack of one. A new key goes behind the last line of its
// section that is not blank; a new section goes to the end of the file. New lines take the kind of
// the file's first line end: "[setup]\r\na=1\n" gets "b=2\r\n". A lone CR is no such sample: the
// file "\r" is completed to "\r\n", but the lines added to it end in LF.
const WriteCase writeCases[] = {
    {"replace keeps the file's spelling", "[ Setup ]\n  COM_port = 3\n", "setup", "com_PORT", "5",
     "[ Setup ]\nCOM_port=5\n"},
    {"first duplicate key is written", "[setup]\na=1\na=2\n", "setup", "a", "9",
     "[setup]\na=9\na=2\n"},
    {"first duplicate section gets the new key", "[setup]\na=1\n[ports]\np=1\n[setup]\nb=2\n",
     "setup", "b", "3", "[setup]\na=1\nb=3\n[ports]\np=1\n[setup]\nb=2\n"},
    {"new key before the blank separator", "[setup]\na=1\n\n \n[ports]\np=1\n", "setup", "b", "2",
     "[setup]\na=1\nb=2\n\n \n[ports]\np=1\n"},
    {"new key under a bare header", "[setup]\n\n[ports]\n", "setup", "b", "2",
     "[setup]\nb=2\n\n[ports]\n"},
    {"a comment is not blank", "[setup]\na=1\n; end\n\n[ports]\n", "setup", "b", "2",
     "[setup]\na=1\n; end\nb=2\n\n[ports]\n"},
    {"commented key is not replaced", "[setup]\n;a=1\n#a=1\n", "setup", "a", "2",
     "[setup]\n;a=1\n#a=1\na=2\n"},
    {"line without equals is kept", "[setup]\njunk\n", "setup", "a", "1", "[setup]\njunk\na=1\n"},
    {"key before any section is not replaced", "a=1\n[setup]\n", "setup", "a", "2",
     "a=1\n[setup]\na=2\n"},
    {"new section at the end", "[ports]\np=1\n\n", "setup", "a", "1",
     "[ports]\np=1\n\n[setup]\na=1\n"},
    {"empty file", "", "setup", "a", "1", "[setup]\na=1\n"},
    {"no final line end, replace", "[setup]\na=1", "setup", "a", "2", "[setup]\na=2"},
    {"no final line end, new key", "[setup]\na=1", "setup", "b", "2", "[setup]\na=1\nb=2\n"},
    {"no final line end, new section", "[ports]\np=1", "setup", "a", "1",
     "[ports]\np=1\n[setup]\na=1\n"},
    {"CR LF, replace", "[setup]\r\na=1\r\n", "setup", "a", "2", "[setup]\r\na=2\r\n"},
    {"CR LF, new key", "[setup]\r\na=1\r\n\r\n[ports]\r\n", "setup", "b", "2",
     "[setup]\r\na=1\r\nb=2\r\n\r\n[ports]\r\n"},
    {"CR LF, no final line end, new section", "[ports]\r\np=1", "setup", "a", "1",
     "[ports]\r\np=1\r\n[setup]\r\na=1\r\n"},
    {"CR LF, no final line end, replace", "[setup]\r\na=1", "setup", "a", "2", "[setup]\r\na=2"},
    {"the first line end decides", "[setup]\r\na=1\n", "setup", "b", "2",
     "[setup]\r\na=1\nb=2\r\n"},
    // A lone CR ends the last line: completed to CR LF, never made part of its value.
    {"lone CR at the end, CR LF file, new key", "[setup]\r\na=1\r", "setup", "b", "2",
     "[setup]\r\na=1\r\nb=2\r\n"},
    {"lone CR at the end, CR LF file, new section", "[ports]\r\nCOM1=/dev/ttyS1\r", "setup",
     "COM_port", "2", "[ports]\r\nCOM1=/dev/ttyS1\r\n[setup]\r\nCOM_port=2\r\n"},
    {"lone CR at the end, LF file, new key", "[setup]\na=1\r", "setup", "b", "2",
     "[setup]\na=1\r\nb=2\n"},
    {"lone CR at the end, replace", "[setup]\r\na=1\r", "setup", "a", "2", "[setup]\r\na=2\r"},
    {"lone CR after a header", "[ports]\r\np=1\r\n[setup]\r", "setup", "a", "1",
     "[ports]\r\np=1\r\n[setup]\r\na=1\r\n"},
    {"only a CR", "\r", "setup", "a", "1", "\r\n[setup]\na=1\n"},
    {"CR and LF are dropped from the value", "[setup]\na=1\n", "setup", "a", "x\r\ny\rz\n",
     "[setup]\na=xyz\n"},
    {"other bytes kept as they are",
     "\xff\0x=1\n# c\n[setup]\n;a=0\na=\xe9\0z\n[ports]\n\xfe\xfe"sv, "setup", "a", "2",
     "\xff\0x=1\n# c\n[setup]\n;a=0\na=2\n[ports]\n\xfe\xfe"sv},
    {"value with equals and semicolon", "[setup]\n", "setup", "a", "x=y;z", "[setup]\na=x=y;z\n"},
    {"names are trimmed", "[setup]\na=1\n", " setup\t", " b ", "2", "[setup]\na=1\nb=2\n"},
};

TEST_F(ProfileFileTest, WritesOneLine) {
    tk::ProfileFile profile(path());
    for (const WriteCase& c : writeCases) {
        SCOPED_TRACE(c.what);
        putFile(path(), bytes(c.before));
        profile.writeString(QString::fromLatin1(c.section), QString::fromLatin1(c.key),
                            QString::fromLatin1(c.value));
        // Both sides go through printable(), or a case that differs in CR or LF alone would print
        // as two texts that look the same.
        EXPECT_EQ(printable(getFile(path())), printable(bytes(c.after)));
    }
    EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"}); // no temporary file left behind
}

TEST_F(ProfileFileTest, WriteCreatesAMissingFileWithLf) {
    tk::ProfileFile profile(path());
    // The first call has to make the file, the section and the key; the next two find the section
    // there and append to it.
    profile.writeString("setup", "a", "1");
    profile.writeString("setup", "on", "1");
    profile.writeString("setup", "off", "0");
    EXPECT_EQ(getFile(path()), "[setup]\na=1\non=1\noff=0\n");
    EXPECT_TRUE(profile.load().readBool("setup", "on", false));
    EXPECT_FALSE(profile.load().readBool("setup", "off", true));
}

TEST_F(ProfileFileTest, WriteRefusesNamesThatWouldBreakTheFile) {
    // Each of these names would read back as something else. The key "a=b" would become the key a
    // with the value "b=1", ";a" and "#a" would be comments, "[a" would start like a header, and
    // "se]tup" would end its header after "se". A line break would split the line in two.
    const std::pair<const char*, const char*> cases[] = {
        {"", "a"},       {"setup", ""},   {"se]tup", "a"},  {"setup", "a=b"},  {"setup", ";a"},
        {"setup", "#a"}, {"setup", "[a"}, {"se\ntup", "a"}, {"setup", "a\rb"},
    };
    const QByteArray before = "[setup]\na=1\n";
    tk::ProfileFile profile(path());
    putFile(path(), before);
    for (const auto& [section, key] : cases) {
        SCOPED_TRACE(std::string(section) + "/" + key);
        EXPECT_THROW(profile.writeString(section, key, "1"), tk::ProfileWriteError);
        // The refusal has to come before the file is touched, not after a bad line has been
        // written.
        EXPECT_EQ(getFile(path()), before);
    }
}

TEST_F(ProfileFileTest, ReadOnlyFileIsNotWritten) {
    const QByteArray before = "[setup]\na=1\n";
    putFile(path(), before);
    setMode(path(), 0444); // root could still write it: the mode bits must decide
    tk::ProfileFile profile(path());
    // Tried with a key that is there and then with a new one, since either edit ends in a save.
    // Renaming a new file over the old needs write permission in the folder alone, so the system
    // would not stop the save by itself.
    EXPECT_THROW(profile.writeString("setup", "a", "2"), tk::ProfileWriteError);
    expectRefused([&] { profile.writeString("setup", "b", "2"); }, Why::FileReadOnly, path());
    EXPECT_EQ(getFile(path()), before);
    EXPECT_EQ(modeOf(path()), 0444u);
    EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
}

TEST_F(ProfileFileTest, ReadOnlyFolderIsNotWritten) {
    const QString other = dir.filePath("OTHER.INI");
    const QByteArray before = "[setup]\na=1\n";
    putFile(other, before);
    // Done after OTHER.INI is in place, because from here on nobody but root can create a file in
    // the folder.
    setMode(dir.path(), 0555);
    // Gives the write permission back on every way out, a failed ASSERT included. As a local it is
    // destroyed before the fixture's dir, which could not empty a read-only folder for an ordinary
    // user.
    struct Restore {
        QString path;
        ~Restore() { ::chmod(QFile::encodeName(path).constData(), 0755); }
    } restore{dir.path()};

    tk::ProfileFile missing(path());
    // The error names the folder and not the file, since the folder's mode is what has to change.
    expectRefused([&] { missing.writeString("setup", "a", "2"); }, Why::FolderReadOnly, dir.path());
    EXPECT_FALSE(QFileInfo::exists(path()));

    // Replacing a writable file still needs a new file beside it.
    tk::ProfileFile existing(other);
    // OTHER.INI can itself be written, but it is not rewritten in place here: the save is refused
    // as a whole and the old bytes stay.
    expectRefused([&] { existing.writeString("setup", "a", "2"); }, Why::FolderReadOnly,
                  dir.path());
    EXPECT_EQ(getFile(other), before);
    EXPECT_EQ(entries(), QStringList{"OTHER.INI"});
}

// A file too large to be a settings file is neither read nor written, with a
// reason of its own, and is never held in memory whole.
TEST_F(ProfileFileTest, AFileLargerThanTheLimitIsRefused) {
    const QByteArray head = "[setup]\nCOM_port=2\n";
    // The first size is the smallest one to be refused, a single byte over the limit. The second
    // is 64 shifted left by 30, which is 64 GiB, too much to be read whole before the size is
    // checked.
    for (const qint64 size : {qint64(tk::ProfileSizeLimit) + 1, qint64(64) << 30}) {
        SCOPED_TRACE(size);
        putFile(path(), head);
        {
            QFile f(path());
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.resize(size)); // sparse
        }
        // Made after the file has been resized, in each round. Reading and writing give the same
        // reason and EFBIG, although load() lets an absent or unreadable file pass as one without
        // keys.
        tk::ProfileFile profile(path());
        expectRefused([&] { profile.load(); }, Why::TooLarge, path(), EFBIG);
        expectRefused([&] { profile.writeString("setup", "a", "1"); }, Why::TooLarge, path(),
                      EFBIG);
        // The size is compared and not the content, as reading 64 GiB back is out of the question.
        EXPECT_EQ(QFileInfo(path()).size(), size);
    }
    putFile(path(), head);
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Exactly the limit is still accepted. The bytes added by resize() are NULs behind the
        // last line end, so they form one long line without an equals sign and the key above them
        // reads as before.
        ASSERT_TRUE(f.resize(tk::ProfileSizeLimit));
    }
    EXPECT_EQ(tk::ProfileFile(path()).load().readString("setup", "COM_port", kDefault), "2");
}

// A folder that the user may not enter says so, for the reading and the save.
TEST_F(ProfileFileTest, AFolderThatCannotBeEnteredSaysSo) {
    // The writer has to run as a user whom the mode 0700 keeps out. Root passes such bits, so the
    // test process cannot play that part itself, and only root may switch to another user.
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    const QString closed = dir.filePath("closed");
    ASSERT_TRUE(QDir(dir.path()).mkdir("closed"));
    // QTemporaryDir makes its folder for its owner alone. Without this the other user would be
    // stopped here, and the message would name the wrong folder.
    setMode(dir.path(), 0755);
    putFile(closed + "/TIKOVAR.INI", "[setup]\nCOM_port=2\n");
    setMode(closed, 0700);
    QProcess writer;
    writer.start("setpriv", {"--reuid=1234", "--regid=1234", "--clear-groups", PROFILE_WRITER,
                             closed + "/TIKOVAR.INI", "A", "--load"});
    // The writer takes one line from its input for one save, and ends when the channel is closed;
    // --load makes it report on a reading first.
    writer.write("0\n");
    writer.closeWriteChannel();
    ASSERT_TRUE(writer.waitForFinished(10000));
    const QString said = QString::fromLocal8Bit(writer.readAllStandardOutput());
    // The first line is the answer of the reading, the last one that of the save; both have to
    // name the folder that is closed and not the file in it.
    EXPECT_TRUE(said.startsWith("load failed: cannot enter the folder " + closed + "\n"))
        << said.toStdString();
    EXPECT_TRUE(said.endsWith("failed: cannot enter the folder " + closed + "\n"))
        << said.toStdString();
}

// Whether a file may choose what runs and what is opened, as real users see
// it: the file, each folder on its real path and each link on the way, owned by
// the user or root and writable by nobody else; a sticky folder is safe for
// the entries of those two only.
TEST_F(ProfileFileTest, WhoMayHavePutTheKeysThereAsRealUsers) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to act as other users";
    // me and member are two ordinary users. Both get the group shared as a supplementary group, so
    // a folder that this group may write is one where either of them can put files.
    constexpr uid_t me = 1234, member = 4321;
    constexpr gid_t shared = 7777;
    setMode(dir.path(), 0755);
    // The mode is set after the folder has been made and handed over, because mkdir's own mode
    // depends on the umask. EXPECT is used since a lambda that returns a value cannot hold an
    // ASSERT.
    const auto folderOf = [&](const char* name, uid_t owner, gid_t group, mode_t mode) {
        const QString f = dir.filePath(name);
        EXPECT_TRUE(QDir(dir.path()).mkdir(name));
        EXPECT_EQ(::chown(QFile::encodeName(f).constData(), owner, group), 0);
        setMode(f, mode);
        return f;
    };
    const auto fileOf = [&](const QString& f, uid_t owner, gid_t group, mode_t mode) {
        putFile(f, "[notify]\ncommand=/bin/true\n");
        EXPECT_EQ(::chown(QFile::encodeName(f).constData(), owner, group), 0);
        setMode(f, mode);
        return f;
    };
    // Root owns the group, sticky and open folders, so what counts there is who else may write
    // them. The other two differ by their owner alone: both are 0755, and theirs is distrusted
    // because it belongs to member.
    const QString group = folderOf("group", 0, shared, 02775);
    const QString mine = folderOf("mine", me, me, 0755);
    const QString sticky = folderOf("sticky", 0, 0, 01777);
    const QString theirs = folderOf("theirs", member, member, 0755);
    const QString open = folderOf("open", 0, 0, 0777);
    const QString plantedInGroup = fileOf(group + "/TIKOVAR.INI", member, shared, 0664);
    const QString mineInGroup = fileOf(group + "/MINE.INI", me, me, 0644);
    const QString own = fileOf(mine + "/TIKOVAR.INI", me, me, 0644);
    const QString writable = fileOf(mine + "/OPEN.INI", me, me, 0666);
    const QString inSticky = fileOf(sticky + "/TIKOVAR.INI", me, me, 0644);
    const QString inTheirs = fileOf(theirs + "/TIKOVAR.INI", me, me, 0644);
    const QString inOpen = fileOf(open + "/TIKOVAR.INI", 0, 0, 0644);
    // Link and folder belong to the user, but the file it leads to lies in the group's folder. The
    // answer has to name that folder, so judging the place of the link is not enough.
    const QString linkToGroup = mine + "/LINKED.INI";
    ASSERT_TRUE(QFile::link(mineInGroup, linkToGroup));
    // lchown changes the link itself, where chown would follow it and change the target.
    ASSERT_EQ(::lchown(QFile::encodeName(linkToGroup).constData(), me, me), 0);
    const QString relativeLink = mine + "/RELATIVE.INI";
    // A relative target counts from the folder of the link: from mine, ../mine/TIKOVAR.INI leads
    // back to the user's own file. Resolved from the working directory it would lead elsewhere.
    ASSERT_EQ(::symlink("../mine/TIKOVAR.INI", QFile::encodeName(relativeLink).constData()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(relativeLink).constData(), me, me), 0);

    const QString others = " may be written by other users than this one and root";
    const QString owned = " belongs to another user than this one and root";
    // The answer gives the path that failed, followed by one of the two reasons. inSticky shows
    // how much hangs on the user: the file is me's, so me gets "trusted", while for member it
    // belongs to neither member nor root, and the sticky folder is named as one where others may
    // write. A file that does not exist gets "trusted" if its folder passes.
    const struct {
        const char* what;
        uid_t user;
        QString file;
        QString answer;
    } cases[] = {
        {"a member's file in a shared group folder", me, plantedInGroup,
         "distrusted: " + group + others},
        {"one's own file in a shared group folder", me, mineInGroup,
         "distrusted: " + group + others},
        {"one's own file in one's own folder", me, own, "trusted"},
        {"a file that others may write", me, writable, "distrusted: " + writable + others},
        {"one's own file in a sticky folder", me, inSticky, "trusted"},
        {"another's file in a sticky folder", member, inSticky, "distrusted: " + sticky + others},
        {"a folder of another user's", me, inTheirs, "distrusted: " + theirs + owned},
        {"a link of one's own to a shared group folder", me, linkToGroup,
         "distrusted: " + group + others},
        {"a relative link through ..", me, relativeLink, "trusted"},
        {"root in a folder that anyone may write", 0, inOpen, "distrusted: " + open + others},
        {"a missing file", me, mine + "/NONE.INI", "trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QProcess p;
        // The shared group is given to the user under test on every run, root included, so the
        // group bits of the folders apply for real. --trust asks for the answer alone, and no line
        // is sent for a save.
        p.start("setpriv",
                {QStringLiteral("--reuid=%1").arg(c.user), QStringLiteral("--regid=%1").arg(c.user),
                 "--groups=" + QString::number(shared), PROFILE_WRITER, c.file, "A", "--trust"});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed().toStdString(),
                  c.answer.toStdString());
    }
}

TEST_F(ProfileFileTest, UnreadableFileIsNotOverwritten) {
    // Mode bits do not keep root from reading, so the case cannot be made as root.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    const QByteArray before = "[setup]\na=1\n";
    putFile(path(), before);
    // 0200 leaves writing allowed and reading refused. Reading falls back to defaults, but a save
    // must not take that for an empty file: it would put "[setup]" and "b=2" in place of
    // everything the file holds.
    setMode(path(), 0200);
    tk::ProfileFile profile(path());
    EXPECT_EQ(profile.load().readString("setup", "a", kDefault), kDefault);
    EXPECT_THROW(profile.writeString("setup", "b", "2"), tk::ProfileWriteError);
    // Readable again, or getFile() could not show that the bytes are the old ones.
    setMode(path(), 0600);
    EXPECT_EQ(getFile(path()), before);
}

TEST_F(ProfileFileTest, DirectoryInPlaceOfTheFile) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("TIKOVAR.INI"));
    tk::ProfileFile profile(path());
    // A folder under the file's name reads like a file without keys; a write is refused with a
    // reason of its own.
    EXPECT_EQ(profile.load().readString("setup", "a", kDefault), kDefault);
    EXPECT_TRUE(profile.load().readBool("setup", "a", true));
    expectRefused([&] { profile.writeString("setup", "a", "1"); }, Why::NotAFile, path());
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

TEST_F(ProfileFileTest, WriteKeepsPermissions) {
    tk::ProfileFile profile(path());
    // 0666 is the telling one: a file newly made under a umask of 022 would end up as 0644, so the
    // save has to set the mode itself. 0604 gives others more than the group, which no umask
    // brings about by itself.
    for (const mode_t mode : {0640u, 0604u, 0600u, 0666u}) {
        SCOPED_TRACE(mode);
        putFile(path(), "[setup]\na=1\n");
        setMode(path(), mode);
        profile.writeString("setup", "a", "2");
        EXPECT_EQ(modeOf(path()), mode);
        EXPECT_EQ(getFile(path()), "[setup]\na=2\n");
    }
}

TEST_F(ProfileFileTest, WriteKeepsTheOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to someone else";
    putFile(path(), "[setup]\na=1\n");
    ASSERT_EQ(::chown(QFile::encodeName(path()).constData(), 1234, 4321), 0);
    // A replacement is a new file and would belong to root, who saves here, so both ids have to be
    // handed over.
    tk::ProfileFile(path()).writeString("setup", "a", "2");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
}

// The link may sit in a folder we cannot write; only the target's folder matters.
TEST_F(ProfileFileTest, SymlinkInAReadOnlyFolder) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));
    const QString link = dir.filePath("locked/TIKOVAR.INI");
    const QString real = dir.filePath("real.ini");
    putFile(real, "[setup]\na=1\n");
    ASSERT_TRUE(QFile::link(real, link));
    // Done after the link has been made in it. The new file has to go beside the target, in dir,
    // as the locked folder takes no entries from an ordinary user.
    setMode(dir.filePath("locked"), 0555);
    struct Restore {
        QString path;
        ~Restore() { ::chmod(QFile::encodeName(path).constData(), 0755); }
    } restore{dir.filePath("locked")};

    tk::ProfileFile(link).writeString("setup", "a", "2");
    EXPECT_EQ(getFile(real), "[setup]\na=2\n");
    // A rename onto the link's own path would have left a plain file there and real.ini as it was.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

TEST_F(ProfileFileTest, WriteGoesThroughASymlink) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("real"));
    const struct {
        const char* what;
        const char* target; // as stored in the link
        bool targetExists;
    } cases[] = {
        {"relative link", "real/a.ini", true},
        {"link to a link", "LINK2", true},
        {"dangling link", "real/new.ini", false},
    };
    // The second case runs through two links, TIKOVAR.INI to LINK2 to real/a.ini. Both targets are
    // relative and count from dir, where the two links lie.
    ASSERT_TRUE(QFile::link("real/a.ini", dir.filePath("LINK2")));
    tk::ProfileFile profile(path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the link of the round before and not its target; in the first round there is
        // nothing to remove, so the result is not looked at.
        QFile::remove(path());
        // canonicalFilePath() follows links to the end but is empty for a file that does not
        // exist. The path as joined is used then, which for the dangling link is the file that the
        // save has to create.
        const QString real = QFileInfo(dir.filePath(c.target)).canonicalFilePath().isEmpty()
                                 ? dir.filePath(c.target)
                                 : QFileInfo(dir.filePath(c.target)).canonicalFilePath();
        if (c.targetExists) {
            putFile(dir.filePath("real/a.ini"), "[setup]\na=1\n");
            setMode(dir.filePath("real/a.ini"), 0640);
        }
        ASSERT_TRUE(QFile::link(c.target, path()));
        profile.writeString("setup", "a", "2");
        EXPECT_TRUE(QFileInfo(path()).isSymLink());
        // The link has to point where it did, at LINK2 in the second case and not at the end of
        // the chain.
        EXPECT_EQ(QFile::symLinkTarget(path()),
                  QFileInfo(dir.filePath(c.target)).absoluteFilePath());
        EXPECT_EQ(getFile(real), "[setup]\na=2\n");
        if (c.targetExists) {
            EXPECT_EQ(modeOf(real), 0640u);
        }
        EXPECT_EQ(profile.load().readString("setup", "a", kDefault), "2");
    }
}

// A symlink is followed only where nobody else could have planted it or could swap
// it: it belongs to us or to the folder's owner, and the folder is sticky or nobody
// else may write it. Otherwise nothing is written through it, and it reads as missing.
TEST_F(ProfileFileTest, SymlinksFollowedOnlyWhereNobodyElseCouldPlantThem) {
    const uid_t me = ::geteuid();
    const gid_t myGroup = ::getegid();
    const uid_t other = 1234;
    const gid_t otherGroup = 4321;
    // folderGroup matters through the group's write bit: a folder with mode 0775 passes if its
    // group is the one we run with, and fails if it is 4321. Stickiness does not help a link whose
    // owner is neither we nor the folder's owner: 01777 with our folder and the link of user 1234
    // is refused.
    const struct Case {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner;
        gid_t folderGroup;
        uid_t linkOwner;
        bool followed;
    } cases[] = {
        {"ours in a folder of ours", 0755, me, myGroup, me, true},
        {"ours in a folder of ours that our group may write", 0775, me, myGroup, me, true},
        {"ours where another group may write", 0775, me, otherGroup, me, false},
        {"ours where anyone may write", 0777, me, myGroup, me, false},
        {"ours in a sticky folder", 01777, me, myGroup, me, true},
        {"another's in a sticky folder of ours", 01777, me, myGroup, other, false},
        {"another's in a folder of ours nobody else may write", 0755, me, myGroup, other, false},
        {"the folder owner's in a sticky folder", 01777, other, otherGroup, other, true},
        {"the folder owner's in a folder anyone may write", 0777, other, otherGroup, other, false},
        {"ours in another's sticky folder", 01777, other, otherGroup, me, true},
    };
    ASSERT_TRUE(QDir(dir.path()).mkdir("private"));
    const QString target = dir.filePath("private/notes.txt");
    const QByteArray before = "[setup]\na=1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handing files to others needs root. The cases that do without still run for an ordinary
        // user, so this goes on with the next one; GTEST_SKIP would end the whole test.
        if ((c.folderOwner != me || c.linkOwner != me || c.folderGroup != myGroup) && me != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": needs root to hand files to others\n";
            continue;
        }
        const QString shared = dir.filePath("shared");
        // Starts from a new folder, so no mode, owner or link of the previous case is carried
        // over.
        QDir(shared).removeRecursively();
        ASSERT_TRUE(QDir(dir.path()).mkdir("shared"));
        putFile(target, before);
        const QString link = shared + "/TIKOVAR.INI";
        ASSERT_TRUE(QFile::link(target, link));
        // The group -1 tells lchown to leave the group as it is; the link's owner is what the rule
        // looks at.
        ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), c.linkOwner, gid_t(-1)), 0);
        ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), c.folderOwner, c.folderGroup), 0);
        setMode(shared, c.folderMode);

        tk::ProfileFile profile(link);
        // A link that is not followed gives the default without an exception when read, and is
        // reported when written. The target holds a=1, so "1" here proves that the link was
        // followed.
        EXPECT_EQ(profile.load().readString("setup", "a", kDefault), c.followed ? "1" : kDefault);
        if (c.followed) {
            profile.writeString("setup", "a", "2");
            EXPECT_EQ(getFile(target), "[setup]\na=2\n");
        } else {
            expectRefused([&] { profile.writeString("setup", "a", "2"); }, Why::UntrustedLink,
                          link);
            EXPECT_EQ(getFile(target), before);
        }
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        // QDir::System is added to the filter, unlike in entries(), so that sockets and dangling
        // links would be seen as well. The link has to be the sole entry, with no temporary file
        // beside it.
        EXPECT_EQ(QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                         QDir::System),
                  QStringList{"TIKOVAR.INI"});
    }
}

// Every link on the way is judged in its own folder.
TEST_F(ProfileFileTest, ALinkToALinkThatAnyoneCouldSwapIsNotFollowed) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("open"));
    const QString target = dir.filePath("notes.txt");
    putFile(target, "[setup]\na=1\n");
    ASSERT_TRUE(QFile::link(target, dir.filePath("open/hop")));
    // TIKOVAR.INI leads to open/hop and that to notes.txt. The first link lies in dir, which is
    // closed to others, so it passes; the second lies in the folder that is about to be opened to
    // everyone.
    ASSERT_TRUE(QFile::link("open/hop", path()));
    setMode(dir.filePath("open"), 0777);
    tk::ProfileFile profile(path());
    // The error names the link that failed, not the path that the caller gave.
    expectRefused([&] { profile.writeString("setup", "a", "2"); }, Why::UntrustedLink,
                  dir.filePath("open/hop"));
    EXPECT_EQ(getFile(target), "[setup]\na=1\n");
    // The folder's mode is the one thing changed, and the same object now follows the chain. That
    // shows both what the refusal hung on and that links are judged again at each write.
    setMode(dir.filePath("open"), 0755);
    profile.writeString("setup", "a", "2");
    EXPECT_EQ(getFile(target), "[setup]\na=2\n");
}

// The same as real users: one plants a link to another's private file in a shared
// sticky folder, as anyone may; the other starts the program there. Root is no
// stand-in for either: it may write anything, and our rule holds for it as the
// kernel's does, so the writer runs as the victim through setpriv.
TEST_F(ProfileFileTest, LinkPlantedByAnotherUserAsRealUsers) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to act as two other users";
    const uid_t victim = 1234;
    const uid_t attacker = 4321;
    // Starts a program under one user and group id with no further groups, and returns at once;
    // the caller waits for it. A QProcess cannot be copied or moved, hence the pointer.
    const auto as = [](uid_t user, const QString& program, const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        p->start("setpriv",
                 QStringList{QStringLiteral("--reuid=%1").arg(user),
                             QStringLiteral("--regid=%1").arg(user), "--clear-groups", program} +
                     args);
        return p;
    };
    const QString shared = dir.filePath("shared");
    const QString home = dir.filePath("home");
    ASSERT_TRUE(QDir(dir.path()).mkdir("shared"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("home"));
    // Lets both users pass through to shared and home; which of the files inside they can reach is
    // then decided by the modes of those two.
    setMode(dir.path(), 0755);
    setMode(shared, 01777);
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), victim, victim), 0);
    setMode(home, 0700);
    const QString notes = home + "/notes.txt";
    const QString dotfile = home + "/tikovar.ini";
    // Both files are the user's own and closed to others, so the user's program could write
    // either. Whether it does must hang on who made the link.
    for (const QString& f : {notes, dotfile}) {
        putFile(f, "private\n");
        ASSERT_EQ(::chown(QFile::encodeName(f).constData(), victim, victim), 0);
        setMode(f, 0600);
    }
    const QString link = shared + "/TIKOVAR.INI";
    const struct {
        const char* what;
        uid_t planter;
        QString target;
        const char* answer;
    } cases[] = {
        {"planted by another user", attacker, notes, "failed: symlink that another user"},
        {"the user's own, to a dotfile", victim, dotfile, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(link);
        // ln runs as the planter, so the link belongs to that user because the kernel made it so,
        // without a chown afterwards.
        const auto plant = as(c.planter, "ln", {"-s", c.target, link});
        ASSERT_TRUE(plant->waitForFinished(HangGuardMs));
        ASSERT_EQ(plant->exitCode(), 0) << plant->readAllStandardError().toStdString();
        const auto writer = as(victim, PROFILE_WRITER, {link, "A", "--load"});
        writer->write("0\n");
        writer->closeWriteChannel();
        ASSERT_TRUE(writer->waitForFinished(HangGuardMs));
        const QString said = QString::fromLocal8Bit(writer->readAllStandardOutput());
        // What it read: nothing through a planted link.
        if (c.planter != victim) {
            EXPECT_TRUE(said.startsWith("loaded da39a3ee5e6b4b0d3255bfef95601890afd80709\n"))
                << said.toStdString();
        }
        // Everything behind the first line: that one is the answer of the reading, the next that
        // of the save.
        EXPECT_TRUE(said.section('\n', 1).startsWith(c.answer)) << said.toStdString();
        // Holds in both cases: in the first because the link is refused, in the second because the
        // link leads to the other file.
        EXPECT_EQ(getFile(notes), "private\n");
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        struct stat st {};
        // stat goes through to the target. Where the save was allowed, the replaced file must
        // still be the user's and closed to others.
        ASSERT_EQ(::stat(QFile::encodeName(c.target).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, victim);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (c.planter == victim) {
            // The line "private" has no equals sign and stands before any section, so it is kept
            // and the new section follows it. COM_port=1 is what the writer called A saves.
            EXPECT_TRUE(getFile(dotfile).startsWith("private\n[setup]\nCOM_port=1\n"));
        }
        EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden),
                  QStringList({"notes.txt", "tikovar.ini"}));
    }
}

TEST_F(ProfileFileTest, TenMegabyteLines) {
    // The size limit for settings files has to stay above the 10 MiB and few bytes used here, or
    // the test would meet a refusal instead.
    const QByteArray longLine(10 * 1024 * 1024, 'x');
    tk::ProfileFile profile(path());

    const QByteArray before = "[setup]\n" + longLine + "\na=1";
    putFile(path(), before);
    EXPECT_EQ(profile.load().readString("setup", "a", kDefault), "1");
    profile.writeString("setup", "b", "2");
    // The file had no final line end, so one is added before the new key. EXPECT_TRUE with ==
    // keeps a failure from printing two texts of 10 MiB.
    EXPECT_TRUE(getFile(path()) == before + "\nb=2\n");

    putFile(path(), "[setup]\na=" + longLine + "\n");
    // The same length in a value: reading cuts it at 2047 characters, and the write below has to
    // take out the whole line and not just the part that was read.
    EXPECT_EQ(profile.load().readString("setup", "a", kDefault), QString(2047, 'x'));
    profile.writeString("setup", "a", "3");
    EXPECT_EQ(getFile(path()), "[setup]\na=3\n");
}

// Random files and random calls: nothing may crash, a written value reads back, a
// write changes at most the one line it replaces, and no other key reads otherwise.
class FuzzFile {
public:
    // The generator is borrowed and shared by every draw, so it must outlive this object, and one
    // more draw anywhere changes all the files that follow.
    explicit FuzzFile(std::mt19937& rng) : m_rng(rng) {}

    // Gives 0 to n - 1, so n must be at least 1. chance(20) is true for the draws 0 to 19 out of
    // 100.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    bool chance(int percent) { return pick(100) < percent; }

    QByteArray randomCase(const char* name) {
        QByteArray out(name);
        for (char& c : out) {
            // Flipping bit 0x20 changes the case of an ASCII letter, 'a' (0x61) to 'A' (0x41) and
            // back. Other characters stay, as the flip would turn them into different ones.
            if (chance(50) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                c = static_cast<char>(c ^ 0x20);
        }
        return out;
    }

    QByteArray blanks() {
        static const char set[] = {' ', '\t'};
        QByteArray out;
        // None in 70 of 100 draws, otherwise one to three.
        for (int n = chance(70) ? 0 : pick(3) + 1; n > 0; --n)
            out += set[pick(2)];
        return out;
    }

    QByteArray value() {
        static const char set[] = "abcXYZ019=;[]#$-";
        QByteArray out;
        // sizeof counts the closing NUL of the literal: 17 for the 16 characters, so pick() gets
        // 16 and a NUL is not drawn. The set has no '<' either, so a written value cannot be taken
        // for kDefault.
        for (int n = pick(8); n > 0; --n)
            out += set[pick(sizeof set - 1)];
        if (out.size() > 2)
            out[1] = ' '; // blanks inside a value stay
        return out;
    }

    QByteArray garbage(int length) {
        QByteArray out;
        for (int i = 0; i < length; ++i) {
            const char c = static_cast<char>(pick(256));
            // A line end here would split the garbage into two lines, the second of which could be
            // a header or key that line() did not mean to write. CR and NUL may come.
            out += c == '\n' ? '\0' : c;
        }
        return out;
    }

    QByteArray line(const char* const* sections, int sectionCount, const char* const* keys,
                    int keyCount) {
        // Of nine equal draws two give a header, three a key, and one each a comment, a blank
        // line, garbage, and a key with a garbage value. Headers and keys prevail so that many
        // calls meet a name that exists, often more than once.
        switch (pick(9)) {
        case 0:
        case 1:
            return blanks() + "[" + blanks() + randomCase(sections[pick(sectionCount)]) + blanks() +
                   "]" + (chance(20) ? garbage(pick(5)) : QByteArray());
        case 2:
        case 3:
        case 4:
            return blanks() + randomCase(keys[pick(keyCount)]) + blanks() + "=" + blanks() +
                   value() + blanks();
        case 5:
            return blanks() + (chance(50) ? ";" : "#") + randomCase(keys[pick(keyCount)]) + "=1";
        case 6:
            return blanks();
        case 7:
            // Three in a hundred garbage lines have 50000 to 99999 bytes, the others at most 39.
            return chance(3) ? garbage(50000 + pick(50000)) : garbage(pick(40));
        default:
            return randomCase(keys[pick(keyCount)]) + "=" + garbage(pick(10)); // NUL, CR, ...
        }
    }

private:
    std::mt19937& m_rng;
};

qsizetype commonPrefix(const QByteArray& a, const QByteArray& b) {
    const qsizetype n = std::min(a.size(), b.size());
    qsizetype i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// limit must be at most the length of the shorter text, less the prefix already counted. For
// "a=1\n" and "a=11\n" the prefix is 3, which leaves 1, so the suffix is the LF and nothing was
// removed. Without the limit the suffix would be 2, counting the 1 twice, and the length handed to
// mid() would be -1, which means the rest of the text.
qsizetype commonSuffix(const QByteArray& a, const QByteArray& b, qsizetype limit) {
    qsizetype i = 0;
    while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i])
        ++i;
    return i;
}

TEST_F(ProfileFileTest, FuzzedFilesAndCalls) {
    static const char* const sections[] = {"setup", "ports", "Other"};
    static const char* const keys[] = {"com_port", "beep", "x", "LongerKeyName"};
    // A fixed seed gives the same files and calls at each run, so the file and op numbers in a
    // failure message can be found again.
    std::mt19937 rng(20240611u);
    FuzzFile fuzz(rng);
    tk::ProfileFile profile(path());

    for (int file = 0; file < 300; ++file) {
        SCOPED_TRACE("file " + std::to_string(file));
        const int eolKind = fuzz.pick(3); // LF, CR LF, mixed
        QByteArray content;
        for (int n = fuzz.pick(20); n > 0; --n) {
            content += fuzz.line(sections, 3, keys, 4);
            const bool crlf = eolKind == 1 || (eolKind == 2 && fuzz.chance(50));
            content += crlf ? "\r\n" : "\n";
        }
        if (!content.isEmpty() && fuzz.chance(30)) {
            // Cuts the final line end. From CR LF either both bytes go, or the LF alone, which
            // leaves a lone CR at the end of the file.
            content.chop(content.endsWith("\r\n") && fuzz.chance(50) ? 2 : 1);
            // The last line ended by a lone CR, in files of either kind.
            if (fuzz.chance(30) && !content.endsWith('\r'))
                content += '\r';
        }
        putFile(path(), content);
        // Every value the file holds for the names the calls use, as read.
        const auto values = [&] {
            std::map<std::pair<QByteArray, QByteArray>, std::optional<QByteArray>> out;
            const tk::ProfileText text = profile.load();
            for (const char* s : sections)
                for (const char* k : keys)
                    out[{QByteArray(s).toLower(), QByteArray(k).toLower()}] = text.readBytes(s, k);
            return out;
        };

        // The last value written under each name, started anew for each file. All of them are read
        // again after every call, so a later write that spoils an earlier one is caught at once.
        std::map<std::pair<QByteArray, QByteArray>, QString> written;
        for (int op = 0; op < 6; ++op) {
            const QByteArray section = fuzz.randomCase(sections[fuzz.pick(3)]);
            const QByteArray key = fuzz.randomCase(keys[fuzz.pick(4)]);
            const std::string call = "op " + std::to_string(op) + " [" + section.toStdString() +
                                     "] " + key.toStdString();
            SCOPED_TRACE(call);
            if (fuzz.chance(50)) {
                (void)profile.load().readString(section, key, kDefault);
                (void)profile.load().readBool(section, key, fuzz.chance(50));
            } else {
                const QString value = QString::fromLatin1(fuzz.value().trimmed());
                // Asked before the write, because it decides which of the two checks below
                // applies.
                const bool existed = profile.load().readString(section, key, kDefault) != kDefault;
                const QByteArray before = getFile(path());
                auto others = values();
                profile.writeString(section, key, value);
                const QByteArray after = getFile(path());
                auto othersAfter = values();
                // The written name is taken out on both sides, as it alone may read differently;
                // what is left has to be equal, keys that are absent included.
                others.erase({section.toLower(), key.toLower()});
                othersAfter.erase({section.toLower(), key.toLower()});
                EXPECT_EQ(othersAfter, others)
                    << printable(before) << " became " << printable(after);

                // What the two texts share at the start and at the end is set aside, and the bytes
                // of the old one in between are those that the write took out. For a key that
                // existed they may not hold an LF, so no second line was touched; for a new key
                // there may be none, as it is a pure insertion.
                const qsizetype prefix = commonPrefix(before, after);
                const qsizetype suffix =
                    commonSuffix(before, after, std::min(before.size(), after.size()) - prefix);
                const QByteArray removed = before.mid(prefix, before.size() - prefix - suffix);
                if (existed)
                    EXPECT_FALSE(removed.contains('\n')) << printable(removed);
                else
                    EXPECT_TRUE(removed.isEmpty()) << printable(removed);
                written[{section.toLower(), key.toLower()}] = value;
            }
            for (const auto& [name, value] : written)
                EXPECT_EQ(profile.load().readString(name.first, name.second, kDefault), value)
                    << name.first.toStdString() << "/" << name.second.toStdString();
        }
    }
    EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
}

// The save of "apply as default": five keys in one replacement.
const std::vector<tk::ProfileEdit> fiveKeys = {
    {"setup", "COM_port", "2"},    {"setup", "interval", " 500"},   {"setup", "watching", "1"},
    {"setup", "snd_warning", "0"}, {"setup", "hide_on_start", "1"},
};

TEST_F(ProfileFileTest, FiveKeysInOneSave) {
    // interval stands before COM_port here, the other way round than in fiveKeys. Keys that exist
    // are replaced where they stand, so the file's order wins; the three others follow behind the
    // last line of the section in the order of the edits, before the blank line. The leading blank
    // of " 500" is written as given.
    putFile(path(), "; mine\n[setup]\ninterval=300\nCOM_port=1\n\n[other]\nkeep=me\n");
    tk::ProfileFile(path()).write(fiveKeys);
    EXPECT_EQ(printable(getFile(path())),
              printable("; mine\n[setup]\ninterval= 500\nCOM_port=2\nwatching=1\nsnd_warning=0\n"
                        "hide_on_start=1\n\n[other]\nkeep=me\n"));
}

// Owner changes refused, as for anyone but root; the group is the caller's to grant.
int ownerRefused(int fd, uid_t owner, gid_t group) {
    // An owner of -1 asks fchown to leave the owner alone. Such a call changes the group at most
    // and is passed on to the system; one that names an owner fails with EPERM, as the kernel has
    // it for ordinary users.
    if (owner != static_cast<uid_t>(-1)) {
        errno = EPERM;
        return -1;
    }
    return ::fchown(fd, owner, group);
}
// Refuses without touching the file, even a change of the group alone. That leaves the save no way
// to make a replacement with the old group, so it has to rewrite the file where it stands.
int allRefused(int, uid_t, gid_t) {
    errno = EPERM;
    return -1;
}

TEST_F(ProfileFileTest, AFailedStepLeavesTheOldFileByteForByte) {
    // Holds what a careless rewrite would smooth over: a byte order mark, CR LF, a byte that is
    // not UTF-8, and a last line without an end.
    const QByteArray before = "\xEF\xBB\xBF[setup]\r\nCOM_port=1\r\nx=\xe9\r\n[b]\nc=d";
    const struct {
        const char* what;
        // The step hook returns false for this one, which makes it fail. Journal and Reserve come
        // up with inPlace alone.
        tk::SaveStep failing;
        bool inPlace; // neither owner nor group could be kept
    } cases[] = {
        {"create", tk::SaveStep::Create, false},
        {"mode", tk::SaveStep::Mode, false},
        {"write", tk::SaveStep::Write, false},
        {"sync", tk::SaveStep::Sync, false},
        {"commit", tk::SaveStep::Commit, false},
        {"journal, in place", tk::SaveStep::Journal, true},
        {"reserve, in place", tk::SaveStep::Reserve, true},
        {"write, in place", tk::SaveStep::Write, true},
        {"sync, in place", tk::SaveStep::Sync, true},
        {"commit, in place", tk::SaveStep::Commit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putFile(path(), before);
        tk::ProfileHooks hooks;
        hooks.step = [&](tk::SaveStep step) { return step != c.failing; };
        if (c.inPlace)
            hooks.changeOwner = allRefused;
        // The file has to belong to someone other than root, who saves, so that there is an owner
        // and a group to keep; allRefused then drives the save onto the path in place.
        ASSERT_EQ(::chown(QFile::encodeName(path()).constData(), 1234, 4321), 0);
        tk::ProfileFile profile(path(), hooks);
        // What a full disk says.
        expectRefused([&] { profile.write(fiveKeys); }, Why::System, path(), ENOSPC);
        // For a replacement the old file is simply left alone. In place the bytes of the file
        // itself are at stake, even when its write, sync or commit fails, and they must still come
        // out the same.
        EXPECT_EQ(printable(getFile(path())), printable(before));
        EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
    }
}

TEST_F(ProfileFileTest, ByteOrderMarkReadsAsNothingAndStays) {
    const QByteArray bom = "\xEF\xBB\xBF";
    const struct {
        const char* what;
        QByteArray before, after;
    } cases[] = {
        {"key replaced", bom + "[setup]\nCOM_port=1\n", bom + "[setup]\nCOM_port=2\n"},
        {"CR LF, key added", bom + "[Setup]\r\nx=1\r\n", bom + "[Setup]\r\nx=1\r\nCOM_port=2\r\n"},
        {"only the mark", bom, bom + "[setup]\nCOM_port=2\n"},
        {"a mark later on is no mark", "[a]\n" + bom + "[setup]\nCOM_port=1\n",
         "[a]\n" + bom + "[setup]\nCOM_port=1\n[setup]\nCOM_port=2\n"},
    };
    tk::ProfileFile profile(path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putFile(path(), c.before);
        // True for the first case alone: the header follows the opening mark directly and the key
        // has the value 1. In the last case the mark stands in the middle of the file, so that
        // line is no header: reading gives the default, and the write appends a [setup] of its
        // own.
        const bool sectionSeen =
            c.before.contains("[setup]\nCOM_port=1") && c.before.startsWith(bom + "[setup]");
        EXPECT_EQ(profile.load().readString("setup", "COM_port", kDefault),
                  sectionSeen ? QStringLiteral("1") : kDefault);
        profile.writeString("setup", "COM_port", "2");
        EXPECT_EQ(printable(getFile(path())), printable(c.after));
    }
}

TEST_F(ProfileFileTest, SharedFolderKeepsWhatLetsOthersSave) {
    // Three outcomes, from best to last resort: a new file with both ids, a new file with the old
    // group but owned by root, who saves here, and the old file rewritten. The last keeps owner
    // 1234 because it is still the same inode.
    const struct {
        const char* what;
        int (*changeOwner)(int, uid_t, gid_t);
        uid_t owner; // after the save
        bool sameInode;
    } cases[] = {
        {"owner and group kept", nullptr, 1234, false},
        {"owner refused: group and mode kept", ownerRefused, 0, false},
        {"both refused: rewritten where it is", allRefused, 1234, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path());
        putFile(path(), "[setup]\nCOM_port=1\n[other]\nx=1\n");
        ASSERT_EQ(::chown(QFile::encodeName(path()).constData(), 1234, 4321), 0);
        // 0664 lets the group write. If the group or this bit were lost, the other members could
        // no longer save.
        setMode(path(), 0664);
        struct stat old {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &old), 0);
        tk::ProfileHooks hooks;
        // Set just when the case has one, so that the first case runs with the hook's own default.
        if (c.changeOwner)
            hooks.changeOwner = c.changeOwner;
        tk::ProfileFile(path(), hooks).write(fiveKeys);
        struct stat now {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &now), 0);
        EXPECT_EQ(now.st_uid, c.owner);
        EXPECT_EQ(now.st_gid, 4321u);
        EXPECT_EQ(now.st_mode & 07777, 0664u);
        // A new file put in the old one's place has another inode number, as the two exist side by
        // side until then; an equal number means that the file was rewritten.
        EXPECT_EQ(now.st_ino == old.st_ino, c.sameInode);
        EXPECT_EQ(getFile(path()), "[setup]\nCOM_port=2\ninterval= 500\nwatching=1\n"
                                   "snd_warning=0\nhide_on_start=1\n[other]\nx=1\n");
        EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
    }
}

// getfacl's or setfacl's answer, and whether it worked.
std::pair<bool, std::string> facl(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // Covers a tool that could not start, hung or crashed. What a tool says on standard error is
    // joined to its output below, so the reason can be shown in the skip message.
    if (!p.waitForFinished(HangGuardMs) || p.exitStatus() != QProcess::NormalExit)
        return {false, "did not run"};
    return {p.exitCode() == 0,
            (p.readAllStandardOutput() + p.readAllStandardError()).toStdString()};
}

// A save hands the file's ACL on: the replacement gets it, or where it cannot, the
// file is rewritten where it stands, ACL and all. Seen lost before: an entry for
// another user, and the group bits widened to the mask's.
TEST_F(ProfileFileTest, SaveKeepsTheAcl) {
    if (QStandardPaths::findExecutable("setfacl").isEmpty())
        GTEST_SKIP() << "needs setfacl and getfacl (Debian's acl)";
    putFile(path(), "[setup]\nCOM_port=1\n");
    // A probe: setfacl may be installed while the file system under the temporary folder does not
    // keep ACLs.
    if (const auto [ok, said] = facl("setfacl", {"-m", "u:1001:rw", path()}); !ok)
        GTEST_SKIP() << "the test folder's file system keeps no ACLs: " << said;
    // With an ACL the group bits of the mode show the mask. On a file of 0640 the first entry list
    // gives the group r and user 1001 rw, so the mask becomes rw and stat shows 0660. A save that
    // copied just the mode would turn that into real write access for the group.
    const struct {
        const char* what;
        const char* acl; // as setfacl -m takes it; null: none beyond the mode
        bool aclRefused;
        bool inPlace;
    } cases[] = {
        {"an entry for another user", "u:1001:rw,g::r,o::-", false, false},
        {"entries for a group and a user, a narrow mask", "u:1001:rw,g:4321:r,m::r", false, false},
        {"refused on the new file: rewritten where it is", "u:1001:rw", true, true},
        {"none, in a folder that hands one on", nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path());
        // -b removes the folder's ACL and -k its default ACL, which the last case sets; otherwise
        // new files would inherit it.
        ASSERT_TRUE(facl("setfacl", {"-b", "-k", dir.path()}).first);
        putFile(path(), "[setup]\nCOM_port=1\n");
        setMode(path(), 0640);
        if (c.acl) {
            ASSERT_TRUE(facl("setfacl", {"-m", c.acl, path()}).first);
        } else {
            // New files in the folder start with this one: the replacement must not.
            ASSERT_TRUE(facl("setfacl", {"-d", "-m", "u:1001:rwx", dir.path()}).first);
        }
        // No header, numeric ids and the path as given, so that the two answers can be compared as
        // plain text.
        const std::string before = facl("getfacl", {"-c", "-n", "-p", path()}).second;
        struct stat old {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &old), 0);
        tk::ProfileHooks hooks;
        if (c.aclRefused)
            hooks.step = [](tk::SaveStep step) { return step != tk::SaveStep::Acl; };
        tk::ProfileFile(path(), hooks).write(fiveKeys);
        EXPECT_EQ(facl("getfacl", {"-c", "-n", "-p", path()}).second, before);
        struct stat now {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777);
        // When the ACL step fails, a new file without the ACL must not take the old one's place,
        // so the inode has to stay.
        EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace);
        EXPECT_TRUE(getFile(path()).startsWith("[setup]\nCOM_port=2\ninterval= 500\n"));
        EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
    }
    // The default ACL of the last case is taken off again.
    facl("setfacl", {"-b", "-k", dir.path()});
}

// The same as a real user of a shared folder, where setpriv is there to be one.
TEST_F(ProfileFileTest, SharedFolderAsAnotherUser) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    // The file is root's with group 4321, and user 1234 saves. In the first case that user is a
    // member and may give the group to a new file; in the second the setgid bit of the folder does
    // it. With 0777 the new file would get the group 1234, so the old one is rewritten. In a
    // sticky folder the kernel does not let the user replace a file of root's, while the group's
    // write bit still allows rewriting it.
    const struct {
        const char* what;
        mode_t folderMode;
        const char* groups; // of the user 1234
        mode_t mode;
        uid_t owner;  // after the save
        bool inPlace; // neither owner nor group could be kept
    } cases[] = {
        {"in the file's group: group and mode kept", 02775, "4321", 0664, 1234, false},
        {"not in it, but the folder hands its group on", 02777, "5555", 0666, 1234, false},
        {"not in it, nothing hands it on: rewritten where it is", 0777, "5555", 0666, 0, true},
        {"a sticky folder: rewritten where it is", 01777, "4321", 0664, 0, true},
    };
    // The folder's group is what the setgid bit hands on to new files, so it has to be the file's
    // group.
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 0, 4321), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setMode(dir.path(), c.folderMode);
        QFile::remove(path());
        putFile(path(), "[setup]\nCOM_port=9\n[other]\nx=1\n");
        ASSERT_EQ(::chown(QFile::encodeName(path()).constData(), 0, 4321), 0);
        setMode(path(), c.mode);
        struct stat old {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &old), 0);
        QProcess writer;
        writer.start("setpriv",
                     {"--reuid=1234", "--regid=1234", QStringLiteral("--groups=%1").arg(c.groups),
                      PROFILE_WRITER, path(), "A"});
        writer.write("0\n");
        writer.closeWriteChannel();
        ASSERT_TRUE(writer.waitForFinished(HangGuardMs));
        // The writer's answer for its one save; anything else would be the reason of a refusal.
        EXPECT_EQ(writer.readAllStandardOutput().toStdString(), "ok\n");
        struct stat now {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &now), 0);
        EXPECT_EQ(now.st_uid, c.owner);
        EXPECT_EQ(now.st_gid, 4321u);
        EXPECT_EQ(now.st_mode & 07777, c.mode);
        EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace);
        EXPECT_TRUE(getFile(path()).startsWith("[setup]\nCOM_port=1\ninterval=111\n"));
        EXPECT_TRUE(getFile(path()).contains("[other]\nx=1\n"));
        EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
    }
}

TEST_F(ProfileFileTest, LockNeverReleasedFailsTheSaveAfterABoundedWait) {
    const QByteArray before = "[setup]\nCOM_port=1\n";
    putFile(path(), before);
    // The lock is taken on the folder and not on the settings file, which a save may replace by
    // another inode.
    HeldLock other(dir.path());
    int waited = 0;
    tk::ProfileHooks hooks;
    // Counts the time instead of spending it, so the full wait is checked without any delay.
    hooks.sleep = [&](int ms) { waited += ms; };
    tk::ProfileFile profile(path(), hooks);
    expectRefused([&] { profile.write(fiveKeys); }, Why::Locked, path());
    // The sum of the sleeps has to meet the bound exactly, neither giving up early nor going past
    // it.
    EXPECT_EQ(waited, tk::ProfileLockWaitMs);
    EXPECT_EQ(getFile(path()), before);
    // Reading never waits: it reads the file as it stands.
    waited = 0;
    EXPECT_EQ(profile.load().readString("setup", "COM_port", kDefault), "1");
    EXPECT_EQ(waited, 0);
    // A save that may not wait is refused at once.
    expectRefused([&] { profile.write(fiveKeys, 0); }, Why::Locked, path());
    EXPECT_EQ(waited, 0);
}

// The holder is another process, stopped while it holds the lock.
TEST_F(ProfileFileTest, StoppedHolderOfTheLock) {
    if (QStandardPaths::findExecutable("flock").isEmpty())
        GTEST_SKIP() << "needs flock(1) to hold the lock from another process";
    const QByteArray before = "[setup]\nCOM_port=1\n";
    putFile(path(), before);
    QProcess holder;
    // One process that holds the folder open and locked, so that a kill frees it.
    holder.start("sh", {"-c", "exec 9<\"$0\"; flock -x 9; echo held; exec sleep 600", dir.path()});
    // The word "held" is printed after flock has returned, so once it arrives the lock is known to
    // be taken.
    ASSERT_TRUE(holder.waitForReadyRead(HangGuardMs));
    // A stopped process keeps its open files and with them its lock, but can do nothing to release
    // it. The save can rely on its own bound alone.
    ASSERT_EQ(::kill(static_cast<pid_t>(holder.processId()), SIGSTOP), 0);
    int waited = 0;
    tk::ProfileHooks hooks;
    hooks.sleep = [&](int ms) { waited += ms; };
    EXPECT_THROW(tk::ProfileFile(path(), hooks).write(fiveKeys), tk::ProfileWriteError);
    EXPECT_EQ(waited, tk::ProfileLockWaitMs);
    EXPECT_EQ(getFile(path()), before);
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    // SIGKILL ends a stopped process too. Waiting here collects it before the temporary folder is
    // removed.
    holder.waitForFinished(HangGuardMs);
}

TEST_F(ProfileFileTest, SaveWaitsForTheOtherWriterAndReadsItsSave) {
    putFile(path(), "[setup]\nCOM_port=1\n");
    HeldLock other(dir.path());
    int waited = 0;
    tk::ProfileHooks hooks;
    hooks.sleep = [&](int ms) {
        waited += ms;
        // Needs sleeps that add up to exactly 50 on the way; a step that jumps over 50 would leave
        // the lock held until the save gives up.
        if (waited == 50) {
            // The other copy saves and lets go while we wait.
            putFile(path(), "[setup]\nCOM_port=3\n[theirs]\nt=1\n");
            other.release();
        }
    };
    tk::ProfileFile(path(), hooks).writeString("setup", "interval", "400");
    EXPECT_EQ(waited, 50);
    // COM_port=3 and [theirs] prove that the file was read after the lock had been got. A reading
    // from before the wait would have written COM_port=1 back and dropped the other copy's
    // section.
    EXPECT_EQ(getFile(path()), "[setup]\nCOM_port=3\ninterval=400\n[theirs]\nt=1\n");
    EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
}

TEST_F(ProfileFileTest, TwoProcessesSavingTogether) {
    // Filler makes each save take long enough for the two to overlap.
    putFile(path(), "; shared\n[setup]\nCOM_port=1\n[filler]\n" +
                        QByteArray("x=12345678\n").repeated(200000));
    QProcess writers[2];
    const char* names[] = {"A", "B"};
    for (int i = 0; i < 2; ++i) {
        // Each waits for the other's save as long as it takes: the lock's own
        // bound is tested on virtual time, and a loaded disk is no fault.
        writers[i].start(PROFILE_WRITER,
                         {path(), names[i], QStringLiteral("--lock-wait=%1").arg(HangGuardMs)});
        ASSERT_TRUE(writers[i].waitForStarted(HangGuardMs));
    }
    // The block that each writer leaves in [setup], with no value in common between the two, so a
    // mixture can be told from either.
    const QByteArray a = "COM_port=1\ninterval=111\nwatching=1\nsnd_warning=1\nhide_on_start=1\n";
    const QByteArray b = "COM_port=2\ninterval=222\nwatching=0\nsnd_warning=0\nhide_on_start=0\n";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // An editor's line between rounds; every one must survive.
        putFile(path(), getFile(path()) + "[editor" + QByteArray::number(round) + "]\nk=v\n");
        for (QProcess& w : writers)
            w.write(QByteArray::number(round) + "\n");
        for (QProcess& w : writers)
            ASSERT_TRUE(w.waitForBytesWritten(HangGuardMs)); // both go before either answers
        for (QProcess& w : writers) {
            while (!w.canReadLine())
                ASSERT_TRUE(w.waitForReadyRead(HangGuardMs));
            EXPECT_EQ(w.readLine(), "ok\n");
        }
        const QByteArray now = getFile(path());
        const tk::ProfileText text(now);
        // The inequality of two booleans means that exactly one of them is true: the five keys are
        // all from A or all from B. COM_port=1 followed by interval=222 would match neither.
        EXPECT_TRUE(now.contains("[setup]\n" + a) != now.contains("[setup]\n" + b))
            << printable(now);
        EXPECT_TRUE(now.startsWith("; shared\n[setup]\n"));
        // Each writer also leaves a key such as r0=1 in a section of its own in every round. If
        // one had saved over a reading older than the other's save, the other's key would be gone,
        // in this round or an earlier one.
        for (int r = 0; r <= round; ++r) {
            const QString key = "r" + QString::number(r);
            EXPECT_EQ(text.readString("writer-A", key, kDefault), "1") << r;
            EXPECT_EQ(text.readString("writer-B", key, kDefault), "1") << r;
            EXPECT_TRUE(now.contains("[editor" + QByteArray::number(r) + "]\nk=v\n")) << r;
        }
    }
    for (QProcess& w : writers) {
        // The end of input tells the writer to finish.
        w.closeWriteChannel();
        EXPECT_TRUE(w.waitForFinished(HangGuardMs));
    }
    EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
}

TEST_F(ProfileFileTest, OneReadingServesEveryKey) {
    putFile(path(), "[ports]\nCOM3=/dev/x\xc5\x99\n[setup]\nCOM_port=2\nwatching=5\n");
    // One snapshot answers all the calls below, so the keys fit together even if the file changes
    // or goes in between.
    const tk::ProfileText text = tk::ProfileFile(path()).load();
    QFile::remove(path()); // what was read stays read
    EXPECT_EQ(text.readString("setup", "COM_port", kDefault), "2");
    EXPECT_TRUE(text.readBool("setup", "watching", false));
    // readBytes() hands out the raw bytes, here the UTF-8 of a device path, where readString()
    // would make one character of each byte. An absent key gives nullopt instead of a default.
    EXPECT_EQ(text.readBytes("ports", "com3"), QByteArray("/dev/x\xc5\x99"));
    EXPECT_EQ(text.readBytes("ports", "com4"), std::nullopt);
    const QByteArray longValue(5000, 'v');
    // The cut at 2047 characters belongs to readString(); the bytes come back whole.
    EXPECT_EQ(tk::ProfileText("[p]\nk=" + longValue + "\n").readBytes("p", "k"), longValue);
}

// A save on a thread of its own: one at a time, and its outcome comes back to
// the thread that asked, from that thread's event loop.
TEST_F(ProfileFileTest, SaverRunsTheSaveElsewhereAndReportsBackHere) {
    for (const SaveOutcome& c : SaveOutcomes) {
        SCOPED_TRACE(c.name);
        putFile(path(), "[setup]\na=0\n");
        SaveGate gate;
        tk::ProfileHooks hooks;
        // Runs on the saving thread and holds the save there. The gate is captured by reference,
        // so it has to live until the save has passed it.
        hooks.saving = [&gate](const std::vector<tk::ProfileEdit>&) { gate.hold(); };
        if (c.diskFull)
            hooks.step = [](tk::SaveStep step) { return step != tk::SaveStep::Write; };
        const auto file = std::make_shared<tk::ProfileFile>(path(), hooks);
        tk::ProfileSaveThread saver;
        int outcomes = 0;
        bool failed = false;
        std::thread::id reportedOn;
        // start() returns at once and tells whether it took the save. The callback gets a null
        // pointer for success and the exception for a failure.
        ASSERT_TRUE(saver.start(file, {{"setup", "a", "1"}}, [&](std::exception_ptr error) {
            ++outcomes;
            failed = error != nullptr;
            reportedOn = std::this_thread::get_id();
        }));
        // From here on the save is known to be under way, so the checks below do not race with the
        // thread's start.
        ASSERT_TRUE(gate.waitEntered());
        EXPECT_FALSE(gate.savedOnTheTestsThread());
        EXPECT_TRUE(saver.busy());
        // A second save is turned down and not queued: b=1 is neither written nor reported.
        EXPECT_FALSE(saver.start(file, {{"setup", "b", "1"}}, [&](std::exception_ptr) {
            ADD_FAILURE() << "a second save ran while the first was under way";
        }));
        // Gives an outcome delivered too early the chance to arrive; with the gate still closed
        // there must be none.
        QCoreApplication::processEvents();
        EXPECT_EQ(outcomes, 0);

        gate.release();
        ASSERT_TRUE(eventually([&] { return outcomes > 0; }));
        // Once and no more, on this thread. The counters in the callback need no lock for that
        // reason.
        EXPECT_EQ(outcomes, 1);
        EXPECT_EQ(reportedOn, std::this_thread::get_id());
        EXPECT_EQ(failed, c.diskFull);
        EXPECT_FALSE(saver.busy());
        EXPECT_EQ(getFile(path()), c.diskFull ? "[setup]\na=0\n" : "[setup]\na=1\n");
        EXPECT_TRUE(saver.finish(0)); // nothing left under way
    }
}

// A save that has not returned when its saver goes (the program ends) is left
// to finish by itself, and its outcome goes nowhere.
TEST_F(ProfileFileTest, SaverLeavesASaveThatDoesNotReturnBehind) {
    putFile(path(), "[setup]\na=0\n");
    SaveGate gate;
    tk::ProfileHooks hooks;
    hooks.saving = [&gate](const std::vector<tk::ProfileEdit>&) { gate.hold(); };
    // Shared with the saving thread, which keeps the file alive for as long as it needs it, even
    // after the saver is gone.
    auto file = std::make_shared<tk::ProfileFile>(path(), hooks);
    {
        // The inner scope destroys the saver while the gate is still closed. Its destructor must
        // not wait for the save, as the gate opens after the scope and the test would hang.
        tk::ProfileSaveThread saver;
        ASSERT_TRUE(saver.start(file, {{"setup", "a", "1"}}, [](std::exception_ptr) {
            ADD_FAILURE() << "the outcome reached a saver that is gone";
        }));
        ASSERT_TRUE(gate.waitEntered());
        // Waiting 0 ms reports that the save is not over, and the saver stays busy.
        EXPECT_FALSE(saver.finish(0));
        EXPECT_TRUE(saver.busy());
    }
    gate.release();
    // The saving thread lets go of the file once its save is over.
    ASSERT_TRUE(eventually([&] { return file.use_count() == 1; }));
    // If an outcome had been posted after all, it would be delivered here and fail the test.
    QCoreApplication::processEvents();
    EXPECT_EQ(getFile(path()), "[setup]\na=1\n");
}

} // namespace
