/*
 * Checks how the window reads its INI file at start-up, repairs or falls back on bad input, and
 * writes the settings back when the user saves. A test first prepares the file, its folder, the
 * fake serial devices or the profile hooks, then starts the window and compares the file's bytes,
 * the controls, the pulse and the logged events with what it expects. Tables of cases share one
 * fixture, so a round that starts a new window first drops the old one and prepares the file anew,
 * and clears the events where it counts them. Hooks set in profileHooks before the start also see
 * the start-up's own writes; a ProfileFile assigned to IniFile afterwards affects later saves
 * alone.
 */
#include "fakes/FormFixture.h"
#include "fakes/FourPorts.h"
#include "fakes/HeldLock.h"
#include "fakes/SaveGate.h"
#include "monitor/EventLog.h"
#include "monitor/Settings.h"
#include "monitor/StartUp.h"
#include "settings/ProfileFile.h"
#include "window/LedShape.h"
#include "window/Texts.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Wiring = FakeLines::Wiring;
using State = TForm1::DisplayState;

struct SettingsTest : FourPorts<FormFixture> {};

// What the window shows after start-up.
struct Window {
    // Counts from 0, so port n stands at index n - 1: COM_port=03 gives index 2 and open port 3.
    int comboIndex;
    int openPort; // 0: none
    // The text as the file spells it, kept apart from the number it stands for: "$1F4" stays in
    // the edit field while pulseMs is 1 * 256 + 15 * 16 + 4 = 500.
    const char* pulseText;
    int pulseMs;
    bool watching, sound, hide;
    const char* status;
    bool hidePending;
    bool canSave;
};

// One start-up: the file's bytes before it, the bytes expected after it, and the window that
// results. Where before and after are equal, the start must leave the file alone.
struct StartCase {
    const char* name;
    QByteArray before; // "<none>": no file
    QByteArray after;
    Window window;
};

// A plain literal, so that it fits the const char* in Window and pins the wording itself instead
// of comparing one constant with another.
const char* const Ok = "OK ...";

// Each case is one start. A port outside 1 to 4 or not a number becomes 1, and a pulse outside 100
// to 10000 becomes 300; both repairs go back into the file. Missing port and interval keys are
// added at the end of [setup], before the blank line that closes it, while missing options only
// take their defaults in the window: watching off, sound on, hide off.
TEST_F(SettingsTest, StartUpReadsAndRepairsTheFile) {
    const StartCase cases[] = {
        {"first run in an empty folder",
         "<none>",
         "[setup]\nCOM_port=1\ninterval=300\n",
         {0, 1, "300", 300, false, true, false, Ok, true, true}},
        {"valid values",
         "[setup]\nCOM_port=2\ninterval=500\nwatching=1\nsnd_warning=0\nhide_on_start=1\n",
         "[setup]\nCOM_port=2\ninterval=500\nwatching=1\nsnd_warning=0\nhide_on_start=1\n",
         {1, 2, "500", 500, true, false, true, Ok, true, true}},
        {"port 0",
         "[setup]\nCOM_port=0\ninterval=500\n",
         "[setup]\nCOM_port=1\ninterval=500\n",
         {0, 1, "500", 500, false, true, false, Ok, true, true}},
        {"port 5",
         "[setup]\nCOM_port=5\ninterval=500\n",
         "[setup]\nCOM_port=1\ninterval=500\n",
         {0, 1, "500", 500, false, true, false, Ok, true, true}},
        {"port abc",
         "[setup]\nCOM_port=abc\ninterval=500\n",
         "[setup]\nCOM_port=1\ninterval=500\n",
         {0, 1, "500", 500, false, true, false, Ok, true, true}},
        {"port 03 stays as written",
         "[setup]\nCOM_port=03\ninterval=500\n",
         "[setup]\nCOM_port=03\ninterval=500\n",
         {2, 3, "500", 500, false, true, false, Ok, true, true}},
        {"interval 99",
         "[setup]\nCOM_port=1\ninterval=99\n",
         "[setup]\nCOM_port=1\ninterval=300\n",
         {0, 1, "300", 300, false, true, false, Ok, true, true}},
        {"interval 100",
         "[setup]\nCOM_port=1\ninterval=100\n",
         "[setup]\nCOM_port=1\ninterval=100\n",
         {0, 1, "100", 100, false, true, false, Ok, true, true}},
        {"interval 9999",
         "[setup]\nCOM_port=1\ninterval=9999\n",
         "[setup]\nCOM_port=1\ninterval=9999\n",
         {0, 1, "9999", 9999, false, true, false, Ok, true, true}},
        // What Apply takes and "Použít jako default" saves, kept.
        {"interval 10000",
         "[setup]\nCOM_port=1\ninterval=10000\n",
         "[setup]\nCOM_port=1\ninterval=10000\n",
         {0, 1, "10000", 10000, false, true, false, Ok, true, true}},
        {"interval 10001",
         "[setup]\nCOM_port=1\ninterval=10001\n",
         "[setup]\nCOM_port=1\ninterval=300\n",
         {0, 1, "300", 300, false, true, false, Ok, true, true}},
        {"interval in hexadecimal",
         "[setup]\nCOM_port=1\ninterval=$1F4\n",
         "[setup]\nCOM_port=1\ninterval=$1F4\n",
         {0, 1, "$1F4", 500, false, true, false, Ok, true, true}},
        {"interval with leading zeros shown whole",
         "[setup]\nCOM_port=1\ninterval=0000500\n",
         "[setup]\nCOM_port=1\ninterval=0000500\n",
         {0, 1, "0000500", 500, false, true, false, Ok, true, true}},
        {"options 5, yes and no",
         "[setup]\nCOM_port=1\ninterval=300\nwatching=5\nsnd_warning=no\nhide_on_start=yes\n",
         "[setup]\nCOM_port=1\ninterval=300\nwatching=5\nsnd_warning=no\nhide_on_start=yes\n",
         {0, 1, "300", 300, true, true, false, Ok, true, true}},
        {"keys in another case, CR LF line ends",
         "[SETUP]\r\ncom_port=2\r\nINTERVAL=400\r\n",
         "[SETUP]\r\ncom_port=2\r\nINTERVAL=400\r\n",
         {1, 2, "400", 400, false, true, false, Ok, true, true}},
        {"other sections and comments stay",
         "; comment\n[other]\nCOM_port=4\n\n[setup]\nwatching=0\n\n[more]\nx=1\n",
         "; comment\n[other]\nCOM_port=4\n\n[setup]\nwatching=0\nCOM_port=1\ninterval=300\n\n["
         "more]\nx=1\n",
         {0, 1, "300", 300, false, true, false, Ok, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last round's window goes before its file does, so that the new window is the only
        // one working on the new file.
        form.reset();
        QFile::remove(iniPath());
        // A missing file and an empty one are different inputs, hence a marker and not an empty
        // byte array.
        if (c.before != "<none>")
            writeIni(c.before);
        startKeepingFile();
        // Compared byte by byte, so comments, blank lines, the case of the keys and CR LF line
        // ends all have to come through unchanged.
        EXPECT_EQ(readIni(), c.after);
        const Window& w = c.window;
        EXPECT_EQ(form->ComboBox1->currentIndex(), w.comboIndex);
        EXPECT_EQ(openPort(), w.openPort);
        EXPECT_EQ(form->Edit1->text(), QString::fromLatin1(w.pulseText));
        EXPECT_EQ(pulse().pulseMs, w.pulseMs);
        // The wait follows from the pulse length and is no setting of its own: 300 gives 1500, the
        // upper limit 10000 gives 50000.
        EXPECT_EQ(pulse().waitMs, 5 * w.pulseMs);
        EXPECT_EQ(form->CheckBox1->isChecked(), w.watching);
        EXPECT_EQ(form->CheckBox2->isChecked(), w.sound);
        EXPECT_EQ(form->CheckBox3->isChecked(), w.hide);
        EXPECT_EQ(form->statusText(), QString::fromUtf8(w.status));
        EXPECT_EQ(form->HideOnStartPending, w.hidePending);
        EXPECT_EQ(form->Button2->isEnabled(), w.canSave);
        EXPECT_EQ(shown(), w.openPort ? State::Running : State::Stopped);
    }
}

// With a file that cannot be written, the start-up gives up the file's port and pulse length and
// tries COM1, then COM2, with 300 ms. If neither opens, the box stays on COM2, the last one tried,
// and the status says that the defaults failed as well. Saving is off in each case.
TEST_F(SettingsTest, ReadOnlyFileFallsBackToCom1ThenCom2) {
    struct Case {
        const char* name;
        bool com1Held, com2Held;
        int comboIndex, openPort;
        QString status;
    };
    const Case cases[] = {
        {"COM1 free", false, false, 0, 1, Texts::StatusOk},
        {"COM1 held", true, false, 1, 2, Texts::StatusOk},
        {"neither", true, true, 1, 0, Texts::StatusNoDefaults},
    };
    // Port 3, 700 ms and sound off all differ from the fallback's values, so a result of port 1 or
    // 2, 300 ms and sound on can only come from the fallback.
    const QByteArray ini = "[setup]\nCOM_port=3\ninterval=700\nsnd_warning=0\nwatching=1\n"
                           "hide_on_start=1\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        QFile::remove(iniPath());
        writeIni(ini);
        // The mode is set after the content is written and before the start, so the start-up
        // itself meets the read-only file.
        ASSERT_EQ(chmod(QFile::encodeName(iniPath()).constData(), 0444), 0);
        lines.device("/dev/ttyS0").heldElsewhere = c.com1Held;
        lines.device("/dev/ttyS1").heldElsewhere = c.com2Held;
        startKeepingFile();
        // The fallback's values stay in the window; nothing of them may reach the file.
        EXPECT_EQ(readIni(), ini);
        EXPECT_EQ(form->ComboBox1->currentIndex(), c.comboIndex);
        EXPECT_EQ(openPort(), c.openPort);
        EXPECT_EQ(form->Edit1->text(), QStringLiteral("300"));
        EXPECT_EQ(pulse().pulseMs, 300);
        EXPECT_EQ(pulse().waitMs, 1500);
        EXPECT_TRUE(form->CheckBox1->isChecked()); // read before the failure
        EXPECT_TRUE(form->CheckBox2->isChecked()); // forced on
        EXPECT_TRUE(form->CheckBox3->isChecked());
        EXPECT_EQ(form->statusText(), c.status);
        EXPECT_TRUE(form->HideOnStartPending); // even with no port
        EXPECT_FALSE(form->Button2->isEnabled());
        EXPECT_EQ(shown(), c.openPort ? State::Running : State::Stopped);
        chmod(QFile::encodeName(iniPath()).constData(), 0644);
    }
    // The devices belong to the fixture and the last case leaves both held, so they are freed
    // here.
    lines.device("/dev/ttyS0").heldElsewhere = false;
    lines.device("/dev/ttyS1").heldElsewhere = false;
}

// Unlike the read-only case, the file is good and only its port is busy. So there is no fallback
// to another port: the pulse length of 400 is kept, the port stays closed and saving stays on. The
// wish to hide remains ticked, but the pending hide is dropped so that the user sees the status.
TEST_F(SettingsTest, ConfiguredPortThatCannotOpenKeepsTheWindowInView) {
    lines.device("/dev/ttyS1").heldElsewhere = true;
    startWith("[setup]\nCOM_port=2\ninterval=400\nhide_on_start=1\n");
    EXPECT_EQ(form->statusText(), Texts::StatusDefaultPort);
    EXPECT_FALSE(form->HideOnStartPending);
    EXPECT_TRUE(form->CheckBox3->isChecked());
    EXPECT_FALSE(pulse().portOpen);
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("400"));
    EXPECT_EQ(pulse().pulseMs, 400);
    EXPECT_EQ(shown(), State::Stopped);
    EXPECT_TRUE(form->Button2->isEnabled());
}

TEST_F(SettingsTest, WatchingAtStartUpShowsWhiteLeds) {
    // Holding the only configured port keeps line signals from coming in, so the LED colour seen
    // is the one that watching itself sets at the start.
    lines.device("/dev/ttyS0").heldElsewhere = true;
    startWith("[setup]\nCOM_port=1\ninterval=300\nwatching=1\n");
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);
    EXPECT_EQ(form->Shape2->color(), TForm1::LedLow);
    clock.advance(1000); // no port: they stay white
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);
}

// A file in a folder that others may write: [notify] and [ports] could be
// anyone's, so they are ignored; [setup] is read as ever. One log line and the
// save button's tooltip say which keys and why, naming the folder.
TEST_F(SettingsTest, NotifyAndPortsFromAFileOthersMayWriteAreIgnored) {
    // Both devices exist, so COM3 could open either one. Which of them has an open descriptor
    // tells whether the [ports] entry was followed or the usual /dev/ttyS2 was taken.
    lines.add("/dev/serial/by-id/usb-adapter");
    lines.add("/dev/ttyS2");
    // It is the folder's mode that counts here: whoever may write the folder can swap the file in
    // it, whatever the file's own mode says.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0777), 0);
    startWith("[notify]\ncommand=/tmp/planted\nmetrics_file=/root/.bashrc\n[ports]\n"
              "COM3=/dev/serial/by-id/usb-adapter\n[setup]\nCOM_port=3\ninterval=500\n");
    EXPECT_EQ(lines.device("/dev/serial/by-id/usb-adapter").openFd, -1);
    EXPECT_GE(lines.device("/dev/ttyS2").openFd, 0);
    // The [setup] values 3 and 500 still apply, and saving stays on: only the keys of the other
    // two sections are dropped.
    EXPECT_EQ(pulse().pulseMs, 500);
    EXPECT_TRUE(form->Button2->isEnabled());
    const std::vector<std::string> ignored = logged(EventKind::SettingsIgnored);
    // All ignored keys share one line, in the order [notify] command, [notify] metrics_file,
    // [ports] COM3, and not one line each.
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0],
              "TIKOVAR.INI: [notify] command, [notify] metrics_file, [ports] COM3 "
              "ignored: " +
                  QFile::encodeName(QFileInfo(folder.path()).absoluteFilePath()).toStdString() +
                  " may be written by other users than this one and root");
    EXPECT_EQ(form->Button2->toolTip(),
              "Klíče [notify] command, [notify] metrics_file, [ports] COM3 se nepoužijí: do " +
                  QFileInfo(folder.path()).absoluteFilePath() +
                  " smí zapisovat i jiný uživatel než vy a root.");

    // The same file where only this user may write: all of it counts.
    form.reset();
    // Without this the first start's line would still be in the log and the check for an empty
    // list below would fail.
    events.clear();
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    startKeepingFile();
    EXPECT_GE(lines.device("/dev/serial/by-id/usb-adapter").openFd, 0);
    EXPECT_TRUE(logged(EventKind::SettingsIgnored).empty());
    EXPECT_TRUE(form->Button2->toolTip().isEmpty());
}

// Keys that [setup] already has are changed where they stand; the three missing ones follow them,
// ahead of the blank line. The comment above and the [other] section after it keep their bytes.
TEST_F(SettingsTest, SaveWritesAllFiveKeysAfterTheOthers) {
    startWith("; mine\n[setup]\nCOM_port=1\ninterval=300\n\n[other]\nkeep=me\n");
    form->ComboBox1->setCurrentIndex(1);
    // The leading space is deliberate input: Apply reads the number as 500, and the save writes
    // the text as typed, giving "interval= 500".
    form->Edit1->setText(QStringLiteral(" 500"));
    form->CheckBox1->setChecked(true);
    form->CheckBox2->setChecked(true);
    form->CheckBox3->setChecked(false);
    saveAsDefault();
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(pulse().pulseMs, 500);
    EXPECT_EQ(readIni(), QByteArray("; mine\n[setup]\nCOM_port=2\ninterval= 500\nwatching=1\n"
                                    "snd_warning=1\nhide_on_start=0\n\n[other]\nkeep=me\n"));
}

// Saving applies the window's values first and writes only if that worked. Here the file is not at
// fault, so the button stays on and the status keeps Apply's own message instead of the one for a
// failed write.
TEST_F(SettingsTest, SaveAfterAFailedApplyWritesNothing) {
    startWith("[setup]\nCOM_port=1\ninterval=300\n");
    const QByteArray before = readIni();
    struct Case {
        const char* name;
        int comboIndex;
        const char* pulse;
        bool portHeld;
        QString status;
    };
    // 10001 is the first value above the upper limit of 10000. The second case has a valid pulse
    // but picks index 1, which is COM2 on /dev/ttyS1, the device held below.
    const Case cases[] = {
        {"pulse out of range", 0, "10001", false, Texts::StatusPulseRange},
        {"port held", 1, "500", true, Texts::StatusPortBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.device("/dev/ttyS1").heldElsewhere = c.portHeld;
        form->ComboBox1->setCurrentIndex(c.comboIndex);
        form->Edit1->setText(QString::fromLatin1(c.pulse));
        saveAsDefault();
        EXPECT_EQ(form->statusText(), c.status);
        EXPECT_EQ(readIni(), before);
        EXPECT_TRUE(form->Button2->isEnabled());
    }
    lines.device("/dev/ttyS1").heldElsewhere = false;
}

// What Apply takes and the save writes, the next start keeps.
TEST_F(SettingsTest, AcceptedByApplyAndKeptAtTheNextStart) {
    startWith("[setup]\nCOM_port=1\ninterval=300\n");
    // The upper limit itself, where a range check that differed by one between Apply and the
    // start-up would show: the next start would then repair the value to 300.
    form->Edit1->setText(QStringLiteral("10000"));
    saveAsDefault();
    EXPECT_EQ(pulse().pulseMs, 10000);
    form->close();
    form.reset();
    startKeepingFile();
    EXPECT_EQ(pulse().pulseMs, 10000);
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("10000"));
    EXPECT_TRUE(readIni().contains("interval=10000\n"));
    // A value that comes through unchanged must not be reported as repaired either.
    EXPECT_TRUE(logged(EventKind::SettingsRepaired).empty());
}

// The saving hook gets the whole list of edits for a save. One recorded list with five keys means
// that the settings reach the file together; five lists of one key would leave the file half
// updated if a later one failed.
TEST_F(SettingsTest, SaveIsOneReplacementOfTheFile) {
    startWith("[setup]\nCOM_port=1\ninterval=300\n");
    std::vector<QStringList> saves; // the keys that each save carries
    tk::ProfileHooks hooks;
    hooks.saving = [&saves](const std::vector<tk::ProfileEdit>& edits) {
        QStringList keys;
        for (const tk::ProfileEdit& e : edits)
            keys << e.key;
        saves.push_back(keys);
    };
    // Put in after the start, so that the start-up's own writes are not counted among the saves.
    form->IniFile = std::make_unique<tk::ProfileFile>(TForm1::IniFileName, hooks);
    saveAsDefault();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0],
              QStringList({"COM_port", "interval", "watching", "snd_warning", "hide_on_start"}));
}

// Apply succeeds here and the write after it fails. The new port and pulse length may be in use by
// then, but the file keeps its old bytes, and because the file itself refused, the button goes
// off.
TEST_F(SettingsTest, SaveThatFailsLeavesTheFileAsItWasAndDisablesSaving) {
    startWith("[setup]\nCOM_port=1\ninterval=300\n");
    const QByteArray before = readIni();
    tk::ProfileHooks hooks;
    // The hook is asked before a step and answering false makes that step fail, so the other steps
    // run as usual and only the write breaks.
    hooks.step = [](tk::SaveStep step) { return step != tk::SaveStep::Write; }; // disk full
    form->IniFile = std::make_unique<tk::ProfileFile>(TForm1::IniFileName, hooks);
    form->ComboBox1->setCurrentIndex(1);
    form->Edit1->setText(QStringLiteral("700"));
    form->CheckBox1->setChecked(true);
    saveAsDefault();
    EXPECT_EQ(readIni(), before);
    EXPECT_EQ(form->statusText(), Texts::StatusIniWrite);
    EXPECT_FALSE(form->Button2->isEnabled());
    // Watching was ticked before the save, yet the display is still the one for running.
    EXPECT_EQ(shown(), State::Running); // not refreshed after the failure
    EXPECT_TRUE(pulse().pulsing);
    // The INI file is the only file left in the folder, so a failed write leaves no temporary file
    // behind.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{TForm1::IniFileName});
}

// Another program holds the folder's lock through the start-up (anyone who may
// read the folder can): the file's values are used all the same, the start-up's
// writes wait and are tried again every second without waiting, and saving stays
// possible unless the file itself refuses them.
TEST_F(SettingsTest, LockHeldAtStartUpKeepsTheFilesValuesAndWritesLater) {
    // Each case runs through the same stages: start under the lock, three tries under it, release,
    // and the try that settles it. madeReadOnly changes only the last stage, where the file
    // refuses the write instead of taking it.
    struct Case {
        const char* name;
        QByteArray before; // "<none>": no file
        QByteArray after;  // once the lock is free
        int comboIndex;
        const char* pulseText;
        bool madeReadOnly; // while the lock is held
    };
    const Case cases[] = {
        {"valid values", "[setup]\nCOM_port=2\ninterval=500\n",
         "[setup]\nCOM_port=2\ninterval=500\n", 1, "500", false},
        {"repairs wait as well", "[setup]\nCOM_port=7\ninterval=99\n",
         "[setup]\nCOM_port=1\ninterval=300\n", 0, "300", false},
        {"first run", "<none>", "[setup]\nCOM_port=1\ninterval=300\n", 0, "300", false},
        {"file made read-only meanwhile", "[setup]\nCOM_port=2\ninterval=99\n",
         "[setup]\nCOM_port=2\ninterval=99\n", 1, "300", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        events.clear();
        QFile::remove(iniPath());
        if (c.before != "<none>")
            writeIni(c.before);
        // On the tries' threads, after the start-up's own.
        std::atomic<int> waited = 0;
        std::atomic<int> tries = 0;
        profileHooks.sleep = [&](int ms) { waited += ms; };
        profileHooks.saving = [&](const std::vector<tk::ProfileEdit>&) { ++tries; };
        // Taken before the start, so that the start-up's first write already finds the folder
        // locked.
        HeldLock other(folder.path());
        startKeepingFile();
        // One wait, by the first write; the others join it.
        EXPECT_EQ(waited.load(), tk::ProfileLockWaitMs);
        EXPECT_EQ(tries.load(), 1);
        // Holds for the first run as well, where readIni() has to give back the marker for a
        // missing file: the start must not create one while the lock is held.
        EXPECT_EQ(readIni(), c.before);
        // The window already shows the repaired values while the file still has the old ones:
        // COM_port=7 gives index 0 and port 1 at once.
        EXPECT_EQ(form->ComboBox1->currentIndex(), c.comboIndex);
        EXPECT_EQ(openPort(), c.comboIndex + 1);
        EXPECT_EQ(form->Edit1->text(), QString::fromLatin1(c.pulseText));
        EXPECT_EQ(form->statusText(), Texts::StatusOk);
        EXPECT_TRUE(form->Button2->isEnabled());
        EXPECT_EQ(logged(EventKind::SettingsLocked).size(), 1u);
        EXPECT_TRUE(logged(EventKind::SettingsReadOnly).empty());

        // Three rounds add one try each, from 1 to 4, and the total wait stays at what the
        // start-up spent.
        retryHeldBack(3);
        EXPECT_EQ(tries.load(), 4);
        EXPECT_EQ(waited.load(), tk::ProfileLockWaitMs); // the tries never wait
        EXPECT_EQ(readIni(), c.before);
        if (c.madeReadOnly) {
            // Changed only now, so that the start-up saw a writable file and chose its values from
            // it; the refusal comes up at the later try.
            ASSERT_EQ(::chmod(QFile::encodeName(iniPath()).constData(), 0444), 0);
        }
        other.release();
        retryHeldBack(1);
        EXPECT_EQ(readIni(), c.after);
        // A lock alone never turned saving off, but a file that refuses the held-back write does,
        // with one read-only line in the log.
        EXPECT_EQ(form->Button2->isEnabled(), !c.madeReadOnly);
        EXPECT_EQ(logged(EventKind::SettingsReadOnly).size(), c.madeReadOnly ? 1u : 0u);
        // A held-back write that gets through is logged once as a repair, even for the valid
        // values, where the file's bytes stay the same.
        EXPECT_EQ(logged(EventKind::SettingsRepaired).size(), c.madeReadOnly ? 0u : 1u);
        // The count was 1 + 3 + 1 = 5. Five more rounds add nothing, so both a success and a
        // refusal end the retrying.
        retryHeldBack(5);
        EXPECT_EQ(tries.load(), 5); // done with
        EXPECT_EQ(form->statusText(), Texts::StatusOk);
    }
}

// A write that would change nothing leaves the file as it is: same inode, same time.
TEST_F(SettingsTest, AWriteBackThatChangesNothingDoesNotRewriteTheFile) {
    writeIni("[setup]\nCOM_port=2\ninterval=500\n");
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(iniPath()).constData(), &before), 0);
    startKeepingFile();
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(iniPath()).constData(), &after), 0);
    // The inode would change if the file were replaced by a new one, the modification time if it
    // were written in place; together they rule out both. Nanoseconds are compared too, as the
    // whole start may fit into one second.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(form->Button2->isEnabled());
}

// The user's save writes the port and pulse length itself: what the start-up
// held back must not come after it and put the old values back.
TEST_F(SettingsTest, SaveWhileTheStartUpsWritesWaitWinsOverThem) {
    // The start-up meets the lock and would wait for it; an empty sleep lets that wait pass at
    // once.
    profileHooks.sleep = [](int) {};
    writeIni("[setup]\nCOM_port=2\ninterval=500\n");
    HeldLock other(folder.path());
    startKeepingFile();
    // Freed after the start, which has held back its writes by then, and before the save, which
    // therefore gets through.
    other.release();
    form->ComboBox1->setCurrentIndex(0);
    form->Edit1->setText(QStringLiteral("400"));
    saveAsDefault();
    // Gives a leftover write three chances to run. If one were still queued, it would put port 2
    // and 500 back over the saved 1 and 400.
    retryHeldBack(3);
    const tk::ProfileText text(readIni());
    EXPECT_EQ(text.readString("setup", "COM_port", {}), "1");
    EXPECT_EQ(text.readString("setup", "interval", {}), "400");
}

// A save that another program's lock keeps out failed, but the file did not:
// the status says so, and the next press may save.
TEST_F(SettingsTest, SaveKeptOutByALockLeavesSavingOn) {
    // Counts the start-up's waits too. The start finds no lock, so the total after the first save
    // is exactly one full wait.
    std::atomic<int> waited = 0; // on the saving thread
    profileHooks.sleep = [&waited](int ms) { waited += ms; };
    startWith("[setup]\nCOM_port=1\ninterval=300\n");
    const QByteArray before = readIni();
    // Held in an optional so that the lock can be let go in the middle of the test, by reset(),
    // for the second press.
    std::optional<HeldLock> other(std::in_place, folder.path());
    form->Edit1->setText(QStringLiteral("400"));
    saveAsDefault();
    EXPECT_EQ(waited, tk::ProfileLockWaitMs);
    EXPECT_EQ(readIni(), before);
    EXPECT_EQ(form->statusText(), Texts::StatusIniWrite);
    // The status is the same as for a full disk, but here the button stays on: a lock passes, and
    // a second press can succeed without a new start.
    EXPECT_TRUE(form->Button2->isEnabled());
    EXPECT_EQ(logged(EventKind::SaveFailed).size(), 1u);
    other.reset();
    saveAsDefault();
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_TRUE(readIni().contains("interval=400\n"));
}

// A save held up at the disk, as by a network share that hangs: the window goes
// on answering meanwhile, so the pulse keeps its time past the guard's limit,
// and the save's outcome is shown once it returns.
TEST_F(SettingsTest, SaveHeldUpAtTheDiskLeavesTheWindowAnswering) {
    for (const SaveOutcome& c : SaveOutcomes) {
        SCOPED_TRACE(c.name);
        form.reset();
        events.clear();
        // Set before startWith(), so that the window started in this round already runs with it.
        hostKind = Host::Thread;
        startWith("[setup]\nCOM_port=1\ninterval=300\n");
        const QByteArray before = readIni();
        // Stops the save inside its hook until release(). The hook refers to this local object
        // from the saving thread, so the save has to be over before the round ends, which the wait
        // for saving() to turn false ensures.
        SaveGate gate;
        tk::ProfileHooks hooks;
        hooks.saving = [&gate](const std::vector<tk::ProfileEdit>&) { gate.hold(); };
        if (c.diskFull)
            hooks.step = [](tk::SaveStep step) { return step != tk::SaveStep::Write; };
        // Replaced after the start, so that the start-up's own writes do not run into the gate.
        form->IniFile = std::make_shared<tk::ProfileFile>(TForm1::IniFileName, hooks);
        form->Edit1->setText(QStringLiteral("500"));
        // The button needs the focus before the click, or the check at the end that the focus
        // comes back would have nothing to show.
        form->Button2->setFocus();
        form->Button2->click();
        // From here on the save is known to be held at the disk; without this wait the checks
        // below could run before it got there.
        ASSERT_TRUE(gate.waitEntered());
        EXPECT_FALSE(gate.savedOnTheTestsThread());
        EXPECT_TRUE(form->saving());
        EXPECT_FALSE(form->Button2->isEnabled());
        EXPECT_EQ(form->statusText(), Texts::StatusOk); // Apply's, as before the save

        // Twice the guard's limit: every tick flips DTR, on time.
        const auto& changes = lines.device(Com1).changes;
        // changes is a reference to the device's growing list, so the earlier entries are counted
        // now and skipped later.
        const std::size_t first = changes.size();
        const std::int64_t from = clock.ms();
        clock.advance(2 * pulse().answerLimitMs);
        ASSERT_EQ(changes.size() - first, 20u);
        // With 500 ms pulses the first change is due at from + 500 and the twentieth at from +
        // 10000, so a single late or lost tick shows up by its index.
        for (std::size_t i = first; i < changes.size(); ++i)
            EXPECT_EQ(changes[i].ms, from + 500 * static_cast<std::int64_t>(i - first + 1));
        // Delivers whatever is queued for the window: an outcome reported too early would show
        // here, while the gate is still closed.
        QCoreApplication::processEvents();
        EXPECT_TRUE(form->saving());
        EXPECT_FALSE(form->Button2->isEnabled());
        EXPECT_EQ(readIni(), before);
        EXPECT_TRUE(logged(EventKind::SaveFailed).empty());

        gate.release();
        // The outcome comes through the window's own event loop.
        ASSERT_TRUE(eventually([&] { return !form->saving(); }));
        EXPECT_EQ(form->Button2->isEnabled(), !c.diskFull);
        EXPECT_EQ(form->statusText(), c.diskFull ? Texts::StatusIniWrite : Texts::StatusOk);
        EXPECT_EQ(logged(EventKind::SaveFailed).size(), c.diskFull ? 1u : 0u);
        EXPECT_EQ(readIni().contains("interval=500\n"), !c.diskFull);
        if (!c.diskFull) {
            // Disabling the button moved the focus on; it comes back.
            EXPECT_EQ(form->focusWidget(), form->Button2);
        }
    }
}

// Closing while a save runs waits for it, so that its outcome is recorded
// before the program stops, as when the save held the window. The wait is the
// test's, so that however long the disk takes here the save returns within it.
TEST_F(SettingsTest, ClosingWaitsForTheSaveUnderWay) {
    // The wait at closing has a limit, set long here: a slow disk would otherwise let close()
    // return with the save still running.
    saveWaitAtCloseMs = HangGuardMs;
    for (const SaveOutcome& c : SaveOutcomes) {
        SCOPED_TRACE(c.name);
        form.reset();
        events.clear();
        startWith("[setup]\nCOM_port=1\ninterval=300\n");
        tk::ProfileHooks hooks;
        if (c.diskFull)
            hooks.step = [](tk::SaveStep step) { return step != tk::SaveStep::Write; };
        form->IniFile = std::make_shared<tk::ProfileFile>(TForm1::IniFileName, hooks);
        form->Edit1->setText(QStringLiteral("500"));
        // Starts the save and returns without waiting for its outcome, so that close() on the next
        // line meets it under way.
        form->Button2->click();
        form->close(); // no event loop ran in between
        EXPECT_FALSE(form->saving());
        EXPECT_EQ(readIni().contains("interval=500\n"), !c.diskFull);
        // Keeps events.size() - 2 below from wrapping round when fewer than two events were
        // logged.
        ASSERT_GE(events.size(), 2u);
        // The stop must be the last event: a failed save logged after it would miss the closing
        // record, which carries the final status.
        EXPECT_EQ(events.back().kind, EventKind::Stop);
        EXPECT_EQ(logged(EventKind::SaveFailed).size(), c.diskFull ? 1u : 0u);
        if (c.diskFull) {
            EXPECT_EQ(events[events.size() - 2].kind, EventKind::SaveFailed);
            EXPECT_EQ(events.back().status, Texts::StatusIniWrite.toStdString());
        }
    }
}

// What another program may do to the file while the window runs.
TEST_F(SettingsTest, FileChangedBetweenStartUpAndSave) {
    // The body of [setup] as the save writes it into a file that has none: index 1 gives port 2,
    // 700 comes from the edit field, and the options keep their defaults.
    const QByteArray saved = "COM_port=2\ninterval=700\nwatching=0\nsnd_warning=1\n"
                             "hide_on_start=0\n";
    struct Case {
        const char* name;
        std::function<void(const QString&)> change;
        bool saves;
        QByteArray after; // when it saves; else the file is left as the change made it
    };
    // Truncates and rewrites the existing file, so an edit in place keeps the same inode, unlike
    // the rename in the next case.
    const auto put = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const Case cases[] = {
        {"edited in place",
         [&](const QString& p) { put(p, "[setup]\nCOM_port=1\ninterval=300\nmine=1\n"); }, true,
         "[setup]\nCOM_port=2\ninterval=700\nmine=1\nwatching=0\nsnd_warning=1\n"
         "hide_on_start=0\n"},
        {"replaced",
         [&](const QString& p) {
             // Written beside the file and then renamed over it, as many editors save. The result
             // must build on the new content, with its comment and [other], and not on what was
             // read at the start.
             put(p + ".new", "; new\n[other]\nx=1\n[setup]\nCOM_port=4\n");
             ASSERT_EQ(::rename(QFile::encodeName(p + ".new"), QFile::encodeName(p)), 0);
         },
         true,
         "; new\n[other]\nx=1\n[setup]\nCOM_port=2\ninterval=700\nwatching=0\n"
         "snd_warning=1\nhide_on_start=0\n"},
        {"deleted", [](const QString& p) { QFile::remove(p); }, true, "[setup]\n" + saved},
        {"made read-only",
         [](const QString& p) { ::chmod(QFile::encodeName(p), 0444); },
         false,
         {}},
        {"turned into a folder",
         [](const QString& p) {
             QFile::remove(p);
             QDir().mkdir(p);
         },
         false,
         {}},
        {"turned into a FIFO",
         [](const QString& p) {
             QFile::remove(p);
             ::mkfifo(QFile::encodeName(p), 0644);
         },
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        // A round may leave a folder, a file or a FIFO under this name. This clears a folder with
        // its content, the next line the other two.
        QDir(iniPath()).removeRecursively();
        QFile::remove(iniPath());
        startWith("[setup]\nCOM_port=1\ninterval=300\n");
        c.change(iniPath());
        const QFileInfo changed(iniPath());
        // Read only if it is a regular file: opening a FIFO for reading would block until someone
        // opened it for writing.
        const QByteArray changedBytes = changed.isFile() ? readIni() : QByteArray();
        form->ComboBox1->setCurrentIndex(1);
        form->Edit1->setText(QStringLiteral("700"));
        saveAsDefault();
        if (c.saves) {
            EXPECT_EQ(readIni(), c.after);
            EXPECT_EQ(form->statusText(), Texts::StatusOk);
            EXPECT_TRUE(form->Button2->isEnabled());
        } else {
            EXPECT_EQ(form->statusText(), Texts::StatusIniWrite);
            EXPECT_FALSE(form->Button2->isEnabled());
            // A fresh object, because QFileInfo caches what it has read and the earlier one
            // describes the path before the save.
            const QFileInfo now(iniPath());
            // A failed save must not put a file in place of the folder or the FIFO. For the FIFO
            // both answers are false before and after.
            EXPECT_EQ(now.isDir(), changed.isDir());
            EXPECT_EQ(now.isFile(), changed.isFile());
            if (changed.isFile()) {
                EXPECT_EQ(readIni(), changedBytes);
            }
        }
        ::chmod(QFile::encodeName(iniPath()), 0644);
    }
}

// The start-up found the file writable, so there was no fallback and the button was on; the
// refusal is noticed only by the save, which then turns the button off.
TEST_F(SettingsTest, ReadOnlyFileAfterStartUpReportsTheFailedSave) {
    startWith("[setup]\nCOM_port=1\ninterval=300\n");
    ASSERT_EQ(chmod(QFile::encodeName(iniPath()).constData(), 0444), 0);
    saveAsDefault();
    EXPECT_EQ(form->statusText(), Texts::StatusIniWrite);
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_EQ(readIni(), QByteArray("[setup]\nCOM_port=1\ninterval=300\n"));
    chmod(QFile::encodeName(iniPath()).constData(), 0644);
}

// A folder under the file's name counts as a file that cannot be used: the port opens with 300 ms,
// the status is the normal one and the folder is left in place.
TEST_F(SettingsTest, FolderInPlaceOfTheFileTakesTheFallback) {
    ASSERT_TRUE(QDir(folder.path()).mkdir(TForm1::IniFileName));
    startKeepingFile();
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_EQ(pulse().pulseMs, 300);
    EXPECT_TRUE(pulse().portOpen);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_TRUE(QFileInfo(iniPath()).isDir());
}

// "Použít jako default" off says why, on the button and in one English line.
TEST_F(SettingsTest, SaveOffSaysWhy) {
    const QString file = iniPath();
    const QString dir = folder.path();
    const QByteArray ini = "[setup]\nCOM_port=1\ninterval=300\n";
    const auto setMode = [](const QString& path, mode_t mode) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    };
    // A case sets up its trouble either before the start, which then logs SettingsReadOnly, or
    // between start and save, where the save logs SaveFailed. The reason shown to the user and the
    // one in the log are separate texts.
    struct Case {
        const char* name;
        // Before the start, or after it and before a save; null for none.
        std::function<void()> beforeStart, beforeSave;
        QString why;
        // In the one line that goes to the log.
        std::string logged;
        EventKind kind;
    };
    const Case cases[] = {
        {"read-only file",
         [&] {
             writeIni(ini);
             setMode(file, 0444);
         },
         nullptr, Texts::SaveOffFileReadOnly.arg(file), "file is read-only: " + file.toStdString(),
         EventKind::SettingsReadOnly},
        {"folder that refuses new files", [&] { setMode(dir, 0555); }, nullptr,
         Texts::SaveOffFolderReadOnly.arg(dir), "folder is read-only: " + dir.toStdString(),
         EventKind::SettingsReadOnly},
        {"folder in place of the file", [&] { QDir(dir).mkdir(TForm1::IniFileName); }, nullptr,
         Texts::SaveOffNotAFile.arg(file), "not a regular file: " + file.toStdString(),
         EventKind::SettingsReadOnly},
        {"a link in a folder that others may write",
         [&] {
             // The file behind the link is an ordinary one with valid settings. The refusal comes
             // from the link together with the folder's mode 0777.
             QFile real(folder.filePath("real.ini"));
             ASSERT_TRUE(real.open(QIODevice::WriteOnly));
             real.write(ini);
             ASSERT_TRUE(QFile::link("real.ini", file));
             setMode(dir, 0777);
         },
         nullptr, Texts::SaveOffUntrustedLink.arg(file),
         "symlink that another user may have planted: " + file.toStdString(),
         EventKind::SettingsReadOnly},
        {"file larger than a settings file can be",
         [&] {
             writeIni(ini);
             QFile big(file);
             ASSERT_TRUE(big.open(QIODevice::ReadWrite));
             // 64 GiB, far above the 16 MiB limit; being sparse it takes almost no disk space. The
             // cast comes before the shift because 64 << 30 does not fit an int.
             ASSERT_TRUE(big.resize(qint64(64) << 30)); // sparse
         },
         nullptr, Texts::SaveOffTooLarge.arg(file).arg(16),
         "cannot be used (" + file.toStdString() + " is larger than 16 MiB)",
         EventKind::SettingsReadOnly},
        {"file made read-only", [&] { writeIni(ini); }, [&] { setMode(file, 0444); },
         Texts::SaveOffFileReadOnly.arg(file), "file is read-only: " + file.toStdString(),
         EventKind::SaveFailed},
        {"folder made read-only", [&] { writeIni(ini); }, [&] { setMode(dir, 0555); },
         Texts::SaveOffFolderReadOnly.arg(dir), "folder is read-only: " + dir.toStdString(),
         EventKind::SaveFailed},
        {"full disk", [&] { writeIni(ini); },
         [&] {
             // Installed after the start, so that the start-up goes through normally and only the
             // save meets the failing write step.
             tk::ProfileHooks hooks;
             hooks.step = [](tk::SaveStep step) { return step != tk::SaveStep::Write; };
             form->IniFile = std::make_unique<tk::ProfileFile>(TForm1::IniFileName, hooks);
         },
         Texts::SaveOffDiskFull.arg(file), "cannot write " + file.toStdString(),
         EventKind::SaveFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        events.clear();
        // The name may stand for a folder, a file or a link. Removing a link leaves its target, so
        // real.ini is removed separately.
        QDir(file).removeRecursively();
        QFile::remove(file);
        QFile::remove(folder.filePath("real.ini"));
        c.beforeStart();
        startKeepingFile();
        // Kept now, because the status of a start-up case is compared only after the other checks.
        const QString statusAtStart = form->statusText();
        // An empty std::function counts as false, so the start-up cases skip the save. For the
        // others the button must first be on and without a reason, which shows that the save
        // turned it off.
        if (c.beforeSave) {
            EXPECT_TRUE(form->Button2->isEnabled());
            EXPECT_TRUE(form->Button2->toolTip().isEmpty());
            c.beforeSave();
            saveAsDefault();
            EXPECT_EQ(form->statusText(), Texts::StatusIniWrite);
        }
        // The modes are given back before the checks: a folder with mode 0555 would refuse the
        // removals of the next round, and a failed ASSERT would leave it so. The reason on the
        // button has been set by then.
        setMode(dir, 0755);
        ::chmod(QFile::encodeName(file).constData(), 0644);

        EXPECT_FALSE(form->Button2->isEnabled());
        EXPECT_EQ(form->Button2->toolTip(), c.why);
        // Screen readers get the reason from the accessible description, so it must match the
        // tooltip.
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(form->Button2);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(QAccessible::Description), c.why);
        // Shown on the button that is off.
        QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), form->Button2->mapToGlobal(QPoint(5, 5)));
        // The event goes straight to the button, without a real mouse or a hover delay, so the
        // tooltip's text can be checked on the next line.
        QApplication::sendEvent(form->Button2, &hover);
        EXPECT_EQ(QToolTip::text(), c.why);
        QToolTip::hideText();
        // The status line says what it always said.
        if (!c.beforeSave) {
            EXPECT_EQ(statusAtStart, Texts::StatusOk);
        }
        // Exactly one line, of the kind for its moment, with the reason.
        std::vector<std::string> said = logged(EventKind::SettingsReadOnly);
        const std::vector<std::string> failed = logged(EventKind::SaveFailed);
        said.insert(said.end(), failed.begin(), failed.end());
        // Both kinds are put together, so one line in total also rules out a start-up line
        // followed by a second one from the save. The next check then settles that it is of the
        // kind expected.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(logged(c.kind).size(), 1u);
        EXPECT_NE(said[0].find(c.logged), std::string::npos) << said[0];
        EXPECT_EQ(said[0].find('\n'), std::string::npos) << said[0];
    }
}

} // namespace
