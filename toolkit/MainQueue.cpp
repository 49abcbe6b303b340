#include "MainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

namespace tk {

namespace {

// One item on its way through Qt's posted events.
class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(std::function<void()> item) : QEvent(kind()), work(std::move(item)) {}

    static Type kind() {
        static const auto type = static_cast<Type>(registerEventType());
        return type;
    }

    std::function<void()> work;
};

} // namespace

MainQueue::MainQueue(QObject* parent) : QObject(parent) {
    m_notifier = new QSocketNotifier(m_queue.fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { postToLoop(); });
}

MainQueue::~MainQueue() {
    delete m_notifier;
}

void MainQueue::postToLoop() {
    // Nothing runs inside the notifier's activation: the items go on as Qt's
    // posted events, which a nested loop delivers in order, after those before.
    for (auto& work : m_queue.takePosted())
        QCoreApplication::postEvent(this, new WorkEvent(std::move(work)));
}

bool MainQueue::event(QEvent* event) {
    if (event->type() != WorkEvent::kind())
        return QObject::event(event);
    static_cast<WorkEvent*>(event)->work();
    return true;
}

} // namespace tk
