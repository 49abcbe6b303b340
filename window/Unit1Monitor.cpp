// The status display, and what the pulse monitor reports to the window.
#include "Application.h"
#include "LedShape.h"
#include "StateImage.h"
#include "Texts.h"
#include "Unit1.h"
#include "toolkit/ClockThread.h"

#include <QAccessible>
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
    // Heard at every tick again: the painter could not show them.
    if (m_ledPainter && m_ledPainter->gaveUp() && !m_ledPainterFailed) {
        m_ledPainterFailed = true;
        takeLedsBack();
    }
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
    if (!m_serviceView)
        m_session->host().shared().setLedsWanted(watching);
    m_ledPainterFailed = false;
    showLedsNow();
    followLeds();
}

void TForm1::showLedsNow() {
    if (m_serviceView) {
        serviceLeds();
        return;
    }
    if (CheckBox1->isChecked()) {
        const PulseMonitor::Shared& pulse = m_session->host().shared();
        const QColor out = pulse.levelNow() ? LedHigh : LedLow;
        Shape2->setColor(out);
        Shape1->setColor(pulse.waitingNow() ? LedLow : out);
    } else {
        Shape1->setColor(ledNeutral());
        Shape2->setColor(ledNeutral());
    }
}

bool TForm1::ledFrame(LedPainter::Frame& frame) {
    std::uint32_t inParent = 0;
    std::uint8_t inDepth = 0;
    return Shape2->placeIn(frame.parent, frame.depth, frame.leds[LedPainter::Out], LedLow,
                           LedHigh) &&
           Shape1->placeIn(inParent, inDepth, frame.leds[LedPainter::In], LedLow, LedHigh) &&
           inParent == frame.parent && inDepth == frame.depth;
}

void TForm1::followLeds() {
    // Once the pulse's thread has let go, this is asked again.
    if (m_ledPainterLeaving)
        return;
    // A screen reader hears the LEDs from the window's own, at the ticks; the
    // service's lines come to this thread anyway.
    LedPainter::Frame frame;
    if (!CheckBox1->isChecked() || m_serviceView || QAccessible::isActive() || m_ledPainterFailed ||
        !ledFrame(frame)) {
        takeLedsBack();
        return;
    }
    if (m_ledPainter) {
        m_ledPainter->post(std::move(frame));
        return;
    }
    m_ledPainter = LedPainter::connect();
    if (!m_ledPainter) {
        m_ledPainterFailed = true;
        return;
    }
    m_ledPainter->post(std::move(frame));
    Shape1->setDrawnElsewhere(true);
    Shape2->setDrawnElsewhere(true);
    // Shown at once from here, which also has the painter's path touched, and
    // so locked in memory, before the pulse's thread runs it. Until the
    // command has run, only this thread uses its connection.
    const PulseMonitor::Shared& pulse = m_session->host().shared();
    m_ledPainter->show(pulse.levelNow(), !pulse.waitingNow());
    LedPainter* painter = m_ledPainter.get();
    m_session->host().command([painter](PulseMonitor& m) { m.setLedSink(painter); }, nullptr);
}

void TForm1::takeLedsBack() {
    if (!m_ledPainter || m_ledPainterLeaving)
        return;
    m_ledPainterLeaving = true;
    // A pulse thread held in an ioctl lets go later; the painter lives until then.
    m_session->host().command([](PulseMonitor& m) { m.setLedSink(nullptr); },
                              [this] { ledsTakenBack(); });
}

void TForm1::ledsTakenBack() {
    m_ledPainterLeaving = false;
    // Its connection closes, and its windows go with it, before the LEDs' own
    // come back.
    m_ledPainter.reset();
    Shape1->setDrawnElsewhere(false);
    Shape2->setDrawnElsewhere(false);
    showLedsNow();
    // Wanted again meanwhile.
    followLeds();
}
