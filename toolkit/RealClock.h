#pragma once

#include "Clock.h"

#include <QObject>

class QSocketNotifier;

namespace tk {

// Fires timers from the Qt event loop on CLOCK_MONOTONIC deadlines. One timerfd,
// armed with the earliest absolute deadline, wakes the loop with sub-millisecond
// precision (Qt's own timers round to whole milliseconds).
class RealClock final : public QObject, public Clock {
    Q_OBJECT
public:
    explicit RealClock(QObject* parent = nullptr);
    ~RealClock() override;

    Nanos now() const override;

protected:
    void armedChanged() override;

private:
    void onWake();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    Nanos m_armedFor{-1};
};

} // namespace tk
