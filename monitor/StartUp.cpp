#include "StartUp.h"

#include "PortFailure.h"
#include "Settings.h"
#include "StatusTexts.h"
#include "toolkit/IntegerText.h"
#include "toolkit/ProfileFile.h"

#include <QByteArray>

#include <exception>
#include <optional>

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

namespace {

bool isLocked(const std::exception& e) {
    const auto* refused = dynamic_cast<const tk::ProfileWriteError*>(&e);
    return refused && refused->why() == tk::ProfileWriteError::Why::Locked;
}

// A repair that cannot be written only stops later saves. One that another
// program's lock holds back is tried again later; once one was, the others
// join it without waiting for the lock once more.
void repair(tk::ProfileFile& ini, StartUpResult& r, QLatin1String key, const QString& value) {
    const tk::ProfileEdit edit{settings::Setup, key, value};
    if (!r.heldBack.empty()) {
        r.heldBack.push_back(edit);
        return;
    }
    try {
        ini.write({edit});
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

void startFromSettings(tk::ProfileFile& ini, MonitorHost& host, StartUpResult& r,
                       const QString& portText, QString intervalText) {
    r.port = parsePort(portText).value_or(-1);
    if (r.port < 0) {
        r.port = settings::DefaultPort;
        repair(ini, r, settings::Port.name, QString::number(r.port));
    }
    openPort(host, r);
    if (!r.opening.ok) {
        r.status = Texts::StatusDefaultPort;
        r.hideAllowed = false;
    }

    r.pulseMs = parsePulseLength(intervalText).value_or(-1);
    if (r.pulseMs < 0) {
        r.pulseMs = settings::DefaultPulseMs;
        intervalText = QString::number(r.pulseMs);
        repair(ini, r, settings::Interval.name, intervalText);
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

NotifySettings readNotifySettings(const tk::ProfileText& text) {
    NotifySettings n;
    // The file's own bytes: paths and arguments in whatever encoding they are.
    if (const auto command = text.readBytes(settings::Notify, settings::NotifyCommand))
        n.command = command->toStdString();
    if (const auto metrics = text.readBytes(settings::Notify, settings::MetricsFile))
        n.metricsFile = metrics->toStdString();
    n.desktop = text.readBool(settings::Notify, settings::DesktopNotifications.name,
                              settings::DesktopNotifications.whenMissing);
    return n;
}

StartUpResult runStartUp(tk::ProfileFile& ini, MonitorHost& host) {
    StartUpResult r;
    QString portText;
    QString intervalText;
    try {
        {
            // One reading for every key, let go before the write reads the file anew.
            const tk::ProfileText text = ini.load();
            r.devices = readPortDevices(text);
            portText =
                text.readString(settings::Setup, settings::Port.name, settings::Port.whenMissing);
            intervalText = text.readString(settings::Setup, settings::Interval.name,
                                           settings::Interval.whenMissing);
            r.watching = text.readBool(settings::Setup, settings::Watching.name,
                                       settings::Watching.whenMissing);
            r.sound =
                text.readBool(settings::Setup, settings::Sound.name, settings::Sound.whenMissing);
            r.hideOnStart = text.readBool(settings::Setup, settings::HideOnStart.name,
                                          settings::HideOnStart.whenMissing);
            r.notify = readNotifySettings(text);
        }
        // Written back as read: this is what proves the file writable. A lock that
        // another program keeps proves nothing either way: the file's values hold,
        // and the write waits for the lock to be free.
        try {
            ini.writeString(settings::Setup, settings::Port.name, portText);
        } catch (const std::exception& e) {
            if (!isLocked(e))
                throw;
            r.heldBack.push_back({settings::Setup, settings::Port.name, portText});
        }
    } catch (const std::exception& e) {
        startFromFallback(host, r, tk::ProfileWriteError::of(e));
        return r;
    }
    startFromSettings(ini, host, r, portText, intervalText);
    return r;
}

namespace {

std::string editsText(const std::vector<tk::ProfileEdit>& edits) {
    QStringList out;
    for (const tk::ProfileEdit& e : edits)
        out << e.key + QLatin1Char('=') + e.value;
    return out.join(QLatin1String(", ")).toStdString();
}

} // namespace

void logStartUp(const StartUpResult& r,
                const std::function<void(EventKind, std::string message)>& record) {
    const std::string file = settings::FileName;
    record(EventKind::Start,
           "started on " + r.opening.path + ", pulse length " + std::to_string(r.pulseMs) + " ms");
    // The reason rides in the same line, so that one line tells it all.
    if (r.fallback)
        record(EventKind::SettingsReadOnly, file + " cannot be written (" + r.saveRefusal->what() +
                                                "): built-in values, the settings cannot be saved");
    else if (!r.canSave())
        record(EventKind::SettingsReadOnly, file + " refused a repair (" + r.saveRefusal->what() +
                                                "): the settings cannot be saved");
    for (const QString& repair : r.repairs)
        record(EventKind::SettingsRepaired, file + ": repaired " + repair.toStdString());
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
    if (m_busy && m_busy())
        return;
    const std::string file = settings::FileName;
    try {
        m_write(m_edits);
    } catch (const std::exception& e) {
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
    m_timer.stop();
    m_record(EventKind::SettingsRepaired,
             file + ": written now that the lock is free: " + editsText(m_edits));
}
