#include "MainQueue.h"

#include <QSocketNotifier>

namespace tk {

MainQueue::MainQueue(QObject* parent) : QObject(parent) {
    m_notifier = new QSocketNotifier(m_queue.fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { m_queue.runPosted(); });
}

MainQueue::~MainQueue() {
    delete m_notifier;
}

} // namespace tk
