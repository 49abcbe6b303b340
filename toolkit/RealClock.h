#pragma once

#include "TimerFdClock.h"

#include <QObject>

class QSocketNotifier;

namespace tk {

// Fires timers from the Qt event loop of the thread that made it (Qt's own
// timers round to whole milliseconds).
class RealClock final : public QObject, public TimerFdClock {
    Q_OBJECT
public:
    explicit RealClock(QObject* parent = nullptr);
    ~RealClock() override;

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace tk
