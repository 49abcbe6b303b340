#include "serial_lines.h"

#include <cerrno>
#include <cstdio>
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
#include <unistd.h>

int PortHandle = EmptyPortHandle;

namespace serial {

namespace {

class PosixLineDriver final : public LineDriver {
public:
    int open(const std::string& path) override {
        // No termios access at all: the line settings of the port stay as they are.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;
        // The lock first: it keeps us off a port another program holds, root or not,
        // before TIOCEXCL could touch that program's terminal.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }

    void close(int fd) override {
        // TIOCEXCL outlives our descriptor while anyone else has the tty open.
        ::ioctl(fd, TIOCNXCL);
        while (::close(fd) != 0 && errno == EINTR) {
        }
    }

    bool setModemBits(int fd, int bits, bool on) override {
        return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
    }

    bool getModemBits(int fd, int& bits) override { return ::ioctl(fd, TIOCMGET, &bits) == 0; }
};

// Ports mapped away from their /dev/ttyS name.
std::map<int, std::string> g_paths;
LineDriver* g_driver = nullptr;
bool g_vanished = false;

LineDriver& driver() {
    return g_driver ? *g_driver : posixLineDriver();
}

bool isLive(int handle) {
    return handle != EmptyPortHandle && handle != InvalidPortHandle;
}

} // namespace

LineDriver::~LineDriver() = default;

LineDriver& posixLineDriver() {
    static PosixLineDriver instance;
    return instance;
}

void setLineDriver(LineDriver* d) {
    g_driver = d;
}

std::string devicePath(int port) {
    if (port < 1)
        return {};
    if (const auto mapped = g_paths.find(port); mapped != g_paths.end())
        return mapped->second;
    return "/dev/ttyS" + std::to_string(port - 1);
}

void setDevicePath(int port, std::string path) {
    if (port >= 1)
        g_paths[port] = std::move(path);
}

void resetDevicePaths() {
    g_paths.clear();
}

bool portVanished() {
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
    if (serial::isLive(PortHandle))
        serial::driver().close(PortHandle);
    PortHandle = EmptyPortHandle;
    serial::g_vanished = false;
}

void SetDtrLine(bool level) {
    // A line that cannot be driven shows up as a wrong echo.
    if (serial::isLive(PortHandle) && !serial::driver().setModemBits(PortHandle, TIOCM_DTR, level))
        serial::noteLineFailure();
}

bool ReadDsrLine() {
    int bits = 0;
    if (!serial::isLive(PortHandle))
        return false;
    if (!serial::driver().getModemBits(PortHandle, bits)) {
        serial::noteLineFailure();
        return false;
    }
    return (bits & TIOCM_DSR) != 0;
}
