// The status display, and what the pulse monitor reports to the window.
#include "Application.h"
#include "LedShape.h"
#include "StateImage.h"
#include "Texts.h"
#include "Unit1.h"
#include "toolkit/ClockThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QStatusBar>

const QColor TForm1::LedHigh = QColor(0, 255, 0);
const QColor TForm1::LedLow = QColor(255, 255, 255);

QColor TForm1::ledNeutral() const {
    return palette().color(QPalette::Light);
}

QString TForm1::statusText() const {
    return m_statusLabel->text();
}

void TForm1::setStatusText(const QString& text) {
    m_statusLabel->setText(text);
}

// While the window shows the service, what its own stopped session still
// reports is not shown.
void TForm1::showStatus(const QString& text) {
    if (!m_serviceView)
        setStatusText(text);
}

void TForm1::showState(DisplayState) {
    if (!m_serviceView)
        ShowStatusIcon();
}

void TForm1::showPulse(bool level, bool echoOk) {
    if (m_serviceView || !CheckBox1->isChecked())
        return;
    const QColor pulseColor = level ? LedHigh : LedLow;
    Shape2->setColor(pulseColor);
    Shape1->setColor(echoOk ? pulseColor : LedLow);
}

void TForm1::attention() {
    if (!m_serviceView)
        alert();
}

void TForm1::alert() {
    // The urgency hint on X11, an activation request on Wayland.
    if (m_services.alert)
        m_services.alert(this);
    else
        QApplication::alert(this);
}

void TForm1::beep() {
    if (!m_serviceView)
        sound();
}

void TForm1::sound() {
    if (!CheckBox2->isChecked() || m_services.beep() || m_toldSilent)
        return;
    m_toldSilent = true;
    record(EventKind::Error,
           "no sound system answers and this display has no bell; the alarm is silent");
}

void TForm1::pulseFailed(std::exception_ptr error) {
    bool died = false;
    try {
        std::rethrow_exception(error);
    } catch (const tk::ThreadDied&) {
        died = true;
    } catch (...) {
    }
    // One line in the log, then the box, as for any error nothing caught.
    showError(error);
    // A dead pulse is not brought back behind the user's back: the program
    // ends with a failure once the box is closed, and whoever started it
    // (a session, a supervisor) sees that it failed.
    if (died && m_services.quit)
        m_services.quit(1);
}

void TForm1::ShowStatusIcon() {
    const DisplayState state = displayState();
    Image2->setShown(state == DisplayState::Running);
    Image3->setShown(state == DisplayState::Stopped);
    Image4->setShown(state == DisplayState::Alarm);
    TrayNotify(TrayMessage::Modify);
}

void TForm1::CheckBox1Click() {
    const bool watching = CheckBox1->isChecked();
    if (m_serviceClient)
        m_serviceClient->watchLines(watching);
    if (m_serviceView) {
        serviceLeds();
        return;
    }
    PulseMonitor::Shared& pulse = m_session->host().shared();
    pulse.setLedsWanted(watching);
    if (watching) {
        const QColor out = pulse.levelNow() ? LedHigh : LedLow;
        Shape2->setColor(out);
        Shape1->setColor(pulse.waitingNow() ? LedLow : out);
    } else {
        Shape1->setColor(ledNeutral());
        Shape2->setColor(ledNeutral());
    }
}
