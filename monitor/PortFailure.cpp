#include "PortFailure.h"

#include "StatusTexts.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace {

enum class Kind { Denied, Policy, Busy, Missing, NotSerial, Other };

Kind kindOf(int error) {
    switch (error) {
    case EACCES:
        return Kind::Denied;
    // The file's mode would say EACCES: this comes from a device policy, as a
    // unit's DeviceAllow= that left out a class whose driver was not loaded.
    case EPERM:
        return Kind::Policy;
    case EWOULDBLOCK: // EAGAIN too: the lock is held elsewhere
    case EBUSY:
        return Kind::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return Kind::Missing;
    case ENOTTY:
    case EINVAL:
        return Kind::NotSerial;
    default:
        return Kind::Other;
    }
}

// The reason in the log's language, English, as one line.
const char* logReason(int error, const std::string& holder) {
    switch (kindOf(error)) {
    case Kind::Denied:
        return "the user is not in the dialout group; run \"sudo adduser $USER dialout\" "
               "and log in again";
    case Kind::Policy:
        return "a device policy refuses the device, not its file's permissions: for the "
               "service, its unit's DeviceAllow= (was the adapter's driver loaded when it "
               "started?)";
    case Kind::Busy:
        return holder == ServiceProgramName ? "the Tikovar service (tikovar.service) uses the port"
                                            : "another program uses the port";
    case Kind::Missing:
        return "no such device; is the adapter plugged in?";
    case Kind::NotSerial:
        return "the device is not a serial port";
    case Kind::Other:
        break;
    }
    return nullptr;
}

} // namespace

QString portFailureReason(int error, const std::string& holder) {
    switch (kindOf(error)) {
    case Kind::Denied:
        return Texts::PortReasonDenied;
    case Kind::Policy:
        return Texts::PortReasonPolicy;
    case Kind::Busy:
        return holder == ServiceProgramName ? Texts::PortReasonBusyService : Texts::PortReasonBusy;
    case Kind::Missing:
        return Texts::PortReasonMissing;
    case Kind::NotSerial:
        return Texts::PortReasonNotSerial;
    case Kind::Other:
        break;
    }
    return Texts::PortReasonOther.arg(qt_error_string(error));
}

QString portFailureTip(const std::string& path, int error, const std::string& holder) {
    return QFile::decodeName(QByteArray::fromStdString(path)) + QStringLiteral(": ") +
           portFailureReason(error, holder);
}

std::string portFailureMessage(const std::string& path, int error, const std::string& holder) {
    // The path goes out byte for byte: it is what was opened. The system's text
    // follows the user's locale; Qt's own would come through the window's
    // Czech translation.
    std::string line = path + ": " + std::strerror(error);
    if (const char* reason = logReason(error, holder))
        line += std::string(" (") + reason + ")";
    return line;
}
