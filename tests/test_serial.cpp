#include "fakes/FakeLines.h"
#include "fakes/ManualClock.h"
#include "serial/serial_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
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
        serial::setPortDevices({{1, slavePath}});
    }
    void TearDown() override {
        CloseComPort();
        ::close(master);
        serial::setPortDevices({});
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

// A folder of paths of every kind beside a pty.
struct PathKindsTest : PtyTest {
    std::string dir;
    void SetUp() override {
        PtyTest::SetUp();
        char tmpl[] = "/tmp/tikovar-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        PtyTest::TearDown();
        std::filesystem::remove_all(dir);
    }
    std::string at(const char* name) const { return dir + "/" + name; }
    void makeSocket(const std::string& path) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);
    }
    // Whether anything but the reader opened the FIFO since the reader did:
    // once a writer came and went, the reader sees a hang-up.
    static bool writerCame(int reader) {
        pollfd p{reader, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    }
};

TEST_F(PathKindsTest, OnlyACharacterDeviceIsOpened) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    std::ofstream(at("file")) << "COM1=/dev/ttyS1\n";
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    makeSocket(at("socket"));
    // How /dev/serial/by-id names an adapter.
    ASSERT_EQ(symlink(slavePath.c_str(), at("by-id").c_str()), 0);
    ASSERT_EQ(symlink(at("fifo").c_str(), at("to-fifo").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    // A reader waiting on the FIFO, which an open for writing would release.
    const int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    struct Case {
        const char* what;
        std::string path;
        int error; // 0: it opens
    };
    const Case cases[] = {
        {"FIFO", at("fifo"), ENOTTY},
        {"link to a FIFO", at("to-fifo"), ENOTTY},
        {"regular file", at("file"), ENOTTY},
        {"folder", at("folder"), ENOTTY},
        {"socket", at("socket"), ENOTTY},
        {"missing path", at("nowhere"), ENOENT},
        {"link to nowhere", at("dangling"), ENOENT},
        {"link to a pty", at("by-id"), 0},
        {"pty", slavePath, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serial::setPortDevices({{1, c.path}});
        const serial::OpenResult opening = serial::openComPort(1);
        EXPECT_EQ(opening.ok, c.error == 0);
        EXPECT_EQ(opening.error, c.error);
        EXPECT_EQ(opening.path, c.path);
        EXPECT_EQ(PortHandle == InvalidPortHandle, c.error != 0);
        CloseComPort();
    }
    EXPECT_FALSE(writerCame(reader));
    ::close(reader);
    std::ifstream file(at("file"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "COM1=/dev/ttyS1\n");
}

// The path swapped between its check and its open: what opened is let go
// without a lock or TIOCEXCL taken on it.
TEST_F(PathKindsTest, APathSwappedAfterItsCheckIsLetGoUntouched) {
    int otherMaster = -1, otherSlave = -1;
    char otherName[256] = {};
    ASSERT_EQ(openpty(&otherMaster, &otherSlave, otherName, nullptr, nullptr), 0);
    ::close(otherSlave);
    std::ofstream(at("file")) << "x";
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    struct Case {
        const char* what;
        std::string target;
        int error;
    };
    const Case cases[] = {
        {"another pty", otherName, ENODEV},
        {"a regular file", at("file"), ENOTTY},
        {"a FIFO", at("fifo"), ENOTTY},
    };
    const std::string link = at("port");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(link.c_str());
        ASSERT_EQ(symlink(slavePath.c_str(), link.c_str()), 0);
        const int fd = serial::openSerialDevice(link, [&] {
            ::unlink(link.c_str());
            ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        });
        const int error = errno;
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, c.error);
        // Nothing of ours is left on it: another program takes it whole.
        const int other = ::open(c.target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(other, 0);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    // The FIFO's reader met a writer only in the race itself, which the check
    // cannot close; it was let go at once.
    ::close(reader);
    ::close(otherMaster);
}

TEST(SerialLines, APortNumberWithoutADeviceFailsToOpen) {
    EXPECT_FALSE(OpenComPort(0));
    EXPECT_EQ(PortHandle, InvalidPortHandle);
    EXPECT_FALSE(ReadDsrLine());
    SetDtrLine(true); // must be harmless on a failed port
    PortHandle = EmptyPortHandle;
}

// Modem ioctls that fail for a moment are made again within the tick; a line
// that is gone or no port fails at once.
TEST(SerialLines, InterruptedAndBusyLineOperationsAreRetried) {
    struct Case {
        const char* what;
        std::deque<int> errors;
        bool works;
        int attempts;
        bool vanished;
    };
    const int n = serial::InterruptedRetries;
    auto interrupted = [](int count) { return std::deque<int>(count, EINTR); };
    const Case cases[] = {
        {"once interrupted", {EINTR}, true, 2, false},
        {"interrupted to the limit", interrupted(n), true, n + 1, false},
        {"interrupted past the limit", interrupted(n + 1), false, n + 1, false},
        {"busy once", {EAGAIN}, true, 2, false},
        {"busy twice", {EAGAIN, EAGAIN}, false, 2, false},
        {"interrupted and busy", {EINTR, EAGAIN, EINTR}, true, 4, false},
        {"gone", {EIO}, false, 1, true},
        {"not a tty", {ENOTTY}, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        FakeLines lines(clock);
        auto& dev = lines.add("/dev/ttyS0", FakeLines::Wiring::Looped);
        ASSERT_TRUE(OpenComPort(1));

        dev.lineErrors = c.errors;
        lines.lineOps = 0;
        SetDtrLine(true);
        EXPECT_EQ(dev.dtr, c.works);
        EXPECT_EQ(lines.lineOps, c.attempts);
        EXPECT_EQ(serial::portVanished(), c.vanished);

        dev.dtr = true;
        dev.lineErrors = c.errors;
        lines.lineOps = 0;
        EXPECT_EQ(ReadDsrLine(), c.works);
        EXPECT_EQ(lines.lineOps, c.attempts);
        EXPECT_EQ(serial::portVanished(), c.vanished);
        CloseComPort();
    }
}

TEST(SerialLines, DefaultDevicesAreTheOnboardPorts) {
    serial::setPortDevices({});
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

#ifndef NDEBUG
// A debug build stops at once when a line operation runs off the thread that
// owns the lines, rather than racing the pulse.
TEST(SerialLinesDeathTest, ALineOperationOffTheOwningThreadAborts) {
    std::thread([] { serial::claimLines(); }).join();
    EXPECT_DEATH(SetDtrLine(true), "SetDtrLine off the thread that owns the lines");
    EXPECT_DEATH(serial::setPortDevices({}), "setPortDevices off the thread");
    serial::claimLines();
    serial::unclaimLines();
    SetDtrLine(true);
}
#endif
