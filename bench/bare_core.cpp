// The least a Qt 6 program without a display can be: a QCoreApplication whose
// one timer fires every pulse length and does nothing. The whole-program
// benchmark compares the service's memory with it.
//
// Built twice: bare_core as that, and bare_core_journal, which links libsystemd
// too and sends one journal entry at start, as any service that logs does.
//
//   bare_core [PULSE_MS]      (100 by default; runs until SIGTERM)
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>

#ifdef BARE_CORE_JOURNAL
#include <systemd/sd-journal.h>
#endif

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
#ifdef BARE_CORE_JOURNAL
    sd_journal_send("MESSAGE=bare core started", "PRIORITY=6", nullptr);
#endif
    QTimer tick;
    // As precise as the pulse's own timer, so that it wakes as often.
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(argc > 1 ? std::atoi(argv[1]) : 100);
    int ticks = 0;
    QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start();
    return QCoreApplication::exec();
}
