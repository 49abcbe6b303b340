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

std::array<std::string, LastPort> defaultPaths() {
    return {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
}

std::array<std::string, LastPort> g_paths = defaultPaths();
LineDriver* g_driver = nullptr;
int g_openError = 0;
std::string g_openPath;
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

int lastOpenError() {
    return g_openError;
}

std::string lastOpenPath() {
    return g_openPath;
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

bool OpenComPort(int port) {
    if (serial::isLive(PortHandle))
        serial::driver().close(PortHandle);
    serial::g_vanished = false;
    serial::g_openPath = serial::devicePath(port);
    errno = ENODEV;
    PortHandle =
        serial::g_openPath.empty() ? InvalidPortHandle : serial::driver().open(serial::g_openPath);
    serial::g_openError = PortHandle < 0 ? errno : 0;
    if (PortHandle < 0)
        PortHandle = InvalidPortHandle;
    return PortHandle != InvalidPortHandle;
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
