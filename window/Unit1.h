#pragma once

#include "TrayIcon.h"
#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <QIcon>

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QStatusBar;
class LedShape;
class StateImage;
class TypingLimit;
namespace tk {
class ProfileFile;
class ProfileText;
} // namespace tk

// The main window. Controls keep their designed names; the behaviour lives in
// the handlers below, split over Unit1*.cpp by concern.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // What the window needs from the machine, replaceable in tests.
    struct Services {
        std::function<void()> beep;
        std::function<void(int ms)> sleep;
        std::function<std::unique_ptr<TrayIcon>()> makeTray;
    };
    static Services systemServices();

    explicit TForm1(tk::Clock& clock, Services services = systemServices(),
                    QWidget* parent = nullptr);
    ~TForm1() override;

    enum class DisplayState { Stopped, Running, Alarm };
    // The state the timers are in now (the pictures show it as of the last
    // ShowStatusIcon).
    DisplayState displayState() const;

    QString statusText() const;
    void setStatusText(const QString& text);

    // Monitor
    // Timer1 to the pulse length, Timer2 to its alarm wait; nothing is started.
    void SetPulseLength(int pulseMs);
    void StartMonitoring(int pulseMs);
    void Timer1Timer();
    void Timer2Timer();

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
    // Whether an icon in the notification area can bring a hidden window back.
    bool trayIconShown() const { return m_trayAdded; }

    // Commands
    void Button1Click();
    void Button2Click();

    // The file name as the settings are kept, in the working directory.
    static const QString IniFileName;
    // Typing into the pulse-length box stops at this many characters.
    static constexpr int PulseBoxLimit = 5;
    void setPulseText(const QString& text);

    bool PortOpen = false;
    bool PulseLevel = false;
    bool MismatchLevel = false;
    bool HideOnStartPending = false;
    std::unique_ptr<tk::ProfileFile> IniFile;

    QGroupBox* GroupBox1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QLabel* Image1 = nullptr;
    StateImage* Image2 = nullptr;
    StateImage* Image3 = nullptr;
    StateImage* Image4 = nullptr;
    QLabel* TrayIconOK = nullptr;
    QLabel* TrayIconSTOP = nullptr;
    QLabel* TrayIconWarn = nullptr;
    LedShape* Shape1 = nullptr;
    LedShape* Shape2 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QStatusBar* StatusBar1 = nullptr;

    QMenu* PopupMenu1 = nullptr;
    QAction* PopupMenu_Hide = nullptr;
    QAction* PopupMenu_Show = nullptr;
    QAction* N1 = nullptr;
    QAction* PopupMenu_Exit = nullptr;

    tk::Timer Timer1;
    tk::Timer Timer2;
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
    void createControls();
    void describeControls();
    void startUp();
    void loadPortDevices(const tk::ProfileText& ini);
    void startFromSettings(QString portText, QString intervalText);
    void startFromFallback();
    void disableSavingOnError(const std::function<void()>& write);
    void FormCreate();
    void FormClose();
    void FormDestroy();
    void FormShow();
    void FormHide();
    void createPopupMenu();
    void showInFront();

    Services m_services;
    QLabel* m_statusLabel = nullptr;
    TypingLimit* m_pulseLimit = nullptr;
    std::unique_ptr<TrayIcon> m_tray;
    bool m_trayAdded = false;
    bool m_minimizeHandlerInstalled = false;
    QIcon m_trayPictures[3]; // by DisplayState
};

// The main window, for as long as the program's event loop runs.
extern TForm1* Form1;
