// Saves cut short: the journal of a rewrite in place and leftover temporary files.
#include "toolkit/ProfileFile.h"
#include "toolkit/ProfileJournal.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void putFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(content), content.size());
}

QByteArray getFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    return f.readAll();
}

void changeOwner(const QString& path, uid_t owner, gid_t group) {
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), owner, group), 0) << path.toStdString();
}

bool isRoot() {
    return ::geteuid() == 0;
}

// Another copy holding the folder's lock, through a description of its own.
struct HeldLock {
    int fd;
    explicit HeldLock(const QString& folder)
        : fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY)) {
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    void release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~HeldLock() { release(); }
};

class ProfileJournalTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("TIKOVAR.INI")); }
    QString journal() const { return dir.filePath(QStringLiteral("TIKOVAR.INI.journal")); }
    QStringList entries() const {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

// A file with lines of others around [setup], and what a rewrite in place makes of it.
const QByteArray oldFile = "; shared\n[setup]\nCOM_port=1\ninterval=300\n[other]\n" +
                           QByteArray("x=12345678\n").repeated(40) + "end=1";
const qsizetype changedAt = oldFile.indexOf("COM_port=") + 9;
const QByteArray newFile = QByteArray(oldFile).replace("COM_port=1\n", "COM_port=22\n");
// The old file after a save of COM_port=7, once the journal has set it right.
const QByteArray oldFileSaved = QByteArray(oldFile).replace("COM_port=1\n", "COM_port=7\n");

QByteArray wholeJournal() {
    return tk::ProfileJournal{changedAt, oldFile.mid(changedAt)}.encode();
}

TEST(ProfileJournalFormat, WholeJournalsReadBackAndDamagedOnesDoNot) {
    const tk::ProfileJournal journal{changedAt, oldFile.mid(changedAt)};
    const QByteArray whole = journal.encode();
    const std::optional<tk::ProfileJournal> back = tk::ProfileJournal::decode(whole);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->offset, changedAt);
    EXPECT_EQ(back->oldBytes, journal.oldBytes);
    EXPECT_EQ(back->oldLength(), oldFile.size());
    EXPECT_TRUE(tk::ProfileJournal::decode(tk::ProfileJournal{0, {}}.encode()).has_value());

    // Every cut and every changed byte, the trailer's place and length among them.
    for (qsizetype n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(tk::ProfileJournal::decode(whole.left(n)).has_value());
        QByteArray damaged = whole;
        damaged[n] = static_cast<char>(damaged[n] ^ 0x10);
        EXPECT_FALSE(tk::ProfileJournal::decode(damaged).has_value());
    }
    EXPECT_FALSE(tk::ProfileJournal::decode(whole + "x").has_value());
}

struct PlaybackCase {
    const char* what;
    QByteArray file;    // as the crash left it
    QByteArray journal; // as the crash left it
};

// A whole journal: the rewrite may have begun, so the old file is written back.
// A journal cut short: the rewrite had not begun, so the file is left as it is;
// these journals hold bytes the file never had, so a play-back would show.
std::vector<PlaybackCase> playbackCases() {
    const QByteArray stranger =
        tk::ProfileJournal{changedAt, QByteArray("JOURNAL\n").repeated(30)}.encode();
    QByteArray flipped = stranger;
    flipped[3] = 'X';
    return {
        {"whole journal, nothing rewritten yet", oldFile, wholeJournal()},
        {"whole journal, rewrite cut halfway",
         newFile.left(changedAt + 60) + oldFile.mid(changedAt + 60), wholeJournal()},
        {"whole journal, rewrite done but the journal not yet removed", newFile, wholeJournal()},
        {"whole journal, file longer than the old one", newFile + "\ngarbage", wholeJournal()},
        {"journal cut in its old bytes", oldFile, stranger.left(100)},
        {"journal cut in its trailer", oldFile, stranger.chopped(3)},
        {"a byte of the journal changed", oldFile, flipped},
        {"empty journal", oldFile, {}},
    };
}

TEST_F(ProfileJournalTest, AReadingPlaysBackAWholeJournalAndRemovesACutOne) {
    for (const PlaybackCase& c : playbackCases()) {
        SCOPED_TRACE(c.what);
        putFile(path(), c.file);
        putFile(journal(), c.journal);
        EXPECT_EQ(tk::ProfileFile(path()).load().bytes(), oldFile);
        EXPECT_EQ(getFile(path()), oldFile);
        EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
    }
}

TEST_F(ProfileJournalTest, ASaveFirstPlaysBackAWholeJournalAndRemovesACutOne) {
    for (const PlaybackCase& c : playbackCases()) {
        SCOPED_TRACE(c.what);
        putFile(path(), c.file);
        putFile(journal(), c.journal);
        tk::ProfileFile(path()).writeString("setup", "COM_port", "7");
        EXPECT_EQ(getFile(path()), oldFileSaved);
        EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
    }
}

// A journal is only played back when it is a regular file of ours or of the file's
// owner; anything else there is left alone, and keeps saves from starting.
TEST_F(ProfileJournalTest, WhatIsNotOurJournalIsLeftAlone) {
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand files to other users";
    const QByteArray torn = newFile.left(changedAt + 60) + oldFile.mid(changedAt + 60);
    const QString elsewhere = dir.filePath("elsewhere");
    const struct {
        const char* what;
        std::function<void()> plant;
        bool playedBack;
    } cases[] = {
        {"ours", [&] { putFile(journal(), wholeJournal()); }, true},
        {"the file's owner's",
         [&] {
             putFile(journal(), wholeJournal());
             changeOwner(journal(), 1234, 1234);
             changeOwner(path(), 1234, 1234);
         },
         true},
        {"another user's",
         [&] {
             putFile(journal(), wholeJournal());
             changeOwner(journal(), 4321, 4321);
         },
         false},
        {"a symlink to a whole journal",
         [&] {
             putFile(elsewhere, wholeJournal());
             ASSERT_TRUE(QFile::link(elsewhere, journal()));
         },
         false},
        {"a folder", [&] { ASSERT_TRUE(QDir(dir.path()).mkdir("TIKOVAR.INI.journal")); }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(journal()).constData(), 0644), 0); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool saving : {false, true}) {
            SCOPED_TRACE(saving ? "saving" : "reading");
            QFile::remove(elsewhere);
            QFile::remove(journal());
            QDir(dir.path()).rmdir("TIKOVAR.INI.journal");
            QFile::remove(path());
            putFile(path(), torn);
            c.plant();
            const QStringList planted = entries();
            tk::ProfileFile profile(path());
            if (c.playedBack) {
                if (saving)
                    profile.writeString("setup", "COM_port", "7");
                else
                    EXPECT_EQ(profile.load().bytes(), oldFile);
                EXPECT_EQ(getFile(path()), saving ? oldFileSaved : oldFile);
                EXPECT_FALSE(entries().contains("TIKOVAR.INI.journal"));
            } else {
                if (saving)
                    EXPECT_THROW(profile.writeString("setup", "COM_port", "7"),
                                 tk::ProfileWriteError);
                else
                    EXPECT_EQ(profile.load().bytes(), torn);
                EXPECT_EQ(getFile(path()), torn);
                EXPECT_EQ(entries(), planted);
            }
            if (QFileInfo::exists(elsewhere)) {
                EXPECT_EQ(getFile(elsewhere), wholeJournal());
            }
        }
    }
}

// While another copy holds the lock nothing is written back, but the reading
// still sees the old file.
TEST_F(ProfileJournalTest, AReadingWithoutTheLockSeesTheOldFileThroughTheJournal) {
    const QByteArray torn = newFile.left(changedAt + 60) + oldFile.mid(changedAt + 60);
    putFile(path(), torn);
    putFile(journal(), wholeJournal());
    tk::ProfileHooks hooks;
    hooks.sleep = [](int) {};
    HeldLock other(dir.path());
    EXPECT_EQ(tk::ProfileFile(path(), hooks).load().bytes(), oldFile);
    EXPECT_EQ(getFile(path()), torn);
    EXPECT_EQ(getFile(journal()), wholeJournal());
    other.release();
    EXPECT_EQ(tk::ProfileFile(path(), hooks).load().bytes(), oldFile);
    EXPECT_EQ(getFile(path()), oldFile);
    EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
}

// Only the bytes from the first changed one on are kept, with the file's read bits
// and the folder's group.
TEST_F(ProfileJournalTest, TheJournalHoldsTheOldTailWithTheFilesModeAndTheFoldersGroup) {
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand files to other users";
    putFile(path(), oldFile);
    changeOwner(path(), 1234, 4321);
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0660), 0);
    changeOwner(dir.path(), 0, 5555);
    tk::ProfileHooks hooks;
    // Neither the file's owner nor its group for the new file: rewritten in place.
    hooks.changeOwner = [](int fd, uid_t owner, gid_t group) {
        if (owner != static_cast<uid_t>(-1) || group == 4321) {
            errno = EPERM;
            return -1;
        }
        return ::fchown(fd, owner, group);
    };
    std::optional<struct stat> seen;
    QByteArray held;
    hooks.step = [&](tk::SaveStep step) {
        if (step == tk::SaveStep::Write) {
            struct stat st {};
            if (::stat(QFile::encodeName(journal()).constData(), &st) == 0)
                seen = st;
            held = getFile(journal());
        }
        return true;
    };
    tk::ProfileFile(path(), hooks).writeString("setup", "COM_port", "22");
    EXPECT_EQ(getFile(path()), newFile);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->st_gid, 5555u);
    EXPECT_EQ(seen->st_mode & 07777, 0640u);
    const std::optional<tk::ProfileJournal> content = tk::ProfileJournal::decode(held);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->offset, changedAt);
    EXPECT_EQ(content->oldBytes, oldFile.mid(changedAt));
    EXPECT_EQ(entries(), QStringList{"TIKOVAR.INI"});
}

// Only temporary files of ours are removed, and only while no save holds the lock.
TEST_F(ProfileJournalTest, LeftoverTemporaryFilesAreRemoved) {
    const QStringList ours = {"TIKOVAR.INI.tikovar-Ab12Cd", "TIKOVAR.INI.tikovar-zzzzzz"};
    const QStringList others = {"TIKOVAR.INI.tikovar-Ab12C",
                                "TIKOVAR.INI.tikovar-Ab12Cd7",
                                "TIKOVAR.INI.tikovar-Ab_2Cd",
                                "OTHER.INI.tikovar-Ab12Cd",
                                "TIKOVAR.INI.bak",
                                "TIKOVAR.INI.Ab12Cd",
                                "TIKOVAR.INI.tikovar-Link12"};
    const auto plant = [&] {
        for (const QString& name : ours)
            putFile(dir.filePath(name), "[setup]\nCOM_port=4\n");
        for (const QString& name : others.mid(0, others.size() - 1))
            putFile(dir.filePath(name), "[setup]\nCOM_port=4\n");
        QFile::remove(dir.filePath(others.last()));
        // A link is not a file of ours, whatever its name.
        ASSERT_TRUE(QFile::link(dir.filePath(ours.first()), dir.filePath(others.last())));
    };
    QStringList left = others;
    left << "TIKOVAR.INI";
    left.sort();
    tk::ProfileHooks hooks;
    hooks.sleep = [](int) {};

    const struct {
        const char* what;
        std::function<void(tk::ProfileFile&)> act;
        bool lockHeld;
    } cases[] = {
        {"a reading", [](tk::ProfileFile& p) { (void)p.load(); }, false},
        {"a save", [](tk::ProfileFile& p) { p.writeString("setup", "COM_port", "2"); }, false},
        {"a reading while another copy saves", [](tk::ProfileFile& p) { (void)p.load(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putFile(path(), "[setup]\nCOM_port=1\n");
        plant();
        std::optional<HeldLock> other;
        if (c.lockHeld)
            other.emplace(dir.path());
        tk::ProfileFile profile(path(), hooks);
        c.act(profile);
        QStringList expected = left;
        if (c.lockHeld)
            expected << ours;
        expected.sort();
        EXPECT_EQ(entries(), expected);
        for (const QString& name : others.mid(0, others.size() - 1))
            EXPECT_EQ(getFile(dir.filePath(name)), "[setup]\nCOM_port=4\n");
        other.reset();
        for (const QString& name : ours)
            QFile::remove(dir.filePath(name));
    }
}

} // namespace
