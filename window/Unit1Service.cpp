// The window as the view of the service on the system bus: the service's
// monitor shown in the window's own controls, and Apply sent to it.
#include "DesktopNotifier.h"
#include "LedShape.h"
#include "Texts.h"
#include "Unit1.h"
#include "monitor/StartUp.h"
#include "settings/ProfileSaveThread.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <vector>

namespace {

TForm1::DisplayState displayStateOf(const std::string& state) {
    if (state == bus::StateRunning)
        return TForm1::DisplayState::Running;
    if (state == bus::StateAlarm)
        return TForm1::DisplayState::Alarm;
    return TForm1::DisplayState::Stopped;
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

void TForm1::serviceShown(const bus::State& state) {
    if (!m_serviceView) {
        // One monitor of the port: the service's. The window's own port closes.
        m_session->stop();
        m_serviceView = true;
        setWindowTitle(Texts::WindowCaptionService);
        setAccessibleName(Texts::WindowCaptionService);
        followLeds();
    }
    follow(state, true);
}

void TForm1::serviceChanged(const bus::State& state) {
    if (m_serviceView)
        follow(state, !m_seen);
}

void TForm1::serviceGone() {
    if (!m_serviceView)
        return;
    const DisplayState before = m_serviceState;
    m_seen.reset();
    m_serviceBeep.stop();
    m_serviceState = DisplayState::Stopped;
    // Nothing monitors now: an alarm of the service's would tell what nobody knows.
    if (before == DisplayState::Alarm)
        serviceNotice(EventKind::Stop);
    m_statusLabel->setToolTip(QString());
    m_statusLabel->setAccessibleDescription(QString());
    setStatusText(Texts::StatusServiceGone);
    ShowStatusIcon();
    serviceLeds();
    serviceButtons();
}

void TForm1::follow(const bus::State& s, bool fresh) {
    const DisplayState before = fresh ? DisplayState::Stopped : m_serviceState;
    const DisplayState next = displayStateOf(s.state);
    const bool changed = next != before;
    // A text of the window's own (Apply's answer, a pulse out of range) stays
    // until the service's status changes.
    const bool statusChanged = fresh || changed || s.statusText != m_seen->statusText;
    if (fresh || s.portFailure != m_seen->portFailure) {
        m_statusLabel->setToolTip(text(s.portFailure));
        m_statusLabel->setAccessibleDescription(text(s.portFailure));
    }
    // What the user is typing is written over only by a change of the service's.
    if (fresh || s.port != m_seen->port) {
        if (s.port >= 1 && s.port <= ComboBox1->count())
            ComboBox1->setCurrentIndex(s.port - 1);
    }
    if ((fresh || s.pulseLength != m_seen->pulseLength) && s.pulseLength > 0)
        setPulseText(QString::number(s.pulseLength));
    const bool linesChanged = fresh || s.dtr != m_seen->dtr || s.dsr != m_seen->dsr;
    m_seen = s;
    m_serviceState = next;
    if (statusChanged) {
        setStatusText(text(s.statusText));
        ShowStatusIcon();
    }
    if (linesChanged)
        serviceLeds();
    if (fresh)
        serviceButtons();
    if (!changed)
        return;
    if (next == DisplayState::Alarm) {
        // As the window's own alarm: a beep at once, then every beep interval.
        sound();
        m_serviceBeep.setInterval(PulseMonitor::BeepIntervalMs);
        m_serviceBeep.start();
        alert();
        serviceNotice(EventKind::Alarm);
    } else {
        m_serviceBeep.stop();
        if (before == DisplayState::Alarm)
            serviceNotice(next == DisplayState::Running ? EventKind::Ok : EventKind::PortFailed);
    }
}

void TForm1::serviceNotice(EventKind kind) {
    // The desktop hears the service's alarm; the window's own log does not,
    // for the service logs it itself.
    if (!m_desktop)
        return;
    Event e;
    e.kind = kind;
    if (m_seen)
        e.port = m_seen->device;
    e.status = statusText().toStdString();
    e.state = m_serviceState;
    m_desktop->event(e);
}

void TForm1::serviceLeds() {
    if (!CheckBox1->isChecked()) {
        Shape1->setColor(ledNeutral());
        Shape2->setColor(ledNeutral());
        return;
    }
    // The service sends the lines as the LEDs show them; with no service
    // the port is closed and DTR low.
    const bool dtr = m_seen && m_seen->dtr;
    const bool dsr = m_seen && m_seen->dsr;
    Shape2->setColor(dtr ? LedHigh : LedLow);
    Shape1->setColor(dsr ? LedHigh : LedLow);
}

void TForm1::serviceButtons() {
    // The window offers nothing that it cannot do.
    const bool there = m_seen.has_value() && !m_servicePending;
    Button1->setEnabled(there);
    Button2->setEnabled(there && !m_saveOff && !saving());
}

void TForm1::sendToService(bool saveAsDefault) {
    if (!m_serviceClient || !m_seen || m_servicePending)
        return;
    const std::optional<int> pulseMs = parsePulseLength(Edit1->text());
    if (!pulseMs) {
        setStatusText(Texts::StatusPulseRange);
        TrayNotify(TrayMessage::Modify);
        return;
    }
    const int port = ComboBox1->currentIndex() + 1;
    // The window's own options go to the user's own file; the port and pulse
    // length are the service's, in its own.
    std::vector<tk::ProfileEdit> edits;
    if (saveAsDefault)
        edits = optionEdits();
    // Off while polkit may be asking for a password: one change at a time.
    // Disabling moves the focus on; it comes back if the user left it there.
    QPointer<QWidget> pressed =
        focusWidget() == Button1 || focusWidget() == Button2 ? focusWidget() : nullptr;
    m_servicePending = true;
    serviceButtons();
    QPointer<QWidget> movedTo = pressed ? focusWidget() : nullptr;
    m_serviceClient->apply(
        port, static_cast<unsigned>(*pulseMs), saveAsDefault,
        [this, edits = std::move(edits), pressed, movedTo](const bus::Outcome& outcome) mutable {
            m_servicePending = false;
            setStatusText(text(outcome.message));
            TrayNotify(TrayMessage::Modify);
            if (outcome.error.empty() && !edits.empty())
                m_saver->start(IniFile, std::move(edits), [this](std::exception_ptr error) {
                    saveReturned(std::move(error));
                });
            serviceButtons();
            if (pressed && pressed->isEnabled() && focusWidget() == movedTo)
                pressed->setFocus();
        });
}
