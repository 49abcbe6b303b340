#include "serial_lines.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
            ::close(fd);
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

std::array<std::string, LastPort> defaultPaths() {
    return {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
}

std::array<std::string, LastPort> g_paths = defaultPaths();
LineDriver* g_driver = nullptr;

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
    if (port < FirstPort || port > LastPort)
        return {};
    return g_paths[static_cast<std::size_t>(port - 1)];
}

void setDevicePath(int port, std::string path) {
    if (port >= FirstPort && port <= LastPort)
        g_paths[static_cast<std::size_t>(port - 1)] = std::move(path);
}

void resetDevicePaths() {
    g_paths = defaultPaths();
}

} // namespace serial

bool OpenComPort(int port) {
    if (serial::isLive(PortHandle))
        serial::driver().close(PortHandle);
    const std::string path = serial::devicePath(port);
    PortHandle = path.empty() ? InvalidPortHandle : serial::driver().open(path);
    if (PortHandle < 0)
        PortHandle = InvalidPortHandle;
    return PortHandle != InvalidPortHandle;
}

void CloseComPort() {
    if (serial::isLive(PortHandle))
        serial::driver().close(PortHandle);
    PortHandle = EmptyPortHandle;
}

void SetDtrLine(bool level) {
    // A line that cannot be driven shows up as a wrong echo.
    if (serial::isLive(PortHandle))
        serial::driver().setModemBits(PortHandle, TIOCM_DTR, level);
}

bool ReadDsrLine() {
    int bits = 0;
    if (!serial::isLive(PortHandle) || !serial::driver().getModemBits(PortHandle, bits))
        return false;
    return (bits & TIOCM_DSR) != 0;
}
