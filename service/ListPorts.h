#pragma once

#include <cstdio>
#include <string>
#include <vector>

// "tikovar --list-ports": the serial devices the kernel knows, by the names
// that survive a replug, with what identifies them, and the [ports] line to
// paste. Reads sysfs and /dev only; opens no device.
struct SerialDevice {
    std::string path;   // the name to put into [ports]: by-id where there is one
    std::string kernel; // ttyUSB0, ttyS1 ...
    std::string driver;
    std::string usbId; // "0403:6001", empty for what is not on USB
    std::string product;
};

// The roots are the test's to set; the program reads the real ones.
std::vector<SerialDevice> listSerialDevices(const std::string& sysRoot = "/sys",
                                            const std::string& devRoot = "/dev");

// Prints the list, or says that there is none; 0, or 1 when standard output fails.
int printSerialDevices(const std::vector<SerialDevice>& devices, std::FILE* out);
