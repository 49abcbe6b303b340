#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

// How long any wait in the tests goes on before it calls the wait a hang: far
// beyond what the slowest machine, loaded or under a sanitizer, takes for what
// is awaited, so that it fails only on a real hang, never on speed.
inline constexpr int HangGuardMs = 120000;

// Runs the event loop until done() holds: a guard against a hang, not a
// timing bound.
template <typename F> bool eventually(F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > HangGuardMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
