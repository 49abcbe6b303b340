// Renders an SVG picture to a PNG of the given size, for the icon theme.
//   render_icon INPUT.svg SIZE OUTPUT.png
#include "window/SvgPicture.h"

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render_icon INPUT.svg SIZE OUTPUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int size = std::atoi(argv[2]);
    const QImage image = renderSvg(QString::fromLocal8Bit(argv[1]), QSize(size, size));
    return image.save(QString::fromLocal8Bit(argv[3]), "PNG") ? 0 : 1;
}
