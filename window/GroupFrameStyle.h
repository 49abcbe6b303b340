#pragma once

#include <QPixmap>
#include <QProxyStyle>

// Fusion draws a group box's frame from a PNG in Qt's resources and reads it
// through an image reader that first loads every image-format plugin there is
// (JPEG, GIF, SVG ...) to ask whether one of them wants it. This style draws the
// same picture, read once by the built-in PNG reader alone.
//
// For Qt 6.4 alone: it repeats where that version's Fusion puts the frame, which
// later versions changed.
class GroupFrameStyle final : public QProxyStyle {
public:
    // Only with Qt 6.4 and where the application's style is Fusion; else null.
    static GroupFrameStyle* forApplicationStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

private:
    GroupFrameStyle() = default;
    mutable QPixmap m_frame;
};
