#pragma once

#include "LedPainter.h"
#include "ServiceClient.h"
#include "TrayIcon.h"
#include "monitor/EventLog.h"
#include "monitor/MonitorHost.h"
#include "monitor/MonitorSession.h"
#include "monitor/PulseMonitor.h"
#include "settings/ProfileSave.h"
#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <QIcon>
#include <QPointer>

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QStatusBar;
class DesktopNotifier;
class LedShape;
class StateImage;
class TypingLimit;
namespace tk {
class ProfileFile;
class ProfileSaveThread;
class ProfileWriteError;
} // namespace tk

// The main window. Controls keep their designed names; the behaviour lives in
// the handlers below, split over Unit1*.cpp by concern.
class TForm1 : public QWidget, private MonitorSession::View, private ServiceClient::Listener {
    Q_OBJECT
public:
    // What the window needs from the machine, replaceable in tests.
    struct Services {
        // False when the alarm cannot be heard at all.
        std::function<bool()> beep;
        std::function<std::unique_ptr<MonitorHost>()> makeMonitor;
        std::function<std::unique_ptr<TrayIcon>()> makeTray;
        // Where every event goes: the journal, or standard error.
        EventHub::Sink log;
        // The desktop's notifications of the alarm; null for none.
        std::function<std::unique_ptr<DesktopNotifier>(tk::Clock&)> makeNotifier;
        // Asks for real-time scheduling of the pulse; null for none.
        std::function<void(MonitorHost&, QObject*, std::function<void(bool, std::string)>)>
            realtime;
        // The standard error box; tests stand in for its modal loop.
        std::function<void(std::exception_ptr)> showError;
        // Ends the program's event loop with this status.
        std::function<void(int status)> quit;
        // What the settings file asks of the system; tests watch the waits for its lock.
        tk::ProfileHooks profileHooks = {};
        // How long closing waits for a save under way.
        int saveWaitAtCloseMs = SaveWaitAtCloseMs;
        // Asks for the user's attention (the urgency hint); null for Qt's own.
        std::function<void(QWidget*)> alert;
        // The service on the system bus, which the window shows once it is
        // there; null for none.
        std::function<std::unique_ptr<ServiceClient>(ServiceClient::Listener&)> makeServiceClient;
    };
    static Services systemServices();
    // An error that nothing caught, with no window to tell: one error event in
    // the program's log, then the standard error box.
    static void logError(std::exception_ptr error);
    // The same with the window's own log and box.
    void showError(std::exception_ptr error);

    explicit TForm1(tk::Clock& clock, Services services = systemServices(),
                    QWidget* parent = nullptr);
    ~TForm1() override;

    using DisplayState = PulseMonitor::State;
    // The monitor's state as the window last heard it (the pictures show it as
    // of the last ShowStatusIcon).
    DisplayState displayState() const {
        return m_serviceView ? m_serviceState : m_session->state();
    }
    // The window shows the service's monitor instead of running its own.
    bool showsService() const { return m_serviceView; }

    QString statusText() const;
    void setStatusText(const QString& text);

    // The pulse, on a thread of its own: the window reaches it only through
    // monitorCall(), which runs the work there and waits for it.
    void monitorCall(const std::function<void(PulseMonitor&)>& work) {
        m_session->host().call(work);
    }
    // After the window has closed: the notify commands under way may finish
    // and be logged, for at most this long.
    void waitForNotifyCommands(int ms);

    // Status display
    void ShowStatusIcon();
    void CheckBox1Click();

    // Tray presence
    enum class TrayMessage { Add, Modify, Delete };
    bool TrayNotify(TrayMessage message);
    QIcon TrayIconHandle() const;
    QString TrayTipText() const;
    static constexpr int TrayTipLimit = 127;
    void WMTrayIcon(TrayIcon::Click click);
    void Timer3Timer();
    void AppMinimize();
    void PopupMenu_HideClick();
    void PopupMenu_ShowClick();
    void PopupMenu_ExitClick();
    // Whether an icon in the notification area can bring a hidden window back,
    // at this moment: tray hosts come and go.
    bool trayIconShown() const { return m_trayAdded && m_tray->shown(); }
    // How long a hidden window waits for a lost tray host to come back before
    // it shows itself.
    static constexpr int TrayReturnMs = 3000;
    // How long, from the start-up tick, a window that is to hide at start waits
    // for a tray host: at login the panel often comes after the programs.
    static constexpr int TrayAwaitMs = 10000;

    // Commands
    void Button1Click();
    void Button2Click();
    // The save of "Použít jako default" runs on a thread of its own; its
    // outcome is shown when it returns.
    bool saving() const;
    // Waits up to ms (for good when negative) for the save under way and shows
    // its outcome; true when none is left under way.
    bool finishSave(int ms);
    // A try of the start-up's held-back writes is under way on its thread.
    bool writingHeldBack() const;
    // Closing waits this long for a save under way: less than the pulse's
    // guard allows a silent window, so the wait never stops the pulse.
    static constexpr int SaveWaitAtCloseMs = 3000;
    static_assert(SaveWaitAtCloseMs < PulseMonitor::MinAnswerLimitMs);

    // The file name as the settings are kept, in the working directory.
    static const QString IniFileName;
    // Typing into the pulse-length box stops at this many characters.
    static constexpr int PulseBoxLimit = 5;
    void setPulseText(const QString& text);

    bool HideOnStartPending = false;
    // Shared with the thread of a save under way.
    std::shared_ptr<tk::ProfileFile> IniFile;

    // " Nastavení: ", around every control but the status bar.
    QGroupBox* GroupBox1 = nullptr;
    // The port, COM1 to COM4: the list's index plus one.
    QComboBox* ComboBox1 = nullptr;
    // The pulse length in ms.
    QLineEdit* Edit1 = nullptr;
    // "out:", left of Shape2.
    QLabel* Label1 = nullptr;
    // "in:", left of Shape1.
    QLabel* Label2 = nullptr;
    // "ms", after Edit1.
    QLabel* Label3 = nullptr;
    // "Sledování": the LEDs show the line; off, both rest in the neutral colour.
    QCheckBox* CheckBox1 = nullptr;
    // "Výstraha zvukem": the alarm beeps.
    QCheckBox* CheckBox2 = nullptr;
    // "Při startu schovat": hidden at start-up, if a tray icon can bring it back.
    QCheckBox* CheckBox3 = nullptr;
    // The wiring picture.
    QLabel* Image1 = nullptr;
    // The state pictures, one place, one shown: OK, stopped, alarm.
    StateImage* Image2 = nullptr;
    StateImage* Image3 = nullptr;
    StateImage* Image4 = nullptr;
    // Never shown: the tray's pictures, one for each state; the icon itself is
    // rendered anew from the same pictures, at every size.
    QLabel* TrayIconOK = nullptr;
    QLabel* TrayIconSTOP = nullptr;
    QLabel* TrayIconWarn = nullptr;
    // The "in" LED: the echo on DSR; it follows the pulse while the echo is
    // right and stays white while it is not.
    LedShape* Shape1 = nullptr;
    // The "out" LED: the pulse on DTR.
    LedShape* Shape2 = nullptr;
    // "Použít": applies the port and the pulse length; Enter presses it unless
    // another button has the focus.
    QPushButton* Button1 = nullptr;
    // "Použít jako default": applies, and if that works saves all five settings.
    QPushButton* Button2 = nullptr;
    // The status text, with why the port did not open as its tooltip.
    QStatusBar* StatusBar1 = nullptr;

    // The tray icon's menu: "Skrýt", "Zobrazit", "Ukončit".
    QMenu* PopupMenu1 = nullptr;
    // Enabled while the window is shown.
    QAction* PopupMenu_Hide = nullptr;
    // Enabled while the window is hidden.
    QAction* PopupMenu_Show = nullptr;
    // The separator above "Ukončit".
    QAction* N1 = nullptr;
    // Closes the window, which ends the program.
    QAction* PopupMenu_Exit = nullptr;
    // The same actions in a menu of its own, never given to the tray, for
    // hosts that ask for the menu to be popped up.
    QMenu* PopupMenu2 = nullptr;

    // Two jobs: the start-up hide at its first tick, 100 ms after the window is
    // made; then the 250 ms within which a second click on the tray icon
    // shows or hides the window.
    tk::Timer Timer3;

    static const QColor LedHigh;
    static const QColor LedLow;
    QColor ledNeutral() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // What the session tells the window.
    void showStatus(const QString& text) override;
    void showState(DisplayState state) override;
    void showPortFailure(const QString& tip) override;
    void showPulse(bool level, bool echoOk) override;
    void beep() override;
    void attention() override;
    void saveRefused(const tk::ProfileWriteError& refusal) override;
    void pulseFailed(std::exception_ptr error) override;
    void record(EventKind kind, std::string message);

    // What the service tells the window.
    void serviceShown(const bus::State& state) override;
    void serviceChanged(const bus::State& state) override;
    void serviceGone() override;
    void follow(const bus::State& state, bool fresh);
    void serviceNotice(EventKind kind);
    void sendToService(bool saveAsDefault);
    // The window's own options as "Použít jako default" saves them.
    std::vector<tk::ProfileEdit> optionEdits() const;
    void serviceButtons();
    void serviceLeds();
    // The LEDs as the pulse's state is now, or as the service's lines were last.
    void showLedsNow();
    // Whether the pulse's thread draws the LEDs (LedPainter), and where: set
    // up, moved, or taken back as the window's state asks.
    void followLeds();
    bool ledFrame(LedPainter::Frame& frame);
    void takeLedsBack();
    void ledsTakenBack();
    // The beep and the attention, whoever asked for them.
    void sound();
    void alert();

    // Apply, and then afterward once its outcome is shown; the pulse's thread
    // may answer only after this has returned.
    void applyThen(std::function<void()> afterward);
    void createControls();
    void describeControls();
    void startUp();
    void saveReturned(std::exception_ptr error);
    // "Použít jako default" off for good, saying why.
    void noteSaveRefusal(const tk::ProfileWriteError& refusal);
    void FormCreate();
    void FormClose();
    void FormDestroy();
    void FormShow();
    void FormHide();
    void createPopupMenu();
    void showInFront();
    void trayShownChanged();
    void trayLostTimer();

    tk::Clock& m_clock;
    Services m_services;
    std::unique_ptr<DesktopNotifier> m_desktop;
    // Drawing the LEDs from the pulse's thread: null while the window's
    // thread draws them. It goes after the session, whose thread calls it.
    std::unique_ptr<LedPainter> m_ledPainter;
    // The monitor, its events and settings; it goes before the notifier it tells.
    std::unique_ptr<MonitorSession> m_session;
    std::unique_ptr<tk::ProfileSaveThread> m_saver;
    // Where disabling Button2 for a save moved the focus; it goes back after a
    // save that worked, unless the user moved it on meanwhile.
    QPointer<QWidget> m_focusDuringSave;
    QLabel* m_statusLabel = nullptr;
    TypingLimit* m_pulseLimit = nullptr;
    std::unique_ptr<TrayIcon> m_tray;
    bool m_trayAdded = false;
    // What the icon was last given, so that an unchanged picture and tip cost
    // no round trip to the tray host.
    qint64 m_trayIconKey = 0;
    QString m_trayTip;
    bool m_trayModified = false;
    tk::Timer m_trayLost;
    // Running while the start-up hide waits for a tray host.
    tk::Timer m_trayAwaited;
    bool m_minimizeHandlerInstalled = false;
    // Handed back and not yet let go by the pulse's thread.
    bool m_ledPainterLeaving = false;
    // The painter failed: not made again until what it depends on changes.
    bool m_ledPainterFailed = false;
    // The log said that the alarm is silent.
    bool m_toldSilent = false;
    // By DisplayState; each picture is made when the tray first shows it.
    mutable QIcon m_trayPictures[3];
    const char* m_trayPictureNames[3] = {};
    // "Použít jako default" cannot save to the user's own file.
    bool m_saveOff = false;

    // Set for good once the service was seen: the window's own port is closed.
    bool m_serviceView = false;
    DisplayState m_serviceState = DisplayState::Stopped;
    // The service's state as last shown; empty while it is not on the bus.
    std::optional<bus::State> m_seen;
    // Apply or SaveAsDefault sent and not answered yet.
    bool m_servicePending = false;
    // The alarm's beeps while the service's alarm stands.
    tk::Timer m_serviceBeep;
    // Last: nothing it reports may reach what is gone.
    std::unique_ptr<ServiceClient> m_serviceClient;
};

// The main window, for as long as the program's event loop runs.
extern TForm1* Form1;
