#include "monitor/PortFailure.h"
#include "monitor/StatusTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

namespace {

TEST(PortFailureReason, EachErrnoGetsItsReason) {
    const struct {
        int error;
        QString reason;
    } cases[] = {
        {EACCES, Texts::PortReasonDenied},
        {EPERM, Texts::PortReasonPolicy},
        {EWOULDBLOCK, Texts::PortReasonBusy},
        {EBUSY, Texts::PortReasonBusy},
        {ENOENT, Texts::PortReasonMissing},
        {ENODEV, Texts::PortReasonMissing},
        {ENXIO, Texts::PortReasonMissing},
        {ENOTTY, Texts::PortReasonNotSerial},
        {EINVAL, Texts::PortReasonNotSerial},
        {ENAMETOOLONG, Texts::PortReasonOther.arg(qt_error_string(ENAMETOOLONG))},
        {EISDIR, Texts::PortReasonOther.arg(qt_error_string(EISDIR))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(portFailureReason(c.error), c.reason);
    }
    EXPECT_TRUE(Texts::PortReasonDenied.contains(QStringLiteral("sudo adduser $USER dialout")));
    // A device policy is no group's doing: nothing there says to join one.
    EXPECT_FALSE(Texts::PortReasonPolicy.contains(QStringLiteral("adduser")));
}

TEST(PortFailureReason, APortHeldByTheServiceSaysSo) {
    EXPECT_EQ(portFailureReason(EWOULDBLOCK, ServiceProgramName), Texts::PortReasonBusyService);
    EXPECT_EQ(portFailureReason(EWOULDBLOCK, "minicom"), Texts::PortReasonBusy);
    // Only a lock says who holds the port.
    EXPECT_EQ(portFailureReason(ENOENT, ServiceProgramName), Texts::PortReasonMissing);
}

// The log's message (standard error shows it too) is English but for the
// system's own text, which follows the user's locale: never Czech from the
// window's translation of Qt.
TEST(PortFailureMessage, EnglishWithTheSystemTextAndThePathBytes) {
    // Qt's own Czech texts, as the window installs them.
    QTranslator czech;
    const bool translated =
        czech.load(QStringLiteral("qtbase_cs"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (translated)
        QCoreApplication::installTranslator(&czech);
    const std::string path = "/dev/serial/by-id/usb-Za\xC5\x99\xC3\xADzen\xC3\xAD";
    const struct {
        int error;
        std::string holder;
        std::string reason;
    } cases[] = {
        {EACCES, "",
         " (the user is not in the dialout group; run \"sudo adduser $USER dialout\" and log in "
         "again)"},
        {EPERM, "",
         " (a device policy refuses the device, not its file's permissions: for the service, "
         "its unit's DeviceAllow= (was the adapter's driver loaded when it started?))"},
        {EWOULDBLOCK, "minicom", " (another program uses the port)"},
        {EWOULDBLOCK, ServiceProgramName, " (the Tikovar service (tikovar.service) uses the port)"},
        {ENOENT, "", " (no such device; is the adapter plugged in?)"},
        {ENOTTY, "", " (the device is not a serial port)"},
        // The system's text alone already says it all.
        {ENAMETOOLONG, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(portFailureMessage(path, c.error, c.holder),
                  path + ": " + std::strerror(c.error) + c.reason);
    }
    // Qt's text for this one is translated; the system's in the C locale is not.
    if (translated) {
        const std::string locale = std::setlocale(LC_MESSAGES, nullptr);
        std::setlocale(LC_MESSAGES, "C");
        EXPECT_EQ(portFailureMessage("/x", EACCES).rfind("/x: Permission denied (", 0), 0u);
        std::setlocale(LC_MESSAGES, locale.c_str());
    }
    QCoreApplication::removeTranslator(&czech);
    EXPECT_EQ(portFailureTip(path, ENOENT),
              QStringLiteral("/dev/serial/by-id/usb-Zařízení: ") + Texts::PortReasonMissing);
}

} // namespace
