#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

// Runs the event loop until done() holds: a guard against a hang, not a
// timing bound.
template <typename F> bool eventually(F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
