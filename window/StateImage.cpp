/*
 * Draws a fixed picture or nothing, by a flag of its own, and sends an accessibility event and a
 * signal when that flag changes.
 */
#include "StateImage.h"

#include <QAccessible>
#include <QPainter>

StateImage::StateImage(const QPixmap& picture, const QString& accessibleName, QWidget* parent)
    : QWidget(parent), m_picture(picture), m_name(accessibleName) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setShown(false);
}

void StateImage::setShown(bool shown) {
    // The accessible name is compared as well as the flag: if only the name is out of step, it is
    // put right below without an event or signal.
    if (shown == m_shown && !accessibleName().isEmpty() == shown)
        return;
    const bool changed = shown != m_shown;
    m_shown = shown;
    // A screen reader finds only the picture that is on.
    setAccessibleName(shown ? m_name : QString());
    update();
    if (!changed)
        return;
    QAccessibleEvent event(this, shown ? QAccessible::ObjectShow : QAccessible::ObjectHide);
    QAccessible::updateAccessibility(&event);
    emit shownChanged(shown);
}

void StateImage::paintEvent(QPaintEvent*) {
    if (!m_shown)
        return;
    QPainter p(this);
    p.drawPixmap(0, 0, m_picture);
}
