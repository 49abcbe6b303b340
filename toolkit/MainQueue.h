#pragma once

#include "WorkQueue.h"

#include <QObject>

class QSocketNotifier;

namespace tk {

// Work handed to the thread that made this queue (the user-interface thread),
// from any thread, run from its Qt event loop. A nested loop that an item
// opens (a message box, a menu) runs the items behind it and every later
// post, in order. An item's exception goes to the application's notify(),
// and the items behind it still run.
class MainQueue final : public QObject {
    Q_OBJECT
public:
    explicit MainQueue(QObject* parent = nullptr);
    ~MainQueue() override;

    void post(std::function<void()> work) { m_queue.post(std::move(work)); }
    // On its own thread, when whoever the items are for is gone: what is
    // still queued and all that is posted later is dropped there, unrun.
    void close() { m_closed = true; }

private:
    WorkQueue m_queue;
    QSocketNotifier* m_notifier = nullptr;
    bool m_closed = false;
};

} // namespace tk
