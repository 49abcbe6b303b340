// The window's design, Apply and closing.
#include "Unit1.h"

#include "Accessibility.h"
#include "Application.h"
#include "Beep.h"
#include "DesktopNotifier.h"
#include "GroupFrameStyle.h"
#include "LedShape.h"
#include "Pictures.h"
#include "Realtime.h"
#include "ServiceClient.h"
#include "StateImage.h"
#include "Texts.h"
#include "TypingLimit.h"
#include "monitor/PortFailure.h"
#include "monitor/Settings.h"
#include "settings/ProfileFile.h"
#include "settings/ProfileSaveThread.h"
#include "toolkit/IntegerText.h"
#include "toolkit/Sleep.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr int ClientWidth = 337;
constexpr int ClientHeight = 262;

QLabel* pictureLabel(QWidget* parent, const char* name, const char* picture, int left, int top,
                     int width, int height) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(left, top, width, height);
    label->setPixmap(renderPicture(picture, width, height, parent->devicePixelRatioF()));
    return label;
}

template <typename W>
W* named(W* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QLabel* textLabel(QWidget* parent, const char* name, const QString& text, int left, int top,
                  int width, int height) {
    return named(new QLabel(text, parent), name, left, top, width, height);
}

// A label that sizes itself to its text from its top-left corner.
QLabel* fittedLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
    QLabel* label = textLabel(parent, name, text, left, top, 0, 0);
    label->adjustSize();
    label->move(left, top);
    return label;
}

} // namespace

namespace {

// One log for the program's life; it outlives every window.
JournalLog& programJournal() {
    static JournalLog* journal = new JournalLog;
    return *journal;
}

} // namespace

TForm1::Services TForm1::systemServices() {
    return {systemBeep,
            [] { return makeThreadMonitorHost(tk::blockingSleep); },
            makeSystemTrayIcon,
            [](const Event& e) { programJournal().record(e); },
            DesktopNotifier::forSessionBus,
            requestPulseRealtime,
            &TApplication::ShowException,
            [](int status) { QCoreApplication::exit(status); },
            {},
            SaveWaitAtCloseMs,
            {},
            [](ServiceClient::Listener& listener) {
                return std::make_unique<ServiceClient>(listener);
            }};
}

void TForm1::logError(std::exception_ptr error) {
    Event e;
    e.kind = EventKind::Error;
    e.message = errorText(error);
    programJournal().record(e);
    TApplication::ShowException(error);
    // The program may end next; the log must not lose the entry.
    programJournal().flush(1000);
}

void TForm1::showError(std::exception_ptr error) {
    record(EventKind::Error, errorText(error));
    if (m_services.showError)
        m_services.showError(error);
}

TForm1::TForm1(tk::Clock& clock, Services services, QWidget* parent)
    : QWidget(parent), Timer3(clock, [this] { Timer3Timer(); }), m_clock(clock),
      m_services(std::move(services)),
      m_session(std::make_unique<MonitorSession>(clock, m_services.makeMonitor(), m_services.log)),
      m_saver(std::make_unique<tk::ProfileSaveThread>()),
      m_trayLost(clock, [this] { trayLostTimer(); }),
      m_trayAwaited(clock, [this] { m_trayAwaited.stop(); }),
      m_serviceBeep(clock, [this] { sound(); }) {
    m_session->setView(this);
    // Counting from the window's creation; the start-up hide comes at its first tick.
    Timer3.setInterval(100);
    Timer3.start();
    createControls();
    createPopupMenu();
    describeControls();
    startUp();
    FormCreate();
    // The window starts as it would alone; the service, once the bus shows it,
    // takes over.
    if (m_services.makeServiceClient) {
        m_serviceClient = m_services.makeServiceClient(*this);
        if (m_serviceClient)
            m_serviceClient->watchLines(CheckBox1->isChecked());
    }
}

TForm1::~TForm1() {
    // The pulse's thread may call the painter until it has let go; if that
    // thread is held past the commands' bound, the painter is left to the
    // program's end.
    if (m_ledPainter &&
        !m_session->host().command([](PulseMonitor& m) { m.setLedSink(nullptr); }, nullptr))
        (void)m_ledPainter.release();
    m_serviceClient.reset();
    FormDestroy();
    m_session->setView(nullptr);
}

void TForm1::createControls() {
    // Before any control exists: Qt keeps the first interface it makes for one.
    Accessibility::install();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(Texts::WindowCaption);
    setWindowIcon(renderIcon("tikovar"));
    // Fixed size with close and minimise only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(ClientWidth, ClientHeight);
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    // The layout is in pixels for an 11 px sans face; Liberation Sans matches
    // its widths closely, the others are fallbacks.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arimo"), QStringLiteral("Arial")});
    font.setPixelSize(11);
    setFont(font);

    GroupBox1 = named(new QGroupBox(Texts::SettingsGroup, this), "GroupBox1", 8, 8, 321, 225);
    if (GroupFrameStyle* style = GroupFrameStyle::forApplicationStyle()) {
        style->setParent(GroupBox1);
        GroupBox1->setStyle(style);
    }

    ComboBox1 = named(new QComboBox(GroupBox1), "ComboBox1", 24, 24, 65, 21);
    ComboBox1->addItems({Texts::PortCom1, Texts::PortCom2, Texts::PortCom3, Texts::PortCom4});
    ComboBox1->setCurrentIndex(-1);

    Edit1 = named(new QLineEdit(GroupBox1), "Edit1", 152, 24, 41, 21);
    m_pulseLimit = new TypingLimit(Edit1, PulseBoxLimit);

    // Sized to its text, as the design's own is: "ms" is wider in these faces
    // than the 13 px it measured.
    Label3 = fittedLabel(GroupBox1, "Label3", Texts::Milliseconds, 200, 26);
    CheckBox1 = named(new QCheckBox(Texts::Watching, GroupBox1), "CheckBox1", 232, 26, 73, 17);

    Image1 = pictureLabel(GroupBox1, "Image1", "wiring", 32, 56, 162, 112);

    Label2 = textLabel(GroupBox1, "Label2", Texts::LedIn, 218, 64, 11, 13);
    Shape1 = named(new LedShape(m_clock, GroupBox1), "Shape1", 232, 62, 17, 17);
    Label1 = textLabel(GroupBox1, "Label1", Texts::LedOut, 259, 64, 18, 13);
    Shape2 = named(new LedShape(m_clock, GroupBox1), "Shape2", 280, 62, 17, 17);

    // Never shown: they hold the tray's pictures, one for each display state.
    const auto trayPicture = [this](const char* name, const char* picture, int top,
                                    DisplayState state) {
        m_trayPictureNames[static_cast<int>(state)] = picture;
        QLabel* label = pictureLabel(GroupBox1, name, picture, 208, top, 32, 32);
        label->hide();
        return label;
    };
    TrayIconOK = trayPicture("TrayIconOK", "tray_ok", 92, DisplayState::Running);
    TrayIconSTOP = trayPicture("TrayIconSTOP", "tray_stop", 112, DisplayState::Stopped);
    TrayIconWarn = trayPicture("TrayIconWarn", "tray_warn", 132, DisplayState::Alarm);

    const auto stateImage = [this](const char* name, const char* pictureName,
                                   const QString& accessibleName) {
        const QPixmap picture = renderPicture(pictureName, 32, 32, GroupBox1->devicePixelRatioF());
        return named(new StateImage(picture, accessibleName, GroupBox1), name, 248, 112, 32, 32);
    };
    Image2 = stateImage("Image2", "state_ok", Texts::AccessibleStateOk);
    Image3 = stateImage("Image3", "state_stop", Texts::AccessibleStateStop);
    Image4 = stateImage("Image4", "state_warn", Texts::AccessibleStateWarn);

    Button1 = named(new QPushButton(Texts::Apply, GroupBox1), "Button1", 8, 184, 75, 25);
    Button1->setDefault(true);
    Button2 = named(new QPushButton(Texts::ApplyAsDefault, GroupBox1), "Button2", 88, 184, 113, 25);

    CheckBox2 =
        named(new QCheckBox(Texts::SoundWarning, GroupBox1), "CheckBox2", 208, 180, 105, 17);
    CheckBox3 = named(new QCheckBox(Texts::HideOnStart, GroupBox1), "CheckBox3", 208, 196, 105, 17);

    StatusBar1 = named(new QStatusBar(this), "StatusBar1", 0, 243, 337, 19);
    StatusBar1->setSizeGripEnabled(false);
    m_statusLabel = new QLabel(StatusBar1);
    m_statusLabel->setObjectName(QStringLiteral("StatusText"));
    StatusBar1->addWidget(m_statusLabel, 1);

    setTabOrder(GroupBox1, CheckBox1);
    setTabOrder(CheckBox1, ComboBox1);
    setTabOrder(ComboBox1, Edit1);
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, CheckBox2);
    setTabOrder(CheckBox2, CheckBox3);

    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(ClientWidth / 2, ClientHeight / 2));

    connect(CheckBox1, &QCheckBox::toggled, this, [this] { CheckBox1Click(); });
    // Queued: a face may change while it is being painted.
    for (LedShape* led : {Shape1, Shape2}) {
        connect(
            led, &LedShape::drawingChanged, this,
            [this] {
                m_ledPainterFailed = false;
                followLeds();
            },
            Qt::QueuedConnection);
    }
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
}

void TForm1::describeControls() {
    const auto name = [](QWidget* w, const QString& text) { w->setAccessibleName(text); };
    name(this, Texts::WindowCaption);
    name(GroupBox1, Texts::SettingsGroup.trimmed());
    name(ComboBox1, Texts::AccessiblePort);
    name(Edit1, Texts::AccessiblePulseLength);
    name(Label1, Texts::LedOut);
    name(Label2, Texts::LedIn);
    name(Label3, Texts::Milliseconds);
    name(CheckBox1, Texts::Watching);
    name(CheckBox2, Texts::SoundWarning);
    name(CheckBox3, Texts::HideOnStart);
    name(Button1, Texts::Apply);
    name(Button2, Texts::ApplyAsDefault);
    name(Image1, Texts::AccessibleWiring);
    name(TrayIconOK, Texts::AccessibleTrayOk);
    name(TrayIconSTOP, Texts::AccessibleTrayStop);
    name(TrayIconWarn, Texts::AccessibleTrayWarn);
    name(Shape1, Texts::AccessibleInLed);
    name(Shape2, Texts::AccessibleOutLed);
    // The status label keeps its text as its name, so that it is read out.
    name(StatusBar1, Texts::AccessibleStatus);
    // When the alarm comes or clears; queued, so that the status text is final.
    connect(
        Image4, &StateImage::shownChanged, this, [this] { Accessibility::announce(m_statusLabel); },
        Qt::QueuedConnection);
}

void TForm1::Button1Click() {
    if (m_serviceView) {
        sendToService(false);
        return;
    }
    applyThen({});
}

void TForm1::applyThen(std::function<void()> afterward) {
    m_session->apply(ComboBox1->currentIndex() + 1, Edit1->text(),
                     [afterward = std::move(afterward)](const MonitorSession::Outcome&) {
                         if (afterward)
                             afterward();
                     });
}

void TForm1::showPortFailure(const QString& tip) {
    if (m_serviceView)
        return;
    m_statusLabel->setToolTip(tip);
    m_statusLabel->setAccessibleDescription(tip);
}

void TForm1::record(EventKind kind, std::string message) {
    m_session->record(kind, std::move(message));
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // Enter presses the focused button, else the default one. Edits, lists and
    // check boxes pass Enter on to here.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        (focused ? focused : Button1)->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
    // The main window closing ends the program, hidden or not.
    QCoreApplication::quit();
}

void TForm1::FormClose() {
    // A save under way ends first, as it did when it ran on this thread; but a
    // share that hangs for good must not keep the program from ending. The save
    // is all or nothing, so leaving it behind leaves the old file or the new.
    if (!finishSave(m_services.saveWaitAtCloseMs))
        record(EventKind::SaveFailed, IniFileName.toStdString() +
                                          ": the save had not returned when the program ended; "
                                          "the file holds the old settings or the new");
    // The settings file needs no flush: every write is on disk when it returns.
    // A view of the service closed its own port when it became one.
    if (!m_serviceView)
        m_session->stop();
}

void TForm1::waitForNotifyCommands(int ms) {
    m_session->waitForNotifyCommands(ms);
}

void TForm1::setPulseText(const QString& text) {
    m_pulseLimit->setTextWhole(text);
}
