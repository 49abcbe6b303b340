#include "MonitorHost.h"

#include "toolkit/ClockThread.h"
#include "toolkit/MainQueue.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <pthread.h>

struct MonitorHost::Commands {
    // On the window's thread only.
    std::deque<std::shared_ptr<Command>> queue;
    bool dropped = false;

    void drain() {
        std::exception_ptr first;
        while (!queue.empty() && queue.front()->ran()) {
            const std::shared_ptr<Command> c = std::move(queue.front());
            queue.pop_front();
            if (dropped)
                continue;
            try {
                if (c->m_error)
                    std::rethrow_exception(c->m_error);
                if (c->m_then)
                    c->m_then();
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
    }
};

MonitorHost::MonitorHost(int commandWaitMs)
    : m_commands(std::make_shared<Commands>()), m_commandWaitMs(commandWaitMs) {}

MonitorHost::~MonitorHost() {
    dropCommands();
}

bool MonitorHost::command(std::function<void(PulseMonitor&)> work, std::function<void()> then,
                          std::optional<int> waitMs) {
    auto c = std::make_shared<Command>(std::move(work), std::move(then), m_commands);
    m_commands->queue.push_back(c);
    dispatch(c);
    if (!await(*c, waitMs.value_or(m_commandWaitMs)))
        return false;
    // Those before it ran before it: their `then`s come first.
    m_commands->drain();
    return true;
}

bool MonitorHost::applyCommand(int port, std::optional<int> pulseMs, serial::PortDevices devices,
                               Applied then) {
    struct Outcome {
        PulseMonitor::ApplyResult result;
        PulseMonitor::State state{};
    };
    // The command's own: it may run after this has returned.
    auto outcome = std::make_shared<Outcome>();
    return command(
        [outcome, port, pulseMs, devices = std::move(devices)](PulseMonitor& m) {
            m.setPortDevices(devices);
            outcome->result = m.apply(port, pulseMs);
            outcome->state = m.state();
        },
        [outcome, then = std::move(then)] { then(outcome->result, outcome->state); });
}

bool MonitorHost::closePortCommand() {
    return command([](PulseMonitor& m) { m.closePort(); }, {});
}

bool MonitorHost::commandsPending() const {
    return !m_commands->queue.empty();
}

void MonitorHost::dropCommands() {
    m_commands->dropped = true;
}

MonitorHost::Command::Command(std::function<void(PulseMonitor&)> work, std::function<void()> then,
                              std::shared_ptr<Commands> owner)
    : m_work(std::move(work)), m_then(std::move(then)), m_owner(std::move(owner)) {}

void MonitorHost::Command::run(PulseMonitor& monitor) {
    std::exception_ptr error;
    try {
        m_work(monitor);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(m_mutex);
        m_error = error;
        m_ran = true;
    }
    m_ranChanged.notify_all();
}

void MonitorHost::Command::deliver() {
    m_owner->drain();
}

bool MonitorHost::Command::ran() const {
    std::lock_guard lock(m_mutex);
    return m_ran;
}

bool MonitorHost::Command::waitFor(int ms) {
    std::unique_lock lock(m_mutex);
    return m_ranChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_ran; });
}

namespace {

// What the pulse thread touches: left behind whole, never freed, when the
// thread is stuck as the host goes.
struct Core {
    explicit Core(std::function<void(int)> sleep)
        : monitor(std::make_unique<PulseMonitor>(
              thread.clock(), std::move(sleep),
              // Posted as it is: a wrapper would not fit std::function's own
              // room, and each tick would allocate.
              [this](std::function<void()> work) { window.post(std::move(work)); })) {}

    // Closed when the window is gone and the core left behind.
    tk::MainQueue window;
    tk::ClockThread thread;
    std::unique_ptr<PulseMonitor> monitor;
    Core* nextLeft = nullptr;
};

// Reachable for good, so that a leak checker at exit knows them.
std::atomic<Core*> g_left{nullptr};

void leaveBehind(Core* core) {
    core->nextLeft = g_left.load();
    while (!g_left.compare_exchange_weak(core->nextLeft, core)) {
    }
}

class ThreadMonitorHost final : public MonitorHost {
public:
    ThreadMonitorHost(std::function<void(int)> sleep, int commandWaitMs)
        : MonitorHost(commandWaitMs), m_core(std::make_unique<Core>(std::move(sleep))) {
        PulseMonitor* monitor = m_core->monitor.get();
        m_core->thread.call([this, monitor] {
            m_core->thread.clock().setErrorHandler(
                [monitor](std::exception_ptr error) { monitor->failed(error); });
            serial::claimLines();
            // So that top -H and ps -L tell it from the window's thread.
            ::pthread_setname_np(::pthread_self(), PulseThreadName);
        });
    }

    ~ThreadMonitorHost() override {
        dropCommands();
        // Its timers belong to the thread: they go there, before the thread ends.
        // A thread stuck in a hung ioctl is not waited for beyond the commands'
        // bound: the program must end, and the port closes at its exit if the
        // thread has not closed it by then.
        Core* core = m_core.get();
        auto reset = std::make_shared<Command>(
            [core](PulseMonitor&) {
                core->monitor.reset();
                serial::unclaimLines();
            },
            nullptr, nullptr);
        if (core->thread.dead()) {
            serial::claimLines();
            reset->run(*core->monitor);
            return;
        }
        core->thread.post([reset, core] { reset->run(*core->monitor); });
        if (reset->waitFor(commandsPending() ? 0 : commandWaitMs()))
            return;
        core->window.close();
        core->thread.abandon();
        leaveBehind(m_core.release());
    }

    void call(const std::function<void(PulseMonitor&)>& work) override {
        // A dead thread's work runs here: the lines come along.
        if (m_core->thread.dead())
            serial::claimLines();
        m_core->thread.call([&] { work(*m_core->monitor); });
    }
    PulseMonitor::Shared& shared() override { return m_core->monitor->shared(); }
    int requestRealtime() override { return m_core->thread.requestRealtime(RealtimePriority); }
    long pulseThreadId() override { return m_core->thread.threadId(); }

protected:
    void dispatch(std::shared_ptr<Command> command) override {
        Core* core = m_core.get();
        if (core->thread.dead()) {
            // Nothing runs there any more, so nothing can race it here.
            serial::claimLines();
            command->run(*core->monitor);
            return;
        }
        core->thread.post([command, core] {
            command->run(*core->monitor);
            core->window.post([command] { command->deliver(); });
        });
    }
    bool await(Command& command, int ms) override { return command.waitFor(ms); }

private:
    std::unique_ptr<Core> m_core;
};

} // namespace

std::unique_ptr<MonitorHost> makeThreadMonitorHost(std::function<void(int)> sleep,
                                                   int commandWaitMs) {
    return std::make_unique<ThreadMonitorHost>(std::move(sleep), commandWaitMs);
}
