// The pulse-and-echo monitor and the status display.
#include "LedShape.h"
#include "StateImage.h"
#include "Texts.h"
#include "Unit1.h"
#include "serial/serial_lines.h"

#include <QCheckBox>
#include <QLabel>
#include <QStatusBar>

namespace {

constexpr int AlarmFactor = 5;
constexpr int BeepIntervalMs = 500;
constexpr int EchoSettleMs = 1;

} // namespace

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

TForm1::DisplayState TForm1::displayState() const {
    if (!Timer1.isActive())
        return DisplayState::Stopped;
    return Timer2.isActive() ? DisplayState::Alarm : DisplayState::Running;
}

void TForm1::SetPulseLength(int pulseMs) {
    Timer1.setInterval(pulseMs);
    Timer2.setInterval(AlarmFactor * pulseMs);
}

void TForm1::StartMonitoring(int pulseMs) {
    SetPulseLength(pulseMs);
    Timer1.start();
}

void TForm1::Timer1Timer() {
    PulseLevel = !PulseLevel;
    SetDtrLine(PulseLevel);
    // Give the looped-back line time to follow before it is sampled.
    m_services.sleep(EchoSettleMs);
    const QColor pulseColor = PulseLevel ? LedHigh : LedLow;
    if (CheckBox1->isChecked())
        Shape2->setColor(pulseColor);

    if (ReadDsrLine() == PulseLevel) {
        // Only a good echo at the level that failed proves the loop is back; a
        // line stuck at one level agrees at every other tick.
        if (Timer2.isActive() && MismatchLevel == PulseLevel) {
            Timer2.stop();
            Timer2.setInterval(AlarmFactor * Timer1.interval());
            setStatusText(Texts::StatusOk);
            ShowStatusIcon();
        }
        if (CheckBox1->isChecked())
            Shape1->setColor(pulseColor);
    } else {
        // A running countdown is kept: the alarm comes 5 pulses after the first
        // wrong echo, however many follow.
        if (!Timer2.isActive())
            Timer2.start();
        MismatchLevel = PulseLevel;
        if (CheckBox1->isChecked())
            Shape1->setColor(LedLow);
    }
}

void TForm1::Timer2Timer() {
    // The warning picture's own visible setting is the alarm flag; it holds while
    // the window itself is hidden, so the alarm is raised once.
    if (!Image4->isShown()) {
        setStatusText(Texts::StatusHwMissing);
        ShowStatusIcon();
        Timer2.setInterval(BeepIntervalMs);
    }
    if (CheckBox2->isChecked())
        m_services.beep();
}

void TForm1::ShowStatusIcon() {
    const DisplayState state = displayState();
    Image2->setShown(state == DisplayState::Running);
    Image3->setShown(state == DisplayState::Stopped);
    Image4->setShown(state == DisplayState::Alarm);
    TrayNotify(TrayMessage::Modify);
}

void TForm1::CheckBox1Click() {
    if (CheckBox1->isChecked()) {
        const QColor out = PulseLevel ? LedHigh : LedLow;
        Shape2->setColor(out);
        Shape1->setColor(Timer2.isActive() ? LedLow : out);
    } else {
        Shape1->setColor(ledNeutral());
        Shape2->setColor(ledNeutral());
    }
}
