// The start-up as the session runs it for either front end: [ports] and its
// paths, the held-back write-back against other writers, hostile files.
#include "fakes/Files.h"
#include "fakes/FourPorts.h"
#include "fakes/HeldLock.h"
#include "fakes/SessionFixture.h"
#include "monitor/StartUp.h"
#include "settings/ProfileFile.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct StartUpTest : FourPorts<SessionFixture> {};

TEST_F(StartUpTest, PortsSectionMapsPortsToDevices) {
    lines.add("/dev/serial/by-id/usb-adapter");
    startWith("[ports]\nCOM3=/dev/serial/by-id/usb-adapter\n[setup]\nCOM_port=3\ninterval=300\n");
    EXPECT_TRUE(pulse().portOpen);
    EXPECT_GE(lines.device("/dev/serial/by-id/usb-adapter").openFd, 0);
    EXPECT_EQ(lines.device("/dev/ttyS2").openFd, -1);
    // Never written.
    EXPECT_TRUE(readIni().startsWith("[ports]\nCOM3=/dev/serial/by-id/usb-adapter\n[setup]\n"));
}

TEST_F(StartUpTest, PortsValuesAreTheFilesOwnBytes) {
    // UTF-8 letters, a Latin-1 byte and a name far past any fixed buffer.
    const std::string czech = "/dev/serial/by-id/usb-Za\xc5\x99\xc3\xadzen\xc3\xad_\xc4\x8d.1";
    const std::string latin1 = "/dev/serial/by-id/usb-\xe9";
    const std::string longName = "/dev/serial/by-id/" + std::string(5000, 'x');
    lines.add(czech);
    lines.add(latin1);
    lines.add(longName);
    for (const auto& [port, device] :
         {std::pair{2, czech}, std::pair{3, latin1}, std::pair{4, longName}}) {
        SCOPED_TRACE(port);
        session.reset();
        startWith("[ports]\nCOM2=" + QByteArray::fromStdString(czech) +
                  "\nCOM3=" + QByteArray::fromStdString(latin1) +
                  "\nCOM4=" + QByteArray::fromStdString(longName) +
                  "\n[setup]\nCOM_port=" + QByteArray::number(port) + "\ninterval=300\n");
        EXPECT_EQ(serial::devicePath(port), device);
        EXPECT_TRUE(pulse().portOpen);
        EXPECT_GE(lines.device(device).openFd, 0);
    }
}

TEST_F(StartUpTest, PortsPathTooLongForTheSystemSaysSo) {
    const std::string tooLong = "/tmp/" + std::string(5000, 'x');
    startWith("[ports]\nCOM3=" + QByteArray::fromStdString(tooLong) +
              "\n[setup]\nCOM_port=1\ninterval=300\n");
    ASSERT_EQ(serial::devicePath(3), tooLong);
    // The real open, on a path that can name no device: only its refusal matters.
    serial::setLineDriver(nullptr);
    const serial::OpenResult opening = serial::tryOpenPort(3);
    EXPECT_FALSE(opening.ok);
    EXPECT_EQ(opening.error, ENAMETOOLONG);
    EXPECT_EQ(opening.path, tooLong);
    serial::setLineDriver(&lines);
}

// An editor's save that lands while the start-up writes back what it read:
// the write-back changes nothing that was not there, so the editor's stays.
TEST_F(StartUpTest, AnEditorsSaveDuringTheWriteBackIsKept) {
    writeIni("[setup]\nCOM_port=1\ninterval=300\n");
    const QByteArray edited = "[setup]\nCOM_port=2\ninterval=2000\n";
    bool once = false;
    startOptions.profileHooks.saving = [&](const std::vector<tk::ProfileEdit>&) {
        if (std::exchange(once, true))
            return;
        // A new file and a rename, as editors save.
        const QString next = iniPath() + QStringLiteral(".new");
        putFile(next, edited);
        ASSERT_TRUE(::rename(QFile::encodeName(next).constData(),
                             QFile::encodeName(iniPath()).constData()) == 0);
    };
    startKeepingFile();
    EXPECT_EQ(readIni(), edited);
    EXPECT_EQ(openPort(), 1); // what it read
    EXPECT_EQ(logged(EventKind::SettingsIgnored).size(), 1u);
}

// The start-up's writes held back by a lock come after an admin's newer save:
// they are dropped and said, and the admin's port stays for the next start.
TEST_F(StartUpTest, HeldBackWritesNeverUndoALaterSave) {
    startOptions.profileHooks.sleep = [](int) {};
    writeIni("[setup]\nCOM_port=abc\ninterval=300\n");
    HeldLock other(folder.path());
    startKeepingFile();
    EXPECT_EQ(openPort(), 1);
    EXPECT_EQ(logged(EventKind::SettingsLocked).size(), 1u);
    // The admin's save, with the lock of its own.
    writeIni("[setup]\nCOM_port=2\ninterval=300\n");
    other.release();
    retryHeldBack(2);
    EXPECT_EQ(readIni(), "[setup]\nCOM_port=2\ninterval=300\n");
    EXPECT_TRUE(logged(EventKind::SettingsRepaired).empty());
    ASSERT_EQ(logged(EventKind::SettingsIgnored).size(), 1u);
    EXPECT_EQ(logged(EventKind::SettingsIgnored)[0],
              "TIKOVAR.INI changed since the start-up read it: COM_port=1 not written");
}

TEST_F(StartUpTest, HostileFilesNeverStopTheStartUp) {
    static const char withNul[] = "[setup]\nCOM_port=2\nx=\0y\ninterval=400\n";
    std::mt19937 random(20261215);
    QByteArray garbage(4096, '\0');
    for (auto& b : garbage)
        b = static_cast<char>(random() & 0xFF);
    struct Case {
        const char* name;
        QByteArray bytes;
        int pulseMs;
    };
    const Case cases[] = {
        {"binary garbage", garbage, 300},
        {"a 10 MB line",
         "[setup]\nCOM_port=2\nnote=" + QByteArray(10 << 20, 'x') + "\ninterval=400\n", 400},
        {"no final line end", "[setup]\nCOM_port=2\ninterval=400", 400},
        {"a NUL byte", QByteArray(withNul, sizeof withNul - 1), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.reset();
        QFile::remove(iniPath());
        startWith(c.bytes);
        EXPECT_EQ(pulse().pulseMs, c.pulseMs);
        EXPECT_TRUE(pulse().pulsing);
        const QByteArray after = readIni();
        // The lines the start-up did not set are still there.
        for (const QByteArray& line : c.bytes.split('\n')) {
            if (!line.startsWith("COM_port") && !line.startsWith("interval")) {
                EXPECT_TRUE(after.contains(line));
            }
        }
    }
}

} // namespace
