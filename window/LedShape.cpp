#include "LedShape.h"

#include <QAccessible>
#include <QPainter>

LedShape::LedShape(QWidget* parent) : QWidget(parent), m_color(palette().color(QPalette::Light)) {}

void LedShape::setColor(const QColor& color) {
    if (color == m_color)
        return;
    const bool wasLit = isLit();
    m_color = color;
    update();
    if (wasLit != isLit() && QAccessible::isActive()) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

void LedShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(m_color);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}
