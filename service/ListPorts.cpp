/*
 * Finds serial ports by reading sysfs and prints them with a suggested settings line.
 * listSerialDevices first maps kernel names to their by-id links, then goes through the tty class,
 * drops names without hardware, and climbs each device's parent directories for its driver and USB
 * identity. The small helpers return an empty string or list on failure, and the callers use that
 * as "not there". printSerialDevices turns the result into text and an exit code.
 */
#include "ListPorts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

// readlink does not end the text with a null, so the length it returns is used. The target comes
// back as written, possibly relative.
std::string readLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives "/a" for "/a/b" and an empty string for "/a", which is what ends the climbing loops.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    // readdir gives no fixed order. This is plain text order, so ttyS10 comes before ttyS2.
    std::sort(names.begin(), names.end());
    return names;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The 8250 ports hang below generic serial-base nodes; the driver that names
// the hardware is the first one above those.
std::string driverOf(std::string device) {
    // Skips "port" and "ctrl" and takes the next name above them. The climb ends at the first
    // parent without a driver link, so an unrelated driver further up is not reported.
    while (!device.empty()) {
        const std::string driver = baseName(readLink(device + "/driver"));
        if (!driver.empty() && driver != "port" && driver != "ctrl")
            return driver;
        device = parentOf(device);
        if (::access((device + "/driver").c_str(), F_OK) != 0)
            break;
    }
    return {};
}

// The tty hangs below a USB interface, while idVendor lies in the directory of the whole device,
// so the first ancestor that has it is the adapter. A port that is not on USB runs out of parents
// and leaves the fields empty.
void findUsb(std::string device, SerialDevice& out) {
    for (; !device.empty(); device = parentOf(device)) {
        const std::string vendor = firstLine(device + "/idVendor");
        if (vendor.empty())
            continue;
        out.usbId = vendor + ":" + firstLine(device + "/idProduct");
        const std::string maker = firstLine(device + "/manufacturer");
        const std::string product = firstLine(device + "/product");
        out.product = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
        return;
    }
}

bool isSerialName(const std::string& name) {
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "ttyXRUSB", "rfcomm"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

std::vector<SerialDevice> listSerialDevices(const std::string& sysRoot,
                                            const std::string& devRoot) {
    std::map<std::string, std::string> byId;
    const std::string idDir = devRoot + "/serial/by-id";
    for (const std::string& link : entries(idDir)) {
        const std::string target = baseName(readLink(idDir + "/" + link));
        // A link to "../../ttyUSB0" is filed under "ttyUSB0"; if several lead to the same port,
        // the first in sorted order stays.
        if (!target.empty() && !byId.count(target))
            byId[target] = idDir + "/" + link;
    }
    std::vector<SerialDevice> found;
    const std::string classDir = sysRoot + "/class/tty";
    for (const std::string& name : entries(classDir)) {
        if (!isSerialName(name))
            continue;
        // Resolved to the physical path, because climbing the parents of the class link would not
        // reach the hardware.
        const std::string device = realPath(classDir + "/" + name + "/device");
        if (device.empty())
            continue; // virtual: no hardware behind it
        // The kernel makes every possible 8250 port; only a detected UART has a type.
        const std::string type = firstLine(classDir + "/" + name + "/type");
        // Asked of ttyS names only, so adapters without a type file are kept.
        if (name.rfind("ttyS", 0) == 0 && (type.empty() || type == "0"))
            continue;
        SerialDevice d;
        d.kernel = name;
        const auto id = byId.find(name);
        d.path = id != byId.end() ? id->second : devRoot + "/" + name;
        d.driver = driverOf(device);
        findUsb(device, d);
        found.push_back(std::move(d));
    }
    // Adapters first: they are what a user has just plugged in.
    std::stable_sort(found.begin(), found.end(), [](const SerialDevice& a, const SerialDevice& b) {
        return !a.usbId.empty() && b.usbId.empty();
    });
    return found;
}

int printSerialDevices(const std::vector<SerialDevice>& devices, std::FILE* out) {
    bool ok = true;
    if (devices.empty())
        ok = std::fputs("No serial port found.\n", out) >= 0;
    int number = 1;
    for (const SerialDevice& d : devices) {
        std::string what = d.kernel;
        if (!d.driver.empty())
            what += ", driver " + d.driver;
        if (!d.usbId.empty())
            what += ", USB " + d.usbId + (d.product.empty() ? "" : " " + d.product);
        // The call stands left of && so that printing goes on after a failure, while ok stays
        // false.
        ok = std::fprintf(out, "%s\n    %s\n", d.path.c_str(), what.c_str()) >= 0 && ok;
        // Only the first four ports get a line to paste, COM1 to COM4; later ones are still
        // listed.
        if (number <= 4)
            ok = std::fprintf(out, "    [ports] COM%d=%s\n", number++, d.path.c_str()) >= 0 && ok;
    }
    // Output may sit in the buffer until now, so a full disk can show up only at the flush.
    return ok && std::fflush(out) == 0 ? 0 : 1;
}
