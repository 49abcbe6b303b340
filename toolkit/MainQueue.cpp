#include "MainQueue.h"

#include <QSocketNotifier>

namespace tk {

MainQueue::MainQueue(QObject* parent) : QObject(parent) {
    m_notifier = new QSocketNotifier(m_queue.fd(), QSocketNotifier::Read, this);
    // Straight from the notifier: a posted event of Qt's for each item would
    // cost the loop a wake-up of its own and a second pass at every tick.
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        if (m_closed)
            m_queue.takePosted();
        else
            m_queue.runPostedNested();
    });
}

MainQueue::~MainQueue() {
    delete m_notifier;
}

} // namespace tk
