#pragma once

#include "PictureSizes.h"

#include <QIcon>
#include <QPixmap>

// One of the program's pictures (resources/NAME.svg, drawn at build time) at
// the given logical size, sharp on the given device pixel ratio where it was
// drawn for it. An unknown picture gives a transparent one.
QPixmap renderPicture(const char* name, int width, int height, qreal dpr = 1.0);

// The picture as an icon, in every size a desktop asks for.
QIcon renderIcon(const char* name);
