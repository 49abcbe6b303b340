// The least a Qt 6 program with this one's presence can be: a window of the
// same size, an icon in the notification area and an open sound context. The
// whole-program benchmark compares the real program's memory with it.
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <canberra.h>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);

    ca_context* sound = nullptr;
    if (ca_context_create(&sound) == CA_SUCCESS)
        ca_context_open(sound);

    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.setFixedSize(337, 262);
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
