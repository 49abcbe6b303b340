#include "PortFailure.h"

#include "StatusTexts.h"

#include <QFile>

#include <cerrno>

namespace {

enum class Kind { Denied, Busy, Missing, NotSerial, Other };

Kind kindOf(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return Kind::Denied;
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

} // namespace

QString portFailureReason(int error, const std::string& holder) {
    switch (kindOf(error)) {
    case Kind::Denied:
        return Texts::PortReasonDenied;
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
    // The path goes out byte for byte: it is what was opened.
    std::string line = path + ": " + qt_error_string(error).toStdString();
    if (kindOf(error) != Kind::Other)
        line += " (" +
                portFailureReason(error, holder)
                    .replace(QLatin1Char('\n'), QLatin1Char(' '))
                    .toStdString() +
                ")";
    return line;
}

std::string portFailureLogLine(const std::string& path, int error) {
    return "tikovar: " + portFailureMessage(path, error) + '\n';
}
