#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

namespace tk {

// Work handed to the thread that made this queue (the user-interface thread),
// from any thread. The loop is woken once per batch, not once per item.
class MainQueue final : public QObject {
    Q_OBJECT
public:
    explicit MainQueue(QObject* parent = nullptr);
    ~MainQueue() override;

    void post(std::function<void()> work);

private:
    void runPosted();

    int m_wakeFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
};

} // namespace tk
