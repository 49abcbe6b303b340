#include "fakes/Files.h"
// Saves cut short: the journal of a rewrite in place, leftover temporary files,
// and processes killed at every step of a save and at random moments.
#include "fakes/HeldLock.h"
#include "fakes/Waiting.h"
#include "settings/ProfileFile.h"
#include "settings/ProfileJournal.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void changeOwner(const QString& path, uid_t owner, gid_t group) {
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), owner, group), 0) << path.toStdString();
}

std::string sha1(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().toStdString();
}

bool isRoot() {
    return ::geteuid() == 0;
}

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

tk::ProfileJournal journalOf(const QByteArray& from, const QByteArray& to) {
    return tk::ProfileJournal::of(from, changedAt, to.mid(changedAt));
}

// The journal of the rewrite from oldFile to newFile.
QByteArray wholeJournal() {
    return journalOf(oldFile, newFile).encode();
}

TEST(ProfileJournalFormat, WholeJournalsReadBackAndDamagedOnesDoNot) {
    const tk::ProfileJournal journal = journalOf(oldFile, newFile);
    const QByteArray whole = journal.encode();
    const std::optional<tk::ProfileJournal> back = tk::ProfileJournal::decode(whole);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->offset, changedAt);
    EXPECT_EQ(back->oldBytes, journal.oldBytes);
    EXPECT_EQ(back->newBytes, journal.newBytes);
    EXPECT_EQ(back->prefixHash, journal.prefixHash);
    EXPECT_EQ(back->oldLength(), oldFile.size());
    EXPECT_EQ(back->newLength(), newFile.size());
    EXPECT_TRUE(tk::ProfileJournal::decode(tk::ProfileJournal::of({}, 0, {}).encode()).has_value());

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
// What a rewrite in place from oldFile to newer leaves when it stops after
// `written` bytes: the new head on the old tail.
QByteArray torn(const QByteArray& newer, qsizetype written) {
    return newer.left(written) + (written < oldFile.size() ? oldFile.mid(written) : QByteArray());
}
const QByteArray longer = QByteArray(oldFile).replace("COM_port=1\n", "COM_port=1234567\n");
const QByteArray shorter = QByteArray(oldFile).replace("interval=300\n", "");

std::vector<PlaybackCase> playbackCases() {
    const QByteArray stranger =
        tk::ProfileJournal::of(oldFile.left(changedAt) + QByteArray("JOURNAL\n").repeated(30),
                               changedAt, {})
            .encode();
    QByteArray flipped = stranger;
    flipped[3] = 'X';
    return {
        {"whole journal, nothing rewritten yet", oldFile, wholeJournal()},
        {"whole journal, rewrite cut halfway",
         newFile.left(changedAt + 60) + oldFile.mid(changedAt + 60), wholeJournal()},
        {"whole journal, rewrite done but the journal not yet removed", newFile, wholeJournal()},
        {"whole journal, a longer file cut halfway", torn(longer, changedAt + 60),
         journalOf(oldFile, longer).encode()},
        {"whole journal, a longer file written but not yet cut", longer,
         journalOf(oldFile, longer).encode()},
        {"whole journal, a shorter file cut halfway", torn(shorter, changedAt + 60),
         journalOf(oldFile, shorter).encode()},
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
// owner; anything else there is left alone, and keeps only rewrites in place from
// starting.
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
                // The file as it stands; a save replaces it, and the journal stays.
                if (saving)
                    profile.writeString("setup", "COM_port", "7");
                else
                    EXPECT_EQ(profile.load().bytes(), torn);
                EXPECT_EQ(getFile(path()),
                          saving ? QByteArray(torn).replace("COM_port=22", "COM_port=7") : torn);
                EXPECT_EQ(entries(), planted);
                // Where only a rewrite in place would do, the save fails and changes nothing.
                if (saving) {
                    const QByteArray before = getFile(path());
                    tk::ProfileHooks hooks;
                    hooks.changeOwner = [](int, uid_t, gid_t) {
                        errno = EPERM;
                        return -1;
                    };
                    changeOwner(path(), 1234, 4321);
                    EXPECT_THROW(
                        tk::ProfileFile(path(), hooks).writeString("setup", "COM_port", "8"),
                        tk::ProfileWriteError);
                    EXPECT_EQ(getFile(path()), before);
                    EXPECT_EQ(entries(), planted);
                }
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

// ---------------------------------------------------------------------------------------------
// Real processes, killed.

// What profile_writer saves in its round r as writer A.
std::vector<tk::ProfileEdit> editsOfRound(int r) {
    return {
        {"setup", "COM_port", "1"},      {"setup", "interval", "111"},
        {"setup", "watching", "1"},      {"setup", "snd_warning", "1"},
        {"setup", "hide_on_start", "1"}, {"writer-A", "r" + QString::number(r), "1"},
    };
}

QByteArray afterRound(const QByteArray& before, int r) {
    const tk::EditedBytes edited = tk::applyEdits(before, tk::CheckedEdits(editsOfRound(r)));
    QByteArray out;
    for (const QByteArray& p : edited.pieces)
        out += p;
    return out;
}

QStringList leftoversIn(const QString& folder) {
    QStringList out;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot)) {
        if (name != "TIKOVAR.INI")
            out << name;
    }
    return out;
}

// writer-A comes first, ahead of the lines of others, so that the key each round
// adds there moves every byte behind it in a rewrite in place.
QByteArray sharedFile(qsizetype foreignBytes) {
    return "[writer-A]\n; theirs\n[setup]\nCOM_port=9\ninterval=999\n[filler]\n" +
           QByteArray("x=0123456789abcdef0123456789\n").repeated(foreignBytes / 30) +
           "[last]\nend=1\n";
}

// profile_writer as writer A of the file, as another user when setpriv's options are given.
void startWriter(QProcess& writer, const QString& file, const QStringList& asUser,
                 const QStringList& options) {
    QStringList args = asUser;
    if (!asUser.isEmpty())
        args << PROFILE_WRITER;
    args << file << "A" << options;
    writer.start(asUser.isEmpty() ? QStringLiteral(PROFILE_WRITER) : QStringLiteral("setpriv"),
                 args);
    ASSERT_TRUE(writer.waitForStarted(HangGuardMs));
}

using ProfileCrashTest = ProfileJournalTest;

TEST_F(ProfileCrashTest, KilledAtEveryStepLeavesTheOldFileOrTheNew) {
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand the file to another user";
    using Step = tk::SaveStep;
    enum Content { Old, New };
    const struct {
        const char* what;
        bool inPlace;
        std::optional<Step> killBefore; // none: once the save is done
        Content fileAfterKill;
        int temporaries; // beside it after the kill
        bool journal;    // likewise
        Content afterReading;
    } cases[] = {
        {"replace: before the temporary file", false, Step::Create, Old, 0, false, Old},
        {"replace: created", false, Step::Mode, Old, 1, false, Old},
        {"replace: mode set", false, Step::Write, Old, 1, false, Old},
        {"replace: written", false, Step::Sync, Old, 1, false, Old},
        {"replace: synced", false, Step::Commit, Old, 1, false, Old},
        {"replace: renamed and the folder synced", false, std::nullopt, New, 0, false, New},
        {"in place: before the temporary file", true, Step::Create, Old, 0, false, Old},
        {"in place: before the journal", true, Step::Journal, Old, 0, false, Old},
        {"in place: journal on disk", true, Step::Reserve, Old, 0, true, Old},
        {"in place: space reserved", true, Step::Write, Old, 0, true, Old},
        {"in place: rewritten", true, Step::Sync, New, 0, true, Old},
        {"in place: rewritten and synced", true, Step::Commit, New, 0, true, Old},
        {"in place: journal removed and the folder synced", true, std::nullopt, New, 0, false, New},
    };
    const QByteArray before = sharedFile(20000);
    const QByteArray after = afterRound(before, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path());
        putFile(path(), before);
        if (c.inPlace)
            changeOwner(path(), 1234, 4321);
        QStringList options;
        if (c.inPlace)
            options << "--keep-no-owner";
        options << (c.killBefore ? QStringLiteral("--kill-before=%1").arg(int(*c.killBefore))
                                 : QStringLiteral("--kill-after"));
        QProcess writer;
        startWriter(writer, path(), {}, options);
        writer.write("0\n");
        writer.closeWriteChannel();
        ASSERT_TRUE(writer.waitForFinished(HangGuardMs));
        EXPECT_EQ(writer.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(writer.readAllStandardOutput(), "");

        EXPECT_TRUE(getFile(path()) == (c.fileAfterKill == Old ? before : after));
        const QStringList left = leftoversIn(dir.path());
        EXPECT_EQ(left.filter(".tikovar-").size(), c.temporaries) << left.join(' ').toStdString();
        EXPECT_EQ(left.contains("TIKOVAR.INI.journal"), c.journal) << left.join(' ').toStdString();
        EXPECT_EQ(left.size(), c.temporaries + (c.journal ? 1 : 0));

        const QByteArray read = tk::ProfileFile(path()).load().bytes();
        EXPECT_TRUE(read == (c.afterReading == Old ? before : after));
        EXPECT_TRUE(getFile(path()) == read);
        EXPECT_EQ(leftoversIn(dir.path()), QStringList());
    }
}

// A writer saves in a loop and is killed at a random moment, over and over. Each
// time the next start-up's reading must find the file of the last save that
// answered or of the one under way, byte for byte, and nothing beside it.
struct CrashPath {
    const char* name;
    mode_t folderMode;
    uid_t fileOwner;
    gid_t fileGroup;
    const char* groups; // of the user 1234 who saves; null: this process's user saves

    QStringList asUser() const {
        if (!groups)
            return {};
        return {"--reuid=1234", "--regid=1234", QStringLiteral("--groups=") + groups};
    }
};

struct CrashCounts {
    int kills = 0, old = 0, fresh = 0, torn = 0;
    // Kills that came after the run's last save: they hit nothing.
    int late = 0;
    // What the kills left for the next start-up to set right: journals, those of
    // them beside a file whose rewrite had begun, and of those the ones cut halfway.
    int journals = 0, rewritten = 0, halfWritten = 0, temporaries = 0;
};

TEST_F(ProfileCrashTest, KilledAtRandomMomentsWhileSaving) {
    const bool otherUsers = isRoot() && !QStandardPaths::findExecutable("setpriv").isEmpty();
    const CrashPath paths[] = {
        {"replace", 0755, ::geteuid(), ::getegid(), nullptr},
        {"in place, sticky folder", 01777, 0, 4321, "4321"},
        {"in place, group not kept", 0777, 0, 4321, "5555"},
    };
    // Kills that fall within a save, for each path. Those that come after a
    // run's last save are checked too but not counted, so a busy machine takes
    // more kills, never another verdict; only saves that take no time at all
    // would reach the most kills.
    constexpr int killsPerPath = 200;
    constexpr int mostKillsPerPath = 10 * killsPerPath;
    constexpr int roundsPerRun = 40; // more than a run lives to save
    std::mt19937 rng(20261215u);
    const QByteArray start = sharedFile(200 * 1024);

    for (const CrashPath& p : paths) {
        SCOPED_TRACE(p.name);
        if (p.groups && !otherUsers) {
            std::printf("crash harness, %s: skipped, needs root and setpriv\n", p.name);
            continue;
        }
        const QTemporaryDir folder;
        const QString file = folder.filePath("TIKOVAR.INI");
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), p.folderMode), 0);
        putFile(file, start);
        if (isRoot())
            changeOwner(file, p.fileOwner, p.fileGroup);
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0666), 0);

        // How long one save takes here, so that the kills fall across whole saves;
        // only the aim, never the verdict, depends on it.
        QByteArray expected = start;
        int round = 0;
        QElapsedTimer clock;
        {
            QProcess writer;
            startWriter(writer, file, p.asUser(), {});
            clock.start();
            for (int i = 0; i < 10; ++i, ++round) {
                writer.write(QByteArray::number(round) + "\n");
                expected = afterRound(expected, round);
            }
            writer.closeWriteChannel();
            ASSERT_TRUE(writer.waitForFinished(HangGuardMs));
            ASSERT_EQ(writer.readAllStandardOutput(), QByteArray("ok\n").repeated(10));
        }
        qint64 saveUs = std::max<qint64>(clock.nsecsElapsed() / 10000, 100);
        std::uniform_int_distribution<qint64> delayUs(0, 3 * saveUs);

        CrashCounts counts;
        QByteArray oldContent = expected; // the last save that answered, and the one after it
        QByteArray newContent = expected;
        for (int kill = 0;; ++kill) {
            QProcess writer;
            startWriter(writer, file, p.asUser(), {"--load"});
            while (!writer.canReadLine())
                ASSERT_TRUE(writer.waitForReadyRead(HangGuardMs));
            const std::string loaded = writer.readLine().trimmed().toStdString();
            const QByteArray now = getFile(file);
            if (kill > 0) {
                if (now == oldContent && loaded == "loaded " + sha1(oldContent)) {
                    ++counts.old;
                } else if (now == newContent && loaded == "loaded " + sha1(newContent)) {
                    ++counts.fresh;
                } else {
                    ++counts.torn;
                    ADD_FAILURE() << "kill " << kill << ": torn file, " << now.size()
                                  << " bytes, reading " << loaded;
                }
                EXPECT_EQ(leftoversIn(folder.path()), QStringList()) << "kill " << kill;
            }
            if (counts.kills - counts.late == killsPerPath || counts.kills == mostKillsPerPath) {
                writer.closeWriteChannel();
                ASSERT_TRUE(writer.waitForFinished(HangGuardMs));
                break;
            }

            const int first = round;
            QByteArray lines;
            for (int i = 0; i < roundsPerRun; ++i)
                lines += QByteArray::number(round++) + "\n";
            writer.write(lines);
            ASSERT_TRUE(writer.waitForBytesWritten(HangGuardMs));
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
            ASSERT_EQ(::kill(static_cast<pid_t>(writer.processId()), SIGKILL), 0);
            ASSERT_TRUE(writer.waitForFinished(HangGuardMs));
            ++counts.kills;
            const QByteArray answers = writer.readAllStandardOutput();
            const int saved = int(answers.count("ok\n"));
            ASSERT_EQ(answers, QByteArray("ok\n").repeated(saved)) << answers.toStdString();
            if (saved == roundsPerRun) {
                // The measured save was slower than the saves are now (a machine
                // busy with other work at the start): aim the kills sooner.
                ++counts.late;
                saveUs = std::max<qint64>(saveUs / 2, 100);
                delayUs = std::uniform_int_distribution<qint64>(0, 3 * saveUs);
            }
            // Rounds first..first+saved-1 answered; the next one may have made it or not.
            QByteArray base = now;
            for (int r = first; r < first + saved; ++r)
                base = afterRound(base, r);
            oldContent = base;
            newContent = afterRound(base, first + saved);

            const QStringList left = leftoversIn(folder.path());
            const qsizetype temporaries = left.filter(".tikovar-").size();
            EXPECT_LE(temporaries, 1) << left.join(' ').toStdString();
            counts.temporaries += temporaries > 0;
            if (left.contains("TIKOVAR.INI.journal")) {
                const QByteArray onDisk = getFile(file);
                ++counts.journals;
                counts.rewritten += onDisk != oldContent;
                counts.halfWritten += onDisk != oldContent && onDisk != newContent;
            }
        }
        std::printf("crash harness, %s: %d kills (%d after the last save), %d old, %d new, %d "
                    "torn; left behind: %d temporary files, %d journals (%d with the rewrite "
                    "begun, %d cut halfway)\n",
                    p.name, counts.kills, counts.late, counts.old, counts.fresh, counts.torn,
                    counts.temporaries, counts.journals, counts.rewritten, counts.halfWritten);
        std::fflush(stdout);
        EXPECT_EQ(counts.kills - counts.late, killsPerPath) << "too few kills fell within a save";
        EXPECT_EQ(counts.torn, 0);
        EXPECT_EQ(counts.old + counts.fresh, counts.kills);
    }
}

} // namespace

namespace {

// A program run as another user, with the groups given, to its end.
struct AsUser {
    uid_t uid;
    std::vector<gid_t> groups;

    QStringList setpriv() const {
        QStringList args{QStringLiteral("--reuid=%1").arg(uid),
                         QStringLiteral("--regid=%1").arg(uid)};
        if (groups.empty()) {
            args << "--clear-groups";
        } else {
            QStringList list;
            for (gid_t g : groups)
                list << QString::number(g);
            args << "--groups=" + list.join(',');
        }
        return args;
    }
    // Its standard output; the exit status goes to crashed.
    QString run(const QString& program, const QStringList& args, const QByteArray& input = {},
                bool* crashed = nullptr) const {
        QProcess p;
        p.start("setpriv", setpriv() << program << args);
        EXPECT_TRUE(p.waitForStarted(10000));
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(30000));
        if (crashed)
            *crashed = p.exitStatus() == QProcess::CrashExit;
        else
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit)
                << p.readAllStandardError().toStdString();
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    // What a start-up as this user reads of the file.
    QString loaded(const QString& file) const { return run(PROFILE_WRITER, {file, "A", "--load"}); }
};

QString loadedText(const QByteArray& bytes) {
    return "loaded " + QString::fromStdString(sha1(bytes));
}

} // namespace

// As real users of a shared sticky folder, where a file of one owner is
// rewritten in place by the others: a journal is played back only onto the
// file it was written for, and one that does not fit, or is someone else's,
// changes nothing for anyone.
TEST_F(ProfileJournalTest, AJournalPlaysBackOnlyOntoItsOwnFileAsRealUsers) {
    if (!isRoot() || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to act as other users";
    const AsUser owner{1234, {}};
    const AsUser member{4321, {}};
    const AsUser other{5555, {}};
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    const auto reset = [&] {
        QFile::remove(journal());
        QFile::remove(path());
        putFile(path(), oldFile);
        changeOwner(path(), owner.uid, owner.uid);
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0666), 0);
    };
    const QByteArray edited = "[setup]\nCOM_port=2\ninterval=2000\n";
    const auto editorSaves = [&] {
        // A new file and a rename, as editors save.
        const QString next = dir.filePath("TIKOVAR.INI.new");
        putFile(next, edited);
        changeOwner(next, owner.uid, owner.uid);
        // Still shared as before: the others may write it.
        ASSERT_EQ(::chmod(QFile::encodeName(next).constData(), 0666), 0);
        ASSERT_EQ(
            ::rename(QFile::encodeName(next).constData(), QFile::encodeName(path()).constData()),
            0);
    };

    // The member's save in place is killed with its journal whole; then the
    // owner saves with an editor. Nobody's start puts the old tail back on it.
    for (const tk::SaveStep step : {tk::SaveStep::Write, tk::SaveStep::Commit}) {
        SCOPED_TRACE(int(step));
        reset();
        bool crashed = false;
        member.run(PROFILE_WRITER, {path(), "A", QStringLiteral("--kill-before=%1").arg(int(step))},
                   "0\n", &crashed);
        ASSERT_TRUE(crashed);
        ASSERT_TRUE(QFileInfo::exists(journal()));
        editorSaves();
        EXPECT_EQ(member.loaded(path()), loadedText(edited));
        EXPECT_EQ(owner.loaded(path()), loadedText(edited));
        EXPECT_EQ(getFile(path()), edited);
        EXPECT_TRUE(QFileInfo::exists(journal()));
    }

    // An empty journal planted by a member: the others read the file as it
    // stands. A save goes by replacement where one may be made, and fails
    // cleanly where only a rewrite in place would do.
    reset();
    member.run("touch", {journal()});
    EXPECT_EQ(other.loaded(path()), loadedText(oldFile));
    EXPECT_EQ(owner.loaded(path()), loadedText(oldFile));
    EXPECT_TRUE(other.run(PROFILE_WRITER, {path(), "B"}, "0\n").startsWith("failed: a journal"));
    EXPECT_EQ(getFile(path()), oldFile);
    EXPECT_EQ(owner.run(PROFILE_WRITER, {path(), "B"}, "0\n"), "ok");
    EXPECT_TRUE(tk::ProfileText(getFile(path())).readString("writer-B", "r0", {}) == "1");
    EXPECT_EQ(getFile(journal()), QByteArray());

    // A whole journal of the member's, but for another file than this one.
    reset();
    putFile(journal(), journalOf(oldFile, newFile).encode());
    changeOwner(journal(), member.uid, member.uid);
    putFile(path(), edited);
    EXPECT_EQ(member.loaded(path()), loadedText(edited));
    EXPECT_EQ(other.loaded(path()), loadedText(edited));
    EXPECT_EQ(getFile(path()), edited);
    EXPECT_EQ(getFile(journal()), journalOf(oldFile, newFile).encode());
}
