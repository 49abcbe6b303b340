// tikovar-service: the monitor with no window, for systemd. "tikovar --service"
// runs this program, which links nothing of the desktop.
#include "ListPorts.h"
#include "Service.h"
#include "StatusCheck.h"
#include "monitor/EventLog.h"
#include "toolkit/MemoryLock.h"
#include "toolkit/RealClock.h"
#include "toolkit/Signals.h"
#include "toolkit/Sleep.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <systemd/sd-daemon.h>

namespace {

// The questions that the service program answers for anyone, with no monitor.
std::optional<int> answerQuery(int argc, char* argv[]) {
    bool json = false;
    std::optional<int> asked;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (std::strcmp(argv[i], "--status") == 0)
            asked = 1;
        else if (std::strcmp(argv[i], "--list-ports") == 0)
            asked = 2;
    }
    if (asked == 1)
        return runStatusCheck(json, stdout);
    if (asked == 2)
        return printSerialDevices(listSerialDevices(), stdout);
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything can take long: a signal during start-up still ends it
    // cleanly, and a SIGHUP then is a reload once the start-up is done.
    tk::installEarlySignalHandling(tk::HangUp::Reloads);
    if (const auto status = answerQuery(argc, argv))
        return *status;
    tk::prepareMemoryLock();
    QCoreApplication app(argc, argv);
    JournalLog journal;
    tk::RealClock clock;

    Service::Services services;
    services.host = makeThreadMonitorHost(tk::blockingSleep);
    services.log = [&journal](const Event& e) { journal.record(e); };
    // Nothing at all without NOTIFY_SOCKET.
    services.tellSystemd = [](const std::string& message) { sd_notify(0, message.c_str()); };
    std::uint64_t watchdogUs = 0;
    if (sd_watchdog_enabled(0, &watchdogUs) > 0)
        services.watchdogMs = static_cast<std::int64_t>(watchdogUs / 1000);
    services.quit = [](int status) { QCoreApplication::exit(status); };
    if (const char* metrics = std::getenv("TIKOVAR_DEFAULT_METRICS_FILE"))
        services.defaultMetricsFile = metrics;

    // The state on the system bus, for the desktop and --status.
    services.busAddress = std::string();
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
        // After start-up: the lock then counts the pulse's thread and all it mapped.
        service.record(EventKind::Realtime, tk::lockMemory().message);
        status = QCoreApplication::exec();
    } catch (...) {
        service.failed(std::current_exception());
    }
    service.waitForNotifyCommands(NotifySinks::CommandsAtExitMs);
    journal.flush(1000);
    return status;
}
