#pragma once

#include <QIcon>
#include <QPixmap>

// Panels and task switchers ask for 64 px at most, and a status notifier host
// gets nothing larger; each bigger size only cost memory, twice over in the
// window's icon property.
inline constexpr int IconSizes[] = {16, 22, 24, 32, 48, 64};

// One of the program's pictures (resources/NAME.svg, drawn at build time) at
// the given logical size, sharp on the given device pixel ratio where it was
// drawn for it. An unknown picture gives a transparent one.
QPixmap renderPicture(const char* name, int width, int height, qreal dpr = 1.0);

// The picture as an icon, in every size a desktop asks for.
QIcon renderIcon(const char* name);
