/*
 * Fires due timers whenever the timerfd turns readable.
 */
#include "RealClock.h"

#include <QSocketNotifier>

namespace tk {

RealClock::RealClock(QObject* parent) : QObject(parent) {
    m_notifier = new QSocketNotifier(fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { fireDue(); });
}

RealClock::~RealClock() {
    // The base class closes the descriptor before QObject deletes its children, so the notifier
    // must go first.
    delete m_notifier;
}

} // namespace tk
