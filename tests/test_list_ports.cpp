// --list-ports on a made-up sysfs and /dev: what counts as a serial port, and
// the name a user should paste.
#include "service/ListPorts.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class FakeMachine {
public:
    FakeMachine() : root(dir.path().toStdString()), sys(root + "/sys"), dev(root + "/dev") {
        fs::create_directories(sys + "/class/tty");
        fs::create_directories(dev + "/serial/by-id");
    }

    // A device node in sysfs, its driver, and the tty's class entry.
    std::string device(const std::string& path, const std::string& driver) {
        const std::string at = sys + "/devices/" + path;
        fs::create_directories(at);
        if (!driver.empty()) {
            fs::create_directories(sys + "/bus/drivers/" + driver);
            fs::create_directory_symlink(sys + "/bus/drivers/" + driver, at + "/driver");
        }
        return at;
    }
    void tty(const std::string& name, const std::string& device, const std::string& type = {}) {
        const std::string entry = sys + "/devices/virtual/tty/" + name;
        fs::create_directories(entry);
        if (!device.empty())
            fs::create_directory_symlink(device, entry + "/device");
        if (!type.empty())
            write(entry + "/type", type);
        fs::create_directory_symlink(entry, sys + "/class/tty/" + name);
    }
    void byId(const std::string& link, const std::string& name) {
        fs::create_symlink("../../" + name, dev + "/serial/by-id/" + link);
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path) << text << "\n";
    }

    QTemporaryDir dir;
    std::string root, sys, dev;
};

TEST(ListPorts, OnlyRealPortsByTheirStableNamesAdaptersFirst) {
    FakeMachine m;
    // A USB adapter: the interface has the tty, the device above it the ids.
    const std::string usb = m.device("pci0/usb1/1-1", "usb");
    FakeMachine::write(usb + "/idVendor", "0403");
    FakeMachine::write(usb + "/idProduct", "6001");
    FakeMachine::write(usb + "/manufacturer", "FTDI");
    FakeMachine::write(usb + "/product", "FT232R USB UART");
    m.tty("ttyUSB0", m.device("pci0/usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio"));
    m.byId("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");
    // An ACM modem with no by-id link.
    m.tty("ttyACM0", m.device("pci0/usb1/1-2/1-2:1.0", "cdc_acm"));
    // The 8250 driver makes ttyS0-3 whether or not a UART is there; the new
    // serial core puts generic nodes between the port and its driver.
    m.device("pnp0/00:01", "serial");
    m.device("pnp0/00:01/00:01:0", "ctrl");
    m.tty("ttyS0", m.device("pnp0/00:01/00:01:0/00:01:0.0", "port"), "4");
    m.tty("ttyS1", m.device("platform/serial8250/port1", "port"), "0");
    // Virtual terminals and ptys have no device behind them.
    m.tty("tty1", "");
    m.tty("console", "");

    const auto found = listSerialDevices(m.sys, m.dev);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, m.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(found[0].kernel, "ttyUSB0");
    EXPECT_EQ(found[0].driver, "ftdi_sio");
    EXPECT_EQ(found[0].usbId, "0403:6001");
    EXPECT_EQ(found[0].product, "FTDI FT232R USB UART");
    EXPECT_EQ(found[1].path, m.dev + "/ttyACM0");
    EXPECT_EQ(found[1].driver, "cdc_acm");
    EXPECT_EQ(found[1].usbId, ""); // no ids above it in this tree
    EXPECT_EQ(found[2].path, m.dev + "/ttyS0");
    EXPECT_EQ(found[2].driver, "serial");
}

TEST(ListPorts, PrintsEachWithTheLineToPasteOrSaysThereIsNone) {
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(printSerialDevices(
                  {{"/dev/serial/by-id/usb-X", "ttyUSB0", "ftdi_sio", "0403:6001", "FTDI FT232R"},
                   {"/dev/ttyS0", "ttyS0", "serial", "", ""}},
                  out),
              0);
    std::rewind(out);
    char buffer[1024] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n), "/dev/serial/by-id/usb-X\n"
                                      "    ttyUSB0, driver ftdi_sio, USB 0403:6001 FTDI FT232R\n"
                                      "    [ports] COM1=/dev/serial/by-id/usb-X\n"
                                      "/dev/ttyS0\n"
                                      "    ttyS0, driver serial\n"
                                      "    [ports] COM2=/dev/ttyS0\n");

    out = std::tmpfile();
    EXPECT_EQ(printSerialDevices({}, out), 0);
    std::rewind(out);
    const std::size_t m = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, m), "No serial port found.\n");

    // A full disk is not a printed list.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(printSerialDevices({{"/dev/ttyS0", "ttyS0", "serial", "", ""}}, full), 1);
    std::fclose(full);
}

} // namespace
