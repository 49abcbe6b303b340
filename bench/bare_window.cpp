// The least a Qt 6 program with this one's presence can be: a window of the
// same size, an icon in the notification area and an open sound context. The
// whole-program benchmark compares the real program's memory with it.
//
// With --controls the window also holds Qt's own controls with texts, laid
// out as the program's are, and nothing of the program: what drawing text and
// controls costs by itself.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstring>

namespace {

void addControls(QWidget& window) {
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    font.setPixelSize(11);
    window.setFont(font);
    auto* box = new QGroupBox(QStringLiteral("Nastavení:"), &window);
    box->setGeometry(8, 8, 321, 225);
    auto* port = new QComboBox(box);
    port->addItems({QStringLiteral("COM1"), QStringLiteral("COM2")});
    port->setGeometry(24, 24, 65, 21);
    auto* pulse = new QLineEdit(QStringLiteral("300"), box);
    pulse->setGeometry(152, 24, 41, 21);
    (new QLabel(QStringLiteral("ms"), box))->move(200, 26);
    (new QCheckBox(QStringLiteral("Sledování"), box))->setGeometry(232, 26, 73, 17);
    (new QPushButton(QStringLiteral("Použít"), box))->setGeometry(16, 184, 75, 25);
    (new QCheckBox(QStringLiteral("Výstraha zvukem"), box))->setGeometry(208, 176, 105, 17);
    auto* status = new QStatusBar(&window);
    status->setGeometry(0, 243, 337, 19);
    status->showMessage(QStringLiteral("OK ..."));
}

} // namespace

#include <canberra.h>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);

    ca_context* sound = nullptr;
    if (ca_context_create(&sound) == CA_SUCCESS)
        ca_context_open(sound);

    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.setFixedSize(337, 262);
    if (argc > 1 && std::strcmp(argv[1], "--controls") == 0)
        addControls(window);
    window.show();

    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    {
        QPainter p(&picture);
        p.setBrush(Qt::green);
        p.drawEllipse(1, 1, 14, 14);
    }
    QSystemTrayIcon tray{QIcon(picture)};
    tray.setToolTip(QStringLiteral("bare window"));
    tray.show();

    const int result = QApplication::exec();
    if (sound)
        ca_context_destroy(sound);
    return result;
}
