#include "fakes/FakeLines.h"
#include "fakes/ManualClock.h"
#include "serial/serial_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

int openDescriptorCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The real POSIX lines on a pseudo-terminal mapped to COM1.
struct PtyTest : ::testing::Test {
    int master = -1;
    int slave = -1;
    std::string slavePath;

    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        slavePath = name;
        // Our own slave descriptor would keep the tty open; the program's open must stand alone.
        ::close(slave);
        serial::setDevicePath(1, slavePath);
    }
    void TearDown() override {
        CloseComPort();
        ::close(master);
        serial::resetDevicePaths();
    }
};

TEST_F(PtyTest, OpensHoldsAndReleases) {
    ASSERT_TRUE(OpenComPort(1));
    EXPECT_GE(PortHandle, 0);
    const int before = openDescriptorCount();

    // Opening again releases the old descriptor first; the lock would refuse
    // the new one otherwise.
    ASSERT_TRUE(OpenComPort(1));
    EXPECT_EQ(openDescriptorCount(), before);

    CloseComPort();
    EXPECT_EQ(PortHandle, EmptyPortHandle);
    EXPECT_EQ(openDescriptorCount(), before - 1);
}

TEST_F(PtyTest, PortHeldByAnotherProgramFailsToOpen) {
    const int other = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

    const serial::OpenResult opening = serial::openComPort(1);
    EXPECT_FALSE(opening.ok);
    EXPECT_EQ(opening.error, EWOULDBLOCK);
    EXPECT_EQ(PortHandle, InvalidPortHandle);
    // The lock's holder is named, so that the window can tell the service apart.
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    EXPECT_EQ(opening.holder, self);

    ::close(other);
    EXPECT_TRUE(OpenComPort(1));
}

TEST_F(PtyTest, StatusThatCannotBeReadIsNotAsserted) {
    ASSERT_TRUE(OpenComPort(1));
    // A pty has no modem lines: driving is ignored and the status read fails.
    SetDtrLine(true);
    EXPECT_FALSE(ReadDsrLine());
    SetDtrLine(false);
    EXPECT_FALSE(ReadDsrLine());
}

TEST(SerialLines, DevicesThatAreNoPortFailToOpen) {
    char file[] = "/tmp/tikovar-not-a-tty-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        const char* what;
        std::string path;
        int port;
    };
    const Case cases[] = {
        {"missing device", "/dev/tikovar-no-such-port", 1},
        {"regular file", file, 1},
        {"no port number", "/dev/null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serial::setDevicePath(1, c.path);
        EXPECT_FALSE(OpenComPort(c.port));
        EXPECT_EQ(PortHandle, InvalidPortHandle);
        EXPECT_FALSE(ReadDsrLine());
        SetDtrLine(true); // must be harmless on a failed port
    }
    serial::resetDevicePaths();
    unlink(file);
    PortHandle = EmptyPortHandle;
}

TEST(SerialLines, DefaultDevicesAreTheOnboardPorts) {
    serial::resetDevicePaths();
    EXPECT_EQ(serial::devicePath(1), "/dev/ttyS0");
    EXPECT_EQ(serial::devicePath(4), "/dev/ttyS3");
    EXPECT_EQ(serial::devicePath(0), "");
    EXPECT_EQ(serial::devicePath(-1), "");
}

TEST(SerialLines, ReleasesOnlyLiveHandles) {
    ManualClock clock;
    FakeLines lines(clock);
    lines.add("/dev/ttyS0");
    lines.add("/dev/ttyS1").heldElsewhere = true;

    EXPECT_TRUE(OpenComPort(1)); // the first open has nothing to release
    EXPECT_EQ(lines.closes, 0);
    EXPECT_FALSE(OpenComPort(2)); // releases COM1, then fails
    EXPECT_EQ(lines.closes, 1);
    EXPECT_FALSE(OpenComPort(2)); // an invalid handle is not released
    EXPECT_EQ(lines.closes, 1);
    EXPECT_TRUE(OpenComPort(1));
    EXPECT_EQ(lines.closes, 1);
}

TEST(SerialLines, VanishedDeviceReadsNotAsserted) {
    ManualClock clock;
    FakeLines lines(clock);
    auto& dev = lines.add("/dev/ttyS0", FakeLines::Wiring::HeldHigh);
    ASSERT_TRUE(OpenComPort(1));
    EXPECT_TRUE(ReadDsrLine());
    dev.wiring = FakeLines::Wiring::Gone;
    EXPECT_FALSE(ReadDsrLine());
    CloseComPort();
}

} // namespace
