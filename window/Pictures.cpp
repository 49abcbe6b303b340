#include "Pictures.h"

#include <QPainter>
#include <QSvgRenderer>

QPixmap renderPicture(const QString& resource, int width, int height, qreal dpr) {
    QPixmap pixmap(qRound(width * dpr), qRound(height * dpr));
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QIcon renderIcon(const QString& resource) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(renderPicture(resource, size, size));
    return icon;
}
