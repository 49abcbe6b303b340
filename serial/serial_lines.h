#pragma once

#include <string>

// The one port of the program. Empty before the first open and after a close;
// the invalid value after an open that failed; otherwise an open descriptor.
// (0 is a valid descriptor on POSIX, so "empty" gets a value of its own.)
inline constexpr int EmptyPortHandle = -2;
inline constexpr int InvalidPortHandle = -1;
extern int PortHandle;

// Opens COM1..COM4 exclusively, releasing the port held before.
bool OpenComPort(int port);
void CloseComPort();
void SetDtrLine(bool level);
// A status that cannot be read counts as "not asserted".
bool ReadDsrLine();

namespace serial {

inline constexpr int FirstPort = 1;
inline constexpr int LastPort = 4;

// The device each port number opens; /dev/ttyS0../dev/ttyS3 until the start-up
// maps a port elsewhere (USB adapters and the like).
std::string devicePath(int port);
void setDevicePath(int port, std::string path);
void resetDevicePaths();

// Why the last OpenComPort failed: the errno of open, the lock or TIOCEXCL
// (0 after an open that worked), and the device it tried.
int lastOpenError();
std::string lastOpenPath();

// The open port's device has gone away (a pulled USB adapter): a line operation
// failed with EIO, ENXIO or ENODEV. Such a descriptor never works again; only
// opening the path anew can. Cleared by the next open or close.
bool portVanished();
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
// nullptr restores the POSIX driver.
void setLineDriver(LineDriver* driver);

} // namespace serial
