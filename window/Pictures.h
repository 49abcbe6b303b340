#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// Renders one of the program's SVG pictures at the given logical size, sharp
// on the given device pixel ratio. An unreadable picture gives a transparent one.
QPixmap renderPicture(const QString& resource, int width, int height, qreal dpr = 1.0);

// The picture as an icon, sharp at every size a desktop asks for.
QIcon renderIcon(const QString& resource);
