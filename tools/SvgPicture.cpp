/*
 * Draws through QSvgRenderer onto a cleared image, because a new QImage starts with uninitialised
 * pixels.
 */
#include "SvgPicture.h"

#include <QPainter>
#include <QSvgRenderer>

QImage renderSvg(const QString& file, QSize pixels) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(file);
    if (renderer.isValid()) {
        QPainter painter(&image);
        renderer.render(&painter);
    }
    return image;
}
