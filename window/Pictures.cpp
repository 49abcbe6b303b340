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
    // Panels and task switchers ask for 64 px at most, and a status notifier
    // host gets nothing larger; each bigger size only cost memory, twice over
    // in the window's icon property.
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(renderPicture(resource, size, size));
    return icon;
}
