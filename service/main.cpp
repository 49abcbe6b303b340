// tikovar-service: the monitor with no window, for systemd. "tikovar --service"
// runs this program, which links nothing of the desktop.
#include "Service.h"
#include "monitor/EventLog.h"
#include "toolkit/RealClock.h"
#include "toolkit/Signals.h"
#include "toolkit/Sleep.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdint>
#include <systemd/sd-daemon.h>

int main(int argc, char* argv[]) {
    // Before anything can take long: a signal during start-up still ends it
    // cleanly, and a SIGHUP then is a reload once the start-up is done.
    tk::installEarlySignalHandling(tk::HangUp::Reloads);
    QCoreApplication app(argc, argv);
    JournalLog journal;
    tk::RealClock clock;

    Service::Services services;
    services.host = makeThreadMonitorHost(tk::blockingSleep);
    services.log = [&journal](const Event& e) { journal.record(e); };
    // Nothing at all without NOTIFY_SOCKET.
    services.notify = [](const std::string& message) { sd_notify(0, message.c_str()); };
    std::uint64_t watchdogUs = 0;
    if (sd_watchdog_enabled(0, &watchdogUs) > 0)
        services.watchdogMs = static_cast<std::int64_t>(watchdogUs / 1000);
    services.quit = [](int status) { QCoreApplication::exit(status); };

    Service service(clock, std::move(services));
    clock.setErrorHandler([&service](std::exception_ptr error) { service.failed(error); });
    tk::onSignals([&service](int signal) {
        if (signal == SIGHUP) {
            service.requestReload();
            return;
        }
        service.stop();
        QCoreApplication::exit(0);
    });
    int status = 1;
    try {
        service.start();
        status = QCoreApplication::exec();
    } catch (...) {
        service.failed(std::current_exception());
    }
    service.waitForNotifyCommands(NotifySinks::CommandsAtExitMs);
    journal.flush(1000);
    return status;
}
