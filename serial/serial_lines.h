#pragma once

#include <functional>
#include <map>
#include <string>

// The one port of the program. Empty before the first open and after a close;
// the invalid value after an open that failed; otherwise an open descriptor.
// (0 is a valid descriptor on POSIX, so "empty" gets a value of its own.)
inline constexpr int EmptyPortHandle = -2;
inline constexpr int InvalidPortHandle = -1;
extern int PortHandle;

// Opens a port exclusively, releasing the port held before.
bool OpenComPort(int port);
void CloseComPort();
void SetDtrLine(bool level);
// A status that cannot be read counts as "not asserted".
bool ReadDsrLine();

namespace serial {

// Everything below that keeps state (the port table, the driver, the
// "vanished" flag, PortHandle itself) belongs to one thread: the pulse's.
// Whoever hosts the pulse claims the lines on that thread; a debug build
// aborts when a line operation runs on another one while they are claimed.
// Nothing here locks: what other threads need comes to them by value.
void claimLines();
// On the claiming thread; no thread owns the lines afterward.
void unclaimLines();
// Aborts with a message naming the operation, in a debug build, when the
// lines are claimed by another thread.
void checkLineThread(const char* operation);

// Ports mapped away from their /dev/ttyS name (USB adapters and the like), as
// the settings' [ports] section gives them.
using PortDevices = std::map<int, std::string>;
// The device each port number opens: port N is /dev/ttyS(N-1) unless the
// table maps it elsewhere. Which port numbers the program offers is the
// settings' business; a number below 1 has no device.
std::string devicePath(const PortDevices& devices, int port);
// The table that OpenComPort reads from now on, kept on the lines' thread.
void setPortDevices(PortDevices devices);
std::string devicePath(int port);

// How an open went: the errno of open, the lock or TIOCEXCL (0 when it
// worked), and the device it tried. Returned to the caller rather than kept,
// so that no other thread needs to read it.
struct OpenResult {
    bool ok = false;
    int error = 0;
    std::string path;
    // A port held elsewhere: the name of the process that holds its lock,
    // where the system shows it.
    std::string holder;
};
// OpenComPort with its reason.
OpenResult openComPort(int port);
// The command name of the process holding a flock on the file, from
// /proc/locks; empty when there is none or it cannot be seen.
std::string lockHolderName(const std::string& path);

// The open port's device has gone away (a pulled USB adapter): a line operation
// failed with EIO, ENXIO or ENODEV. Such a descriptor never works again; only
// opening the path anew can. Cleared by the next open or close.
bool portVanished();
// How often SetDtrLine and ReadDsrLine make an interrupted modem ioctl (EINTR)
// again before they give up on the tick; EAGAIN gets one more try.
inline constexpr int InterruptedRetries = 5;
bool isVanishedError(int error);

// The system calls under the four functions, so that tests can stand in for
// a serial device. Modem bits are TIOCM_* values.
class LineDriver {
public:
    virtual ~LineDriver();
    // A descriptor held exclusively, or -1 with errno saying why.
    virtual int open(const std::string& path) = 0;
    virtual void close(int fd) = 0;
    // False with errno set when the line cannot be driven or read.
    virtual bool setModemBits(int fd, int bits, bool on) = 0;
    virtual bool getModemBits(int fd, int& bits) = 0;
};

LineDriver& posixLineDriver();
// The POSIX driver's open: a character device, and only the one the path named
// when it was checked; then locked and made exclusive. A path that names
// anything else fails with ENOTTY, one swapped for another device meanwhile
// with ENODEV. `checked` runs between the check and the open.
int openSerialDevice(const std::string& path, const std::function<void()>& checked = {});
// nullptr restores the POSIX driver.
void setLineDriver(LineDriver* driver);

} // namespace serial
