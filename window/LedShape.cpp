#include "LedShape.h"

#include <QPainter>

LedShape::LedShape(QWidget* parent) : QWidget(parent), m_color(palette().color(QPalette::Light)) {}

void LedShape::setColor(const QColor& color) {
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void LedShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(m_color);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}
