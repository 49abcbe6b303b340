#include "StartUp.h"

#include "PortFailure.h"
#include "Settings.h"
#include "StatusTexts.h"
#include "settings/ProfileFile.h"
#include "toolkit/IntegerText.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <sys/stat.h>

serial::PortDevices readPortDevices(const tk::ProfileText& ini) {
    serial::PortDevices devices;
    for (int port = settings::PortRange.min; port <= settings::PortRange.max; ++port) {
        // The file's own bytes: a device name is whatever the system calls it, in
        // any encoding and of any length; open() says when it is too long.
        const std::optional<QByteArray> device =
            ini.readBytes(settings::Ports, settings::portDeviceKey(port));
        if (device && !device->isEmpty())
            devices[port] = device->toStdString();
    }
    return devices;
}

std::optional<int> parsePort(const QString& text) {
    const std::optional<int> port = tk::parseIntegerText(text);
    if (port && settings::PortRange.contains(*port))
        return port;
    return std::nullopt;
}

std::optional<int> parsePulseLength(const QString& text) {
    const std::optional<int> pulseMs = tk::parseIntegerText(text);
    if (pulseMs && settings::PulseRange.contains(*pulseMs))
        return pulseMs;
    return std::nullopt;
}

namespace {

bool isLocked(const std::exception& e) {
    const auto* refused = dynamic_cast<const tk::ProfileWriteError*>(&e);
    return refused && refused->why() == tk::ProfileWriteError::Why::Locked;
}

// A repair that cannot be written only stops later saves. One that another
// program's lock holds back is tried again later; once one was, the others
// join it without waiting for the lock once more. Each is written only while
// the file still holds what was read, so that nobody's later save is undone.
void repair(tk::ProfileFile& ini, StartUpResult& r, QLatin1String key, const QString& value,
            const tk::ProfileValue& read) {
    if (r.readOnlyUse)
        return;
    const tk::ProfileEdit edit{settings::Setup, key, value, read};
    if (!r.heldBack.empty()) {
        r.heldBack.push_back(edit);
        return;
    }
    try {
        const std::vector<tk::ProfileEdit> dropped = ini.write({edit});
        r.dropped.insert(r.dropped.end(), dropped.begin(), dropped.end());
        if (dropped.empty())
            r.repairs << key + QLatin1Char('=') + value;
    } catch (const std::exception& e) {
        if (isLocked(e))
            r.heldBack.push_back(edit);
        else if (!r.saveRefusal)
            r.saveRefusal = tk::ProfileWriteError::of(e);
    }
}

// Timer1 to the pulse length and Timer2 to its alarm wait; Timer1 starts with an open port.
void startPulse(MonitorHost& host, StartUpResult& r) {
    host.call([&](PulseMonitor& m) {
        if (r.opening.ok)
            m.StartMonitoring(r.pulseMs);
        else
            m.SetPulseLength(r.pulseMs);
        r.state = m.state();
    });
}

void openPort(MonitorHost& host, StartUpResult& r) {
    host.call([&r, devices = r.devices](PulseMonitor& m) mutable {
        m.setPortDevices(std::move(devices));
        r.opening = m.openPort(r.port);
    });
}

// The keys as the start-up read them: their text and their bytes.
struct Read {
    QString portText;
    QString intervalText;
    tk::ProfileValue port;
    tk::ProfileValue interval;
};

void startFromSettings(tk::ProfileFile& ini, MonitorHost& host, StartUpResult& r,
                       const Read& read) {
    r.port = parsePort(read.portText).value_or(-1);
    if (r.port < 0) {
        r.port = settings::DefaultPort;
        repair(ini, r, settings::Port.name, QString::number(r.port), read.port);
    }
    openPort(host, r);
    if (!r.opening.ok) {
        r.status = Texts::StatusDefaultPort;
        r.hideAllowed = false;
    }

    QString intervalText = read.intervalText;
    r.pulseMs = parsePulseLength(intervalText).value_or(-1);
    if (r.pulseMs < 0) {
        r.pulseMs = settings::DefaultPulseMs;
        intervalText = QString::number(r.pulseMs);
        repair(ini, r, settings::Interval.name, intervalText, read.interval);
    }
    r.pulseText = intervalText;
    startPulse(host, r);
    if (r.opening.ok)
        r.status = Texts::StatusOk;
}

void startFromFallback(MonitorHost& host, StartUpResult& r, const tk::ProfileWriteError& why) {
    r.fallback = true;
    r.saveRefusal = why;
    for (int port : settings::FallbackPorts) {
        r.port = port;
        openPort(host, r);
        if (r.opening.ok)
            break;
    }
    r.pulseMs = settings::DefaultPulseMs;
    r.pulseText = QString::number(r.pulseMs);
    r.sound = true;
    startPulse(host, r);
    r.status = r.opening.ok ? Texts::StatusOk : Texts::StatusNoDefaults;
}

} // namespace

NotifySettings readNotifySettings(const tk::ProfileText& text) {
    NotifySettings n;
    // The file's own bytes: paths and arguments in whatever encoding they are.
    if (const auto command = text.readBytes(settings::Notify, settings::NotifyCommand))
        n.command = command->toStdString();
    if (const auto metrics = text.readBytes(settings::Notify, settings::MetricsFile)) {
        n.metricsFile = metrics->toStdString();
        n.metricsFileGiven = true;
    }
    n.desktop = text.readBool(settings::Notify, settings::DesktopNotifications.name,
                              settings::DesktopNotifications.whenMissing);
    return n;
}

namespace {

// A read-only file that root owns: an admin's, installed or managed.
bool isRootsReadOnlyFile(const tk::ProfileWriteError& e) {
    struct stat st {};
    return e.why() == tk::ProfileWriteError::Why::FileReadOnly &&
           ::stat(QFile::encodeName(e.where()).constData(), &st) == 0 && st.st_uid == 0;
}

} // namespace

QStringList untrustedKeys(const tk::ProfileText& text) {
    QStringList out;
    for (const QLatin1String section : {settings::Notify, settings::Ports}) {
        const tk::ProfileText::Section* found =
            text.section(QByteArrayView(section.data(), section.size()));
        if (!found)
            continue;
        QStringList names;
        for (const tk::ProfileText::Key& key : found->keys)
            names << QString::fromLatin1(key.name);
        names.sort();
        for (const QString& name : names)
            out << QLatin1Char('[') + section + QLatin1String("] ") + name;
    }
    return out;
}

std::string ignoredKeysMessage(const QStringList& keys, const tk::ProfileDistrust& why) {
    return std::string(settings::FileName) + ": " + keys.join(QLatin1String(", ")).toStdString() +
           " ignored: " + why.text();
}

StartUpResult runStartUp(tk::ProfileFile& ini, MonitorHost& host, StartUpOptions options) {
    StartUpResult r;
    Read read;
    try {
        {
            // One reading for every key, let go before the write reads the file anew.
            const tk::ProfileText text = ini.load(&r.notes);
            // Keys that choose what runs and what is opened count only where
            // nobody else could have put them.
            r.distrust = tk::profileDistrust(ini.path());
            if (r.distrust)
                r.ignoredKeys = untrustedKeys(text);
            else
                r.devices = readPortDevices(text);
            read.portText =
                text.readString(settings::Setup, settings::Port.name, settings::Port.whenMissing);
            read.port = text.readBytes(settings::Setup, settings::Port.name);
            read.intervalText = text.readString(settings::Setup, settings::Interval.name,
                                                settings::Interval.whenMissing);
            read.interval = text.readBytes(settings::Setup, settings::Interval.name);
            r.watching = text.readBool(settings::Setup, settings::Watching.name,
                                       settings::Watching.whenMissing);
            r.sound =
                text.readBool(settings::Setup, settings::Sound.name, settings::Sound.whenMissing);
            r.hideOnStart = text.readBool(settings::Setup, settings::HideOnStart.name,
                                          settings::HideOnStart.whenMissing);
            if (!r.distrust)
                r.notify = readNotifySettings(text);
        }
        // Written back as read: this is what proves the file writable, and it
        // changes nothing that another saved meanwhile. A lock that another
        // program keeps proves nothing either way: the file's values hold, and
        // the write waits for the lock to be free.
        const tk::ProfileEdit writeBack{settings::Setup, settings::Port.name, read.portText,
                                        read.port};
        try {
            r.dropped = ini.write({writeBack});
            // What the file holds now, for the repairs that follow.
            if (r.dropped.empty())
                read.port = read.portText.toLatin1();
        } catch (const std::exception& e) {
            if (isLocked(e))
                r.heldBack.push_back(writeBack);
            else if (const tk::ProfileWriteError refusal = tk::ProfileWriteError::of(e);
                     options.useRootsReadOnlyFile && isRootsReadOnlyFile(refusal)) {
                r.readOnlyUse = true;
                r.saveRefusal = refusal;
            } else
                throw;
        }
    } catch (const std::exception& e) {
        startFromFallback(host, r, tk::ProfileWriteError::of(e));
        return r;
    }
    startFromSettings(ini, host, r, read);
    return r;
}

namespace {

std::string editsText(const std::vector<tk::ProfileEdit>& edits) {
    QStringList out;
    for (const tk::ProfileEdit& e : edits)
        out << e.key + QLatin1Char('=') + e.value;
    return out.join(QLatin1String(", ")).toStdString();
}

std::string droppedText(const std::vector<tk::ProfileEdit>& edits) {
    return std::string(settings::FileName) +
           " changed since the start-up read it: " + editsText(edits) + " not written";
}

// A file that cannot be read at all, as opposed to one that cannot be written.
bool isUnusable(const tk::ProfileWriteError& e) {
    using Why = tk::ProfileWriteError::Why;
    return e.why() == Why::TooLarge || e.why() == Why::NotEntered;
}

} // namespace

void logStartUp(const StartUpResult& r,
                const std::function<void(EventKind, std::string message)>& record) {
    const std::string file = settings::FileName;
    record(EventKind::Start,
           "started on " + r.opening.path + ", pulse length " + std::to_string(r.pulseMs) + " ms");
    for (const std::string& note : r.notes)
        record(EventKind::SettingsIgnored, note);
    if (r.distrust && !r.ignoredKeys.isEmpty())
        record(EventKind::SettingsIgnored, ignoredKeysMessage(r.ignoredKeys, *r.distrust));
    // The reason rides in the same line, so that one line tells it all.
    if (r.fallback)
        record(EventKind::SettingsReadOnly,
               file + (isUnusable(*r.saveRefusal) ? " cannot be used (" : " cannot be written (") +
                   r.saveRefusal->what() + "): built-in values, the settings cannot be saved");
    else if (r.readOnlyUse)
        record(EventKind::SettingsReadOnly,
               file + " is read-only and root's (" + r.saveRefusal->what() +
                   "): its values are used as they stand, nothing is written back");
    else if (!r.canSave())
        record(EventKind::SettingsReadOnly, file + " refused a repair (" + r.saveRefusal->what() +
                                                "): the settings cannot be saved");
    for (const QString& repair : r.repairs)
        record(EventKind::SettingsRepaired, file + ": repaired " + repair.toStdString());
    if (!r.dropped.empty())
        record(EventKind::SettingsIgnored, droppedText(r.dropped));
    if (!r.heldBack.empty())
        record(EventKind::SettingsLocked,
               file + " is locked by another program: " + editsText(r.heldBack) +
                   " will be written once it is free");
    if (r.opening.ok)
        record(EventKind::PortOpened, eventText::portOpened(r.opening.path));
    else
        record(EventKind::PortFailed,
               portFailureMessage(r.opening.path, r.opening.error, r.opening.holder));
}

HeldBackWrites::HeldBackWrites(tk::Clock& clock, Write write, Record record, Refused refused)
    : m_timer(clock, [this] { retry(); }), m_write(std::move(write)), m_record(std::move(record)),
      m_refused(std::move(refused)) {
    m_timer.setInterval(RetryMs);
}

void HeldBackWrites::start(std::vector<tk::ProfileEdit> edits) {
    m_edits = std::move(edits);
    if (!m_edits.empty())
        m_timer.start();
}

void HeldBackWrites::cancel() {
    m_timer.stop();
    m_edits.clear();
}

void HeldBackWrites::retry() {
    // One try at a time: a share that hangs holds that one, not the loop.
    if (m_writer.busy() || (m_busy && m_busy()))
        return;
    auto dropped = std::make_shared<std::vector<tk::ProfileEdit>>();
    m_writer.start([write = m_write, edits = m_edits, dropped] { *dropped = write(edits); },
                   [this, edits = m_edits, dropped](std::exception_ptr error) {
                       tried(edits, *dropped, error);
                   });
}

void HeldBackWrites::tried(const std::vector<tk::ProfileEdit>& edits,
                           const std::vector<tk::ProfileEdit>& dropped, std::exception_ptr error) {
    const std::string file = settings::FileName;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            // Tried again at the next tick, unless a save made them needless meanwhile.
            if (isLocked(e))
                return;
            m_timer.stop();
            const tk::ProfileWriteError refusal = tk::ProfileWriteError::of(e);
            m_record(EventKind::SettingsReadOnly, file + " refused the start-up's writes (" +
                                                      refusal.what() +
                                                      "): the settings cannot be saved");
            if (m_refused)
                m_refused(refusal);
            return;
        }
    }
    m_timer.stop();
    if (!dropped.empty())
        m_record(EventKind::SettingsIgnored, droppedText(dropped));
    // What was written: the edits less those dropped.
    std::vector<tk::ProfileEdit> written;
    for (const tk::ProfileEdit& e : edits)
        if (std::none_of(dropped.begin(), dropped.end(),
                         [&](const tk::ProfileEdit& d) { return d.key == e.key; }))
            written.push_back(e);
    if (!written.empty())
        m_record(EventKind::SettingsRepaired,
                 file + ": written now that the lock is free: " + editsText(written));
}
