#pragma once

#include <QImage>
#include <QSize>
#include <QString>

// Draws an SVG file over the whole of an image of the given size in pixels.
// Only the build's tools use it: the program carries its pictures drawn.
// An unreadable file gives a transparent image.
QImage renderSvg(const QString& file, QSize pixels);
