#pragma once

#include "EventLog.h"
#include "MonitorHost.h"
#include "NotifySinks.h"
#include "PulseMonitor.h"
#include "serial/serial_lines.h"
#include "toolkit/Clock.h"
#include "toolkit/ProfileText.h"
#include "toolkit/Timer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tk {
class ProfileFile;
} // namespace tk

// What the start-up decided, for the window to show and the service to log.
struct StartUpResult {
    // The options as read; on the fallback path the sound is on whatever was read.
    bool watching = false;
    bool sound = true;
    bool hideOnStart = false;
    // The write of the settings file that failed, after which nothing can be
    // saved; empty while saves work.
    std::optional<tk::ProfileWriteError> saveRefusal;
    bool canSave() const { return !saveRefusal; }
    // The file could not be used: built-in values and the fallback ports.
    bool fallback = false;
    int port = 0;
    // The pulse length as the pulse-length box shows it: as read when it was valid.
    QString pulseText;
    int pulseMs = 0;
    // [ports] as read, which the pulse's thread now keeps.
    serial::PortDevices devices;
    // The last open tried.
    serial::OpenResult opening;
    PulseMonitor::State state = PulseMonitor::State::Stopped;
    QString status;
    // False when the configured port did not open: nobody could bring a hidden
    // window back to see why.
    bool hideAllowed = true;
    // Keys written back with a repaired value, "COM_port=1", for the log.
    QStringList repairs;
    // The writes that another program's lock on the folder held back: the file's
    // values are used all the same, and HeldBackWrites tries them again.
    std::vector<tk::ProfileEdit> heldBack;
    NotifySettings notify;
};

// [ports] from one reading of the file.
serial::PortDevices readPortDevices(const tk::ProfileText& text);

// The port and the pulse length as Apply, the start-up and a reload take
// them: a number in its range, or none.
std::optional<int> parsePort(const QString& text);
std::optional<int> parsePulseLength(const QString& text);

// [notify] from one reading of the file.
NotifySettings readNotifySettings(const tk::ProfileText& text);

// Reads the settings file, repairs it, maps the ports, opens the configured
// port and starts the pulse; when the file cannot be written, falls back to
// built-in values and the first port that opens. The window and the service
// both start this way.
StartUpResult runStartUp(tk::ProfileFile& ini, MonitorHost& host);

// The start-up's events, in order: started, the file's state, the port.
void logStartUp(const StartUpResult& r,
                const std::function<void(EventKind, std::string message)>& record);

// The start-up's writes that another program's lock held back, tried again every
// RetryMs until they are written or the file refuses them for good; the outcome
// goes to the log, the same for the window and the service. A try never waits
// for the lock, so the thread that runs it is never held by whoever keeps it.
class HeldBackWrites {
public:
    static constexpr int RetryMs = 1000;

    // One try, with no wait for the lock; throws as tk::ProfileFile::write does.
    using Write = std::function<void(const std::vector<tk::ProfileEdit>&)>;
    using Record = std::function<void(EventKind, std::string message)>;
    // The file refused them: nothing can be saved.
    using Refused = std::function<void(const tk::ProfileWriteError& refusal)>;

    HeldBackWrites(tk::Clock& clock, Write write, Record record, Refused refused = {});

    // Nothing to do when edits is empty.
    void start(std::vector<tk::ProfileEdit> edits);
    // No try while this says so: a save of the same file is under way.
    void setBusy(std::function<bool()> busy) { m_busy = std::move(busy); }
    // A save of the same keys made them needless.
    void cancel();

private:
    void retry();

    tk::Timer m_timer;
    Write m_write;
    Record m_record;
    Refused m_refused;
    std::function<bool()> m_busy;
    std::vector<tk::ProfileEdit> m_edits;
};
