// The settings file: start-up configuration and "apply as default".
#include "DesktopNotifier.h"
#include "Texts.h"
#include "Unit1.h"
#include "monitor/Settings.h"
#include "monitor/StartUp.h"
#include "settings/ProfileFile.h"
#include "settings/ProfileSaveThread.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

#include <cerrno>
#include <utility>
#include <vector>

const QString TForm1::IniFileName = QLatin1String(settings::FileName);

namespace {

QString saveRefusalText(const tk::ProfileWriteError& refusal, const QString& file) {
    using Why = tk::ProfileWriteError::Why;
    const QString where = refusal.where().isEmpty() ? file : refusal.where();
    switch (refusal.why()) {
    case Why::FileReadOnly:
        return Texts::SaveOffFileReadOnly.arg(where);
    case Why::FolderReadOnly:
        return Texts::SaveOffFolderReadOnly.arg(where);
    case Why::NotAFile:
        return Texts::SaveOffNotAFile.arg(where);
    case Why::Locked:
        return Texts::SaveOffLocked.arg(where);
    case Why::UntrustedLink:
        return Texts::SaveOffUntrustedLink.arg(where);
    case Why::TooLarge:
        return Texts::SaveOffTooLarge.arg(where).arg(tk::ProfileSizeLimit >> 20);
    case Why::NotEntered:
        return Texts::SaveOffNotEntered.arg(where);
    case Why::System:
        if (refusal.error() == ENOSPC || refusal.error() == EDQUOT)
            return Texts::SaveOffDiskFull.arg(where);
        return Texts::SaveOffSystem.arg(where, qt_error_string(refusal.error()));
    case Why::Other:
        break;
    }
    return Texts::SaveOffOther.arg(where);
}

QString distrustText(const tk::ProfileDistrust& d) {
    using Why = tk::ProfileDistrust::Why;
    switch (d.why) {
    case Why::OthersMayWrite:
        return Texts::DistrustOthersMayWrite.arg(d.where);
    case Why::OtherOwner:
        return Texts::DistrustOtherOwner.arg(d.where);
    case Why::NotSeen:
        break;
    }
    return Texts::DistrustNotSeen.arg(d.where, qt_error_string(d.error));
}

} // namespace

void TForm1::noteSaveRefusal(const tk::ProfileWriteError& refusal) {
    m_saveOff = true;
    Button2->setEnabled(false);
    const QString why = saveRefusalText(refusal, QFileInfo(IniFile->path()).absoluteFilePath());
    Button2->setToolTip(why);
    Button2->setAccessibleDescription(why);
}

void TForm1::saveRefused(const tk::ProfileWriteError& refusal) {
    noteSaveRefusal(refusal);
}

void TForm1::startUp() {
    HideOnStartPending = true;
    MonitorSession::StartOptions options;
    options.profileHooks = m_services.profileHooks;
    options.beforeEvents = [this](const StartUpResult& r) {
        IniFile = m_session->settingsFile();
        // The desktop hears the start-up's events too.
        if (r.notify.desktop && m_services.makeNotifier) {
            m_desktop = m_services.makeNotifier(m_clock);
            if (m_desktop) {
                m_session->events().addSink([d = m_desktop.get()](const Event& e) { d->event(e); });
                m_desktop->setActivated([this] { showInFront(); });
            }
        }
        // When this checks the box, its click handler colours the LEDs.
        CheckBox1->setChecked(r.watching);
        CheckBox2->setChecked(r.sound);
        CheckBox3->setChecked(r.hideOnStart);
        if (!r.canSave())
            noteSaveRefusal(*r.saveRefusal);
        if (r.distrust && !r.ignoredKeys.isEmpty()) {
            // Beside why saving is off, if it is.
            const QString before = Button2->toolTip();
            const QString why = Texts::KeysIgnored.arg(r.ignoredKeys.join(QLatin1String(", ")),
                                                       distrustText(*r.distrust));
            Button2->setToolTip(before.isEmpty() ? why : before + QLatin1Char('\n') + why);
            Button2->setAccessibleDescription(Button2->toolTip());
        }
        ComboBox1->setCurrentIndex(r.port - 1);
        setPulseText(r.pulseText);
        if (!r.hideAllowed)
            HideOnStartPending = false;
    };
    m_session->start(std::move(options));
    // Never beside a save of ours, which may write the same keys.
    m_session->heldBack()->setBusy([this] { return saving(); });
    if (m_services.realtime)
        m_services.realtime(m_session->host(), this, [this](bool, std::string line) {
            record(EventKind::Realtime, std::move(line));
        });
}

void TForm1::Button2Click() {
    // One save at a time; the button is off until it returns.
    if (saving())
        return;
    if (m_serviceView) {
        sendToService(true);
        return;
    }
    using namespace settings;
    // One replacement of the file: all five saved, or the file as it was. The
    // values as they were clicked, however late the pulse's thread answers.
    std::vector<tk::ProfileEdit> edits{
        {Setup, Port.name, QString::number(ComboBox1->currentIndex() + 1)},
        {Setup, Interval.name, Edit1->text()},
    };
    for (tk::ProfileEdit& e : optionEdits())
        edits.push_back(std::move(e));
    applyThen([this, edits = std::move(edits)]() mutable {
        // Apply failed, or another save began meanwhile: nothing is written.
        if (displayState() == DisplayState::Stopped || saving())
            return;
        const bool hadFocus = focusWidget() == Button2;
        Button2->setEnabled(false);
        m_focusDuringSave = hadFocus ? focusWidget() : nullptr;
        // A folder on a share that hangs holds the saving thread, not this one: the
        // window goes on answering, and the pulse's guard with it.
        m_saver->start(IniFile, std::move(edits),
                       [this](std::exception_ptr error) { saveReturned(std::move(error)); });
    });
}

std::vector<tk::ProfileEdit> TForm1::optionEdits() const {
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    using namespace settings;
    return {
        {Setup, Watching.name, flag(CheckBox1->isChecked())},
        {Setup, Sound.name, flag(CheckBox2->isChecked())},
        {Setup, HideOnStart.name, flag(CheckBox3->isChecked())},
    };
}

void TForm1::saveReturned(std::exception_ptr error) {
    const QPointer<QWidget> focus = std::exchange(m_focusDuringSave, nullptr);
    if (error) {
        // Button2 stays off: this run saves no more, and its tooltip says why.
        tk::ProfileWriteError refusal("");
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            refusal = tk::ProfileWriteError::of(e);
        }
        // Another program's lock is no failure of the file: saving stays possible.
        if (refusal.why() == tk::ProfileWriteError::Why::Locked)
            Button2->setEnabled(true);
        else
            noteSaveRefusal(refusal);
        if (m_serviceView) {
            setStatusText(Texts::StatusIniWrite);
            serviceButtons();
            TrayNotify(TrayMessage::Modify);
        } else {
            m_session->setStatus(Texts::StatusIniWrite);
        }
        record(EventKind::SaveFailed, IniFileName.toStdString() +
                                          ": the settings were not saved (" + refusal.what() + ")");
        return;
    }
    // The port and pulse length of the start-up are written over now; a view
    // of the service saved only its own options.
    if (HeldBackWrites* heldBack = m_session->heldBack(); heldBack && !m_serviceView)
        heldBack->cancel();
    Button2->setEnabled(true);
    if (m_serviceView)
        serviceButtons();
    if (focus && focusWidget() == focus)
        Button2->setFocus();
}

bool TForm1::saving() const {
    return m_saver->busy();
}

bool TForm1::finishSave(int ms) {
    return m_saver->finish(ms);
}

bool TForm1::writingHeldBack() const {
    const HeldBackWrites* heldBack = m_session->heldBack();
    return heldBack && heldBack->writing();
}
