/*
 * Turns the compressed pixels built into the program into pixmaps and icons. renderPicture picks
 * an entry by name and size and has unpack inflate it; renderIcon does this for each size in
 * IconSizes, at a ratio of 1.0.
 */
#include "Pictures.h"

#include "PictureData.h"

#include <QByteArray>
#include <QImage>
#include <cstring>

namespace {

QImage unpack(const PictureData& picture) {
    const QByteArray pixels = qUncompress(picture.data, picture.size);
    QImage image(picture.width, picture.height, QImage::Format_ARGB32_Premultiplied);
    // The count must match to the byte, at 4 bytes a pixel: 24 x 24 needs 2304. This keeps the
    // copy below inside the image, and data that fails to decompress ends here too.
    if (image.isNull() || pixels.size() != image.sizeInBytes())
        return QImage();
    std::memcpy(image.bits(), pixels.constData(), static_cast<std::size_t>(pixels.size()));
    return image;
}

} // namespace

QPixmap renderPicture(const char* name, int width, int height, qreal dpr) {
    const QSize wanted(qRound(width * dpr), qRound(height * dpr));
    // The size drawn for this screen; else the largest, scaled to fit.
    const PictureData* best = nullptr;
    for (int i = 0; i < kPictureCount; ++i) {
        const PictureData& p = kPictures[i];
        if (std::strcmp(p.name, name) != 0)
            continue;
        if (QSize(p.width, p.height) == wanted) {
            best = &p;
            break;
        }
        // With widths 16, 64 and 32 and 48 wanted, this settles on 64, which is then scaled down.
        if (!best || p.width > best->width)
            best = &p;
    }
    QImage image = best ? unpack(*best) : QImage();
    if (image.isNull()) {
        image = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    } else if (image.size() != wanted) {
        image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QIcon renderIcon(const char* name) {
    QIcon icon;
    for (int size : IconSizes)
        icon.addPixmap(renderPicture(name, size, size));
    return icon;
}
