#pragma once

#include "EventLog.h"
#include "MonitorHost.h"
#include "NotifySinks.h"
#include "PulseMonitor.h"
#include "serial/serial_lines.h"
#include "settings/ProfileSave.h"
#include "settings/ProfileText.h"
#include "toolkit/Clock.h"
#include "toolkit/JobThread.h"
#include "toolkit/Timer.h"

#include <QString>
#include <QStringList>

#include <exception>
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
    // Writes left out because the file no longer held what the start-up read.
    std::vector<tk::ProfileEdit> dropped;
    // What the reading met beside the file and left alone, for the log.
    std::vector<std::string> notes;
    // A read-only file of root's, used as it stands: nothing was written back.
    bool readOnlyUse = false;
    // Why [notify] and [ports] were not used, and the keys of theirs that the
    // file holds ("[notify] command"); none when they were.
    std::optional<tk::ProfileDistrust> distrust;
    QStringList ignoredKeys;
    NotifySettings notify;
};

struct StartUpOptions {
    // A read-only file that root owns is an admin's: its values are used as
    // they stand, where otherwise the built-in ones would be (the service).
    bool useRootsReadOnlyFile = false;
};

// [ports] from one reading of the file.
serial::PortDevices readPortDevices(const tk::ProfileText& text);

// The port and the pulse length as Apply, the start-up and a reload take
// them: a number in its range, or none.
std::optional<int> parsePort(const QString& text);
std::optional<int> parsePulseLength(const QString& text);

// [notify] from one reading of the file.
NotifySettings readNotifySettings(const tk::ProfileText& text);

// The keys of [notify] and [ports] in the file, "[notify] command", for a file
// that may not choose what runs or what is opened.
QStringList untrustedKeys(const tk::ProfileText& text);
std::string ignoredKeysMessage(const QStringList& keys, const tk::ProfileDistrust& why);

// Reads the settings file, repairs it, maps the ports, opens the configured
// port and starts the pulse; when the file cannot be written, falls back to
// built-in values and the first port that opens. The window and the service
// both start this way.
StartUpResult runStartUp(tk::ProfileFile& ini, MonitorHost& host, StartUpOptions options = {});

// The start-up's events, in order: started, the file's state, the port.
void logStartUp(const StartUpResult& r,
                const std::function<void(EventKind, std::string message)>& record);

// The start-up's writes that another program's lock held back, tried again every
// RetryMs until they are written or the file refuses them for good; the outcome
// goes to the log, the same for the window and the service. A try never waits
// for the lock, so the thread that runs it is never held by whoever keeps it.
// Each try runs on a thread of its own, as the pulse has started by then and a
// share that hangs must not hold the loop; its outcome is taken in back here,
// and no try starts while one is under way.
class HeldBackWrites {
public:
    static constexpr int RetryMs = 1000;

    // One try, with no wait for the lock; throws as tk::ProfileFile::write does,
    // and returns the edits that it dropped. Called on the try's thread: it
    // must own what it touches.
    using Write = std::function<std::vector<tk::ProfileEdit>(const std::vector<tk::ProfileEdit>&)>;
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
    // A try is under way on its thread.
    bool writing() const { return m_writer.busy(); }

private:
    void retry();
    void tried(const std::vector<tk::ProfileEdit>& edits,
               const std::vector<tk::ProfileEdit>& dropped, std::exception_ptr error);

    tk::Timer m_timer;
    Write m_write;
    Record m_record;
    Refused m_refused;
    std::function<bool()> m_busy;
    std::vector<tk::ProfileEdit> m_edits;
    // Last, so that it goes first: a try still under way reaches nothing here.
    tk::JobThread m_writer;
};
