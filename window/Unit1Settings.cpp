// The settings file: start-up configuration and "apply as default".
#include "Texts.h"
#include "Unit1.h"
#include "serial/serial_lines.h"
#include "toolkit/IntegerText.h"
#include "toolkit/ProfileFile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

namespace {

const QString Setup = QStringLiteral("setup");
const QString KeyPort = QStringLiteral("COM_port");
const QString KeyInterval = QStringLiteral("interval");
const QString KeyWatching = QStringLiteral("watching");
const QString KeySound = QStringLiteral("snd_warning");
const QString KeyHide = QStringLiteral("hide_on_start");
// Maps COM1..COM4 to other devices; read at start-up, never written.
const QString Ports = QStringLiteral("ports");

constexpr int DefaultPulseMs = 300;
constexpr int MinStartPulseMs = 100;
constexpr int MaxStartPulseMs = 9999;

} // namespace

const QString TForm1::IniFileName = QStringLiteral("TIKOVAR.INI");

void TForm1::startUp() {
    HideOnStartPending = true;
    QString portText;
    QString intervalText;
    try {
        IniFile = std::make_unique<tk::ProfileFile>(IniFileName);
        {
            // One reading for every key, let go before the write reads the file anew.
            const tk::ProfileText ini = IniFile->load();
            loadPortDevices(ini);
            portText = ini.readString(Setup, KeyPort, QStringLiteral("-1"));
            intervalText = ini.readString(Setup, KeyInterval, QStringLiteral("-1"));
            CheckBox1->setChecked(ini.readBool(Setup, KeyWatching, false));
            CheckBox2->setChecked(ini.readBool(Setup, KeySound, true));
            CheckBox3->setChecked(ini.readBool(Setup, KeyHide, false));
        }
        // Written back as read: this is what proves the file writable.
        IniFile->writeString(Setup, KeyPort, portText);
    } catch (const std::exception&) {
        Button2->setEnabled(false);
        startFromFallback();
        return;
    }
    startFromSettings(portText, intervalText);
}

void TForm1::loadPortDevices(const tk::ProfileText& ini) {
    for (int port = serial::FirstPort; port <= serial::LastPort; ++port) {
        // The file's own bytes: a device name is whatever the system calls it, in
        // any encoding and of any length; open() says when it is too long.
        const std::optional<QByteArray> device =
            ini.readBytes(Ports, QStringLiteral("COM%1").arg(port));
        if (device && !device->isEmpty())
            serial::setDevicePath(port, device->toStdString());
    }
}

void TForm1::disableSavingOnError(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception&) {
        Button2->setEnabled(false);
    }
}

void TForm1::startFromSettings(QString portText, QString intervalText) {
    int port = tk::parseIntegerText(portText).value_or(-1);
    if (port < serial::FirstPort || port > serial::LastPort) {
        port = serial::FirstPort;
        disableSavingOnError([&] { IniFile->writeString(Setup, KeyPort, QStringLiteral("1")); });
    }
    ComboBox1->setCurrentIndex(port - 1);
    bool portOpen = false;
    monitorCall([&] { portOpen = monitor().openPort(port); });
    if (!portOpen) {
        notePortFailure();
        setStatusText(Texts::StatusDefaultPort);
        // Nobody could bring a hidden window back to see why.
        HideOnStartPending = false;
    }

    int pulseMs = tk::parseIntegerText(intervalText).value_or(-1);
    if (pulseMs < MinStartPulseMs || pulseMs > MaxStartPulseMs) {
        pulseMs = DefaultPulseMs;
        intervalText = QString::number(DefaultPulseMs);
        disableSavingOnError([&] { IniFile->writeString(Setup, KeyInterval, intervalText); });
    }
    setPulseText(intervalText);
    startMonitoringIf(portOpen, pulseMs);
    if (portOpen)
        setStatusText(Texts::StatusOk);
}

void TForm1::startMonitoringIf(bool portOpen, int pulseMs) {
    DisplayState state{};
    monitorCall([&] {
        if (portOpen)
            monitor().StartMonitoring(pulseMs);
        else
            monitor().SetPulseLength(pulseMs);
        state = monitor().state();
    });
    m_state = state;
}

void TForm1::startFromFallback() {
    bool portOpen = false;
    for (int port : {1, 2}) {
        ComboBox1->setCurrentIndex(port - 1);
        monitorCall([&] { portOpen = monitor().openPort(port); });
        if (portOpen)
            break;
    }
    setPulseText(QString::number(DefaultPulseMs));
    CheckBox2->setChecked(true);
    startMonitoringIf(portOpen, DefaultPulseMs);
    if (portOpen) {
        setStatusText(Texts::StatusOk);
    } else {
        notePortFailure();
        setStatusText(Texts::StatusNoDefaults);
    }
}

void TForm1::Button2Click() {
    Button1Click();
    // Apply failed: nothing is written.
    if (displayState() == DisplayState::Stopped)
        return;
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    try {
        // One replacement of the file: all five saved, or the file as it was.
        IniFile->write({
            {Setup, KeyPort, QString::number(ComboBox1->currentIndex() + 1)},
            {Setup, KeyInterval, Edit1->text()},
            {Setup, KeyWatching, flag(CheckBox1->isChecked())},
            {Setup, KeySound, flag(CheckBox2->isChecked())},
            {Setup, KeyHide, flag(CheckBox3->isChecked())},
        });
    } catch (const std::exception&) {
        Button2->setEnabled(false);
        setStatusText(Texts::StatusIniWrite);
    }
}
