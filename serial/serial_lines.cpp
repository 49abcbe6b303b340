#include "serial_lines.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

int PortHandle = EmptyPortHandle;

namespace serial {

namespace {

void closeQuietly(int fd) {
    while (::close(fd) != 0 && errno == EINTR) {
    }
}

class PosixLineDriver final : public LineDriver {
public:
    int open(const std::string& path) override { return openSerialDevice(path); }

    void close(int fd) override {
        // TIOCEXCL outlives our descriptor while anyone else has the tty open.
        ::ioctl(fd, TIOCNXCL);
        closeQuietly(fd);
    }

    bool setModemBits(int fd, int bits, bool on) override {
        return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
    }

    bool getModemBits(int fd, int& bits) override { return ::ioctl(fd, TIOCMGET, &bits) == 0; }
};

// On the lines' thread only.
PortDevices g_devices;
LineDriver* g_driver = nullptr;
bool g_vanished = false;
// The only state here that other threads read: who the lines belong to.
std::atomic<std::thread::id> g_owner{};

LineDriver& driver() {
    return g_driver ? *g_driver : posixLineDriver();
}

bool isLive(int handle) {
    return handle != EmptyPortHandle && handle != InvalidPortHandle;
}

} // namespace

LineDriver::~LineDriver() = default;

LineDriver& posixLineDriver() {
    // Never destroyed: a pulse thread left in a hung ioctl at exit still closes
    // the port through it when the call returns.
    static PosixLineDriver& instance = *new PosixLineDriver;
    return instance;
}

int openSerialDevice(const std::string& path, const std::function<void()>& checked) {
    // Only a character device is opened at all: the open itself would release
    // a FIFO's reader, and the lock would hold whatever else the path names.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0)
        return -1;
    if (!S_ISCHR(named.st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    if (checked)
        checked();
    // No termios access at all: the line settings of the port stay as they are.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The path may have been swapped since it was checked: what opened must be
    // what was checked, or it is let go untouched.
    struct stat opened {};
    int error = 0;
    if (::fstat(fd, &opened) != 0)
        error = errno;
    else if (!S_ISCHR(opened.st_mode))
        error = ENOTTY;
    else if (opened.st_rdev != named.st_rdev || opened.st_dev != named.st_dev ||
             opened.st_ino != named.st_ino)
        error = ENODEV;
    // The lock first: it keeps us off a port another program holds, root or not,
    // before TIOCEXCL could touch that program's terminal.
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0)
        error = errno;
    if (error) {
        closeQuietly(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void claimLines() {
    g_owner = std::this_thread::get_id();
}

void unclaimLines() {
    std::thread::id mine = std::this_thread::get_id();
    g_owner.compare_exchange_strong(mine, std::thread::id{});
}

void checkLineThread([[maybe_unused]] const char* operation) {
#ifndef NDEBUG
    const std::thread::id owner = g_owner;
    if (owner != std::thread::id{} && owner != std::this_thread::get_id()) {
        std::fprintf(stderr, "serial: %s off the thread that owns the lines\n", operation);
        std::abort();
    }
#endif
}

void setLineDriver(LineDriver* d) {
    checkLineThread("setLineDriver");
    g_driver = d;
}

std::string devicePath(const PortDevices& devices, int port) {
    if (port < 1)
        return {};
    if (const auto mapped = devices.find(port); mapped != devices.end())
        return mapped->second;
    return "/dev/ttyS" + std::to_string(port - 1);
}

void setPortDevices(PortDevices devices) {
    checkLineThread("setPortDevices");
    g_devices = std::move(devices);
}

std::string devicePath(int port) {
    checkLineThread("devicePath");
    return devicePath(g_devices, port);
}

bool portVanished() {
    checkLineThread("portVanished");
    return g_vanished;
}

bool isVanishedError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

namespace {

void noteLineFailure() {
    if (isVanishedError(errno))
        g_vanished = true;
}

} // namespace

} // namespace serial

serial::OpenResult serial::openComPort(int port) {
    checkLineThread("OpenComPort");
    if (isLive(PortHandle))
        driver().close(PortHandle);
    g_vanished = false;
    OpenResult result;
    result.path = devicePath(port);
    errno = ENODEV;
    PortHandle = result.path.empty() ? InvalidPortHandle : driver().open(result.path);
    if (PortHandle < 0) {
        result.error = errno;
        PortHandle = InvalidPortHandle;
    }
    result.ok = PortHandle != InvalidPortHandle;
    if (result.error == EWOULDBLOCK)
        result.holder = lockHolderName(result.path);
    return result;
}

std::string serial::lockHolderName(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF"
        std::istringstream in(line);
        std::string id, kind, advisory, mode, where;
        long pid = 0;
        if (!(in >> id >> kind >> advisory >> mode >> pid >> where) || kind != "FLOCK")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 ||
            inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev))
            continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }
    return {};
}

bool OpenComPort(int port) {
    return serial::openComPort(port).ok;
}

void CloseComPort() {
    serial::checkLineThread("CloseComPort");
    if (serial::isLive(PortHandle))
        serial::driver().close(PortHandle);
    PortHandle = EmptyPortHandle;
    serial::g_vanished = false;
}

namespace {

// A modem ioctl as the line needs it: an interrupted call is made again at
// once, a driver that is briefly busy gets one more try within the tick; a
// signal storm still cannot keep the tick here.
template <typename Call> bool retried(Call call) {
    bool busyAgain = false;
    for (int interrupted = 0;;) {
        if (call())
            return true;
        if (errno == EINTR && interrupted < serial::InterruptedRetries)
            ++interrupted;
        else if (errno == EAGAIN && !busyAgain)
            busyAgain = true;
        else
            return false;
    }
}

} // namespace

void SetDtrLine(bool level) {
    serial::checkLineThread("SetDtrLine");
    // A line that cannot be driven shows up as a wrong echo.
    if (serial::isLive(PortHandle) &&
        !retried([level] { return serial::driver().setModemBits(PortHandle, TIOCM_DTR, level); }))
        serial::noteLineFailure();
}

bool ReadDsrLine() {
    serial::checkLineThread("ReadDsrLine");
    int bits = 0;
    if (!serial::isLive(PortHandle))
        return false;
    if (!retried([&bits] { return serial::driver().getModemBits(PortHandle, bits); })) {
        serial::noteLineFailure();
        return false;
    }
    return (bits & TIOCM_DSR) != 0;
}
