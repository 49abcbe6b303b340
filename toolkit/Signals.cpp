#include "Signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tk {

namespace {

int g_pipe[2] = {-1, -1};
// Lock-free atomics only: the handler may run on any thread, at any moment.
std::atomic<bool> g_forward{false};
std::atomic<bool> g_pending{false};
std::atomic<int> g_pendingSignal{0};
std::atomic<int> g_deferDepth{0};
std::atomic<bool> g_hangUpReloads{false};
std::atomic<bool> g_hangUpPending{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void onTerminationSignal(int signal) {
    // Only async-signal-safe work here: the event loop does the rest.
    const int saved = errno;
    if (g_forward.load()) {
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    } else if (signal == SIGHUP && g_hangUpReloads.load()) {
        // Kept for the loop: systemd counts an exit on SIGHUP as clean.
        g_hangUpPending.store(true);
    } else {
        // Pending first, depth second: a guard that ends meanwhile sees the flag.
        g_pendingSignal.store(signal);
        g_pending.store(true);
        if (g_deferDepth.load() == 0)
            ::_exit(0);
    }
    errno = saved;
}

void installHandler() {
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

} // namespace

void installEarlySignalHandling(HangUp hangUp) {
    g_hangUpReloads.store(hangUp == HangUp::Reloads);
    std::signal(SIGPIPE, SIG_IGN);
    installHandler();
}

void onTerminationSignals(std::function<void()> callback) {
    onSignals([callback = std::move(callback)](int) { callback(); });
}

void onSignals(std::function<void(int signal)> callback) {
    if (g_pipe[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [callback] {
        char buffer[16];
        ssize_t n = 0;
        while ((n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                callback(static_cast<unsigned char>(buffer[i]));
    });
    installHandler();
    g_forward.store(true);
    // One that came while the window was being built closes it as soon as the loop runs.
    if (g_pending.exchange(false)) {
        const char byte = static_cast<char>(g_pendingSignal.load());
        [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    }
    if (g_hangUpPending.exchange(false)) {
        const char byte = static_cast<char>(SIGHUP);
        [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    }
}

DeferTermination::DeferTermination() {
    g_deferDepth.fetch_add(1);
}

DeferTermination::~DeferTermination() {
    if (g_deferDepth.fetch_sub(1) == 1 && !g_forward.load() && g_pending.load())
        ::_exit(0);
}

} // namespace tk
