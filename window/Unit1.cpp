#include "Unit1.h"

#include "LedShape.h"
#include "Pictures.h"
#include "Texts.h"
#include "serial/serial_lines.h"
#include "toolkit/Beep.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

namespace {

constexpr int ClientWidth = 337;
constexpr int ClientHeight = 262;
constexpr int DefaultPulseMs = 300;

QLabel* pictureLabel(QWidget* parent, const QString& resource, int left, int top, int width,
                     int height) {
    auto* label = new QLabel(parent);
    label->setGeometry(left, top, width, height);
    label->setPixmap(renderPicture(resource, width, height, parent->devicePixelRatioF()));
    return label;
}

} // namespace

TForm1::Services TForm1::systemServices() {
    return {tk::systemBeep, tk::blockingSleep};
}

TForm1::TForm1(tk::Clock& clock, Services services, QWidget* parent)
    : QWidget(parent), Timer1(clock, [this] { Timer1Timer(); }),
      Timer2(clock, [this] { Timer2Timer(); }), m_services(std::move(services)) {
    createControls();
    startUp();
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::createControls() {
    setWindowTitle(Texts::WindowCaption);
    setFixedSize(ClientWidth, ClientHeight);
    // The layout is in pixels for an 11 px sans face; Liberation Sans matches
    // its widths closely, the others are fallbacks.
    QFont face;
    face.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arimo"), QStringLiteral("Arial")});
    face.setPixelSize(11);
    setFont(face);

    GroupBox1 = new QGroupBox(Texts::SettingsGroup, this);
    GroupBox1->setGeometry(8, 8, 321, 225);

    ComboBox1 = new QComboBox(GroupBox1);
    ComboBox1->setGeometry(24, 24, 65, 21);
    ComboBox1->addItems({Texts::PortCom1, Texts::PortCom2, Texts::PortCom3, Texts::PortCom4});
    ComboBox1->setCurrentIndex(-1);

    Edit1 = new QLineEdit(GroupBox1);
    Edit1->setGeometry(152, 24, 41, 21);
    Edit1->setMaxLength(5);

    Label3 = new QLabel(Texts::Milliseconds, GroupBox1);
    Label3->setGeometry(200, 26, 13, 13);

    CheckBox1 = new QCheckBox(Texts::Watching, GroupBox1);
    CheckBox1->setGeometry(232, 26, 73, 17);

    Image1 = pictureLabel(GroupBox1, QStringLiteral(":/wiring.svg"), 32, 56, 162, 112);

    Label2 = new QLabel(Texts::LedIn, GroupBox1);
    Label2->setGeometry(218, 64, 11, 13);
    Shape1 = new LedShape(GroupBox1);
    Shape1->setGeometry(232, 62, 17, 17);
    Label1 = new QLabel(Texts::LedOut, GroupBox1);
    Label1->setGeometry(259, 64, 18, 13);
    Shape2 = new LedShape(GroupBox1);
    Shape2->setGeometry(280, 62, 17, 17);

    TrayIconOK = pictureLabel(GroupBox1, QStringLiteral(":/tray_ok.svg"), 208, 92, 32, 32);
    TrayIconSTOP = pictureLabel(GroupBox1, QStringLiteral(":/tray_stop.svg"), 208, 112, 32, 32);
    TrayIconWarn = pictureLabel(GroupBox1, QStringLiteral(":/tray_warn.svg"), 208, 132, 32, 32);
    for (QLabel* hidden : {TrayIconOK, TrayIconSTOP, TrayIconWarn})
        hidden->hide();

    Image2 = pictureLabel(GroupBox1, QStringLiteral(":/state_ok.svg"), 248, 112, 32, 32);
    Image3 = pictureLabel(GroupBox1, QStringLiteral(":/state_stop.svg"), 248, 112, 32, 32);
    Image4 = pictureLabel(GroupBox1, QStringLiteral(":/state_warn.svg"), 248, 112, 32, 32);
    for (QLabel* state : {Image2, Image3, Image4})
        state->hide();

    Button1 = new QPushButton(Texts::Apply, GroupBox1);
    Button1->setGeometry(8, 184, 75, 25);
    Button2 = new QPushButton(Texts::ApplyAsDefault, GroupBox1);
    Button2->setGeometry(88, 184, 113, 25);

    CheckBox2 = new QCheckBox(Texts::SoundWarning, GroupBox1);
    CheckBox2->setGeometry(208, 180, 105, 17);
    CheckBox3 = new QCheckBox(Texts::HideOnStart, GroupBox1);
    CheckBox3->setGeometry(208, 196, 105, 17);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setGeometry(0, 243, 337, 19);
    StatusBar1->setSizeGripEnabled(false);
    m_statusLabel = new QLabel(StatusBar1);
    StatusBar1->addWidget(m_statusLabel, 1);

    connect(CheckBox1, &QCheckBox::toggled, this, [this] { CheckBox1Click(); });
}

// Until the settings file is read at start-up, the program starts on COM1 at
// the default pulse length.
void TForm1::startUp() {
    ComboBox1->setCurrentIndex(0);
    PortOpen = OpenComPort(1);
    Edit1->setText(QString::number(DefaultPulseMs));
    Timer1.setInterval(DefaultPulseMs);
    Timer2.setInterval(5 * DefaultPulseMs);
    if (PortOpen) {
        Timer1.start();
        setStatusText(Texts::StatusOk);
    } else {
        setStatusText(Texts::StatusDefaultPort);
    }
}

void TForm1::FormCreate() {
    ShowStatusIcon();
}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TForm1::FormClose() {
    if (PortOpen)
        CloseComPort();
    PortOpen = false;
}
