#pragma once

#include <QPixmap>
#include <QString>

// Renders one of the program's SVG pictures at the given logical size, sharp
// on the given device pixel ratio. An unreadable picture gives a transparent one.
QPixmap renderPicture(const QString& resource, int width, int height, qreal dpr = 1.0);
