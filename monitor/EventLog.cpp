/*
 * Turns events into journal entries and lines on standard error, and holds the wording and the
 * fixed journal fields they carry. record() only puts a copy in a bounded queue; a worker thread
 * takes the whole queue at once and sends it with the mutex released, so a slow journal does not
 * hold up the recording thread. One mutex and one condition variable serve both directions: they
 * wake the worker when there is work and wake flush() when a batch is out. Destruction flushes for
 * a limited time, asks the worker to quit, and abandons it if it is still sending.
 */
#include "EventLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

namespace {

// Indexed by the value of EventKind, so the rows must keep the order of the enum: Alarm is 10, and
// row 10 is "alarm" with LOG_ERR.
constexpr EventInfo Events[] = {
    {"start", LOG_INFO, "818d831cfd164fa3aa61840635c10868"},
    {"stop", LOG_INFO, "25dcf7f36bad4b42882d03e29b598f26"},
    {"settings-repaired", LOG_INFO, "b36094552237462192a23150f9403b73"},
    {"settings-read-only", LOG_INFO, "e843a250d21641a9873565f505e84e22"},
    {"settings-locked", LOG_NOTICE, "940df76f9b6d49b888656945c0855473"},
    {"settings-ignored", LOG_WARNING, "12dcf4c04cb64ae9b2e9b8c6a7023fbe"},
    {"port-opened", LOG_INFO, "695daee6db3f4b15b13136749cc1b20a"},
    {"port-failed", LOG_INFO, "5550d237ee8f4db9bffe75336770eeb0"},
    {"port-lost", LOG_WARNING, "89f1f49a293f429db60209fcc1c081c0"},
    {"port-back", LOG_NOTICE, "2b1296b92aa341e381fd04a62b9b76b0"},
    {"alarm", LOG_ERR, "6eaa778efd7544169d87827e8432f0a1"},
    {"ok", LOG_NOTICE, "b3e7d113562d43f2858da7cb63452363"},
    {"save-failed", LOG_INFO, "787d025f555145658a3f95e84e3f8b80"},
    {"realtime", LOG_INFO, "f7b8c742148c466295c74fea486e43ab"},
    {"notify-command", LOG_INFO, "d703fc8f827e4b75ab7fe0c8ff9efb2e"},
    {"metrics", LOG_WARNING, "ec42f67d5e924a1b9eec315a94ad132d"},
    {"reload", LOG_NOTICE, "f4bb37ebd47e48fe8e1fd76e4758cea0"},
    {"bus", LOG_NOTICE, "3fcd21050c7b4f90acc53d80771e2a87"},
    {"error", LOG_ERR, "2b7689a71984435686e7386062a7b099"},
};
// Catches a missing or extra row, but not two rows exchanged; it needs Error to stay the last
// kind.
static_assert(std::size(Events) == static_cast<std::size_t>(EventKind::Error) + 1);

void writeStderr(const std::string& text) {
    // One write, so the line stays whole; a dead standard error is no matter.
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

} // namespace

namespace eventText {

std::string alarm(const std::string& port) {
    return port + ": alarm: the echo has been wrong for " +
           std::to_string(PulseMonitor::AlarmFactor) +
           " pulse lengths; is the monitoring device attached?";
}

std::string ok(const std::string& port) {
    return port + ": the echo is right again";
}

std::string portLost(const std::string& port) {
    return port + ": the device has gone away; trying to open it again";
}

std::string portBack(const std::string& port) {
    return port + ": open again";
}

std::string portOpened(const std::string& port) {
    return port + ": open";
}

std::string stopped(bool closed) {
    return closed ? "stopped; the port is closed"
                  : "stopped; the port's driver does not answer, so the port closes when it "
                    "does or as the program ends";
}

std::string realtimeGranted(const std::string& how) {
    return "the pulse runs with real-time scheduling" + (how.empty() ? "" : " (" + how + ")");
}

// error is an errno value. more follows the bracket directly, so it has to bring its own
// separator.
std::string realtimeRefused(int error, const std::string& more) {
    return "no real-time scheduling for the pulse (" + std::string(std::strerror(error)) + ")" +
           more + "; it runs at normal priority";
}

} // namespace eventText

// Rethrowing is the way to look inside an exception_ptr, which must not be null here. Whatever
// does not derive from std::exception ends at the last line.
std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

const EventInfo& eventInfo(EventKind kind) {
    return Events[static_cast<std::size_t>(kind)];
}

JournalTarget detectJournal() {
    JournalTarget t;
    // "device:inode" of the stream systemd connected standard error to.
    if (const char* stream = std::getenv("JOURNAL_STREAM")) {
        struct stat st {};
        unsigned long long dev = 0, ino = 0;
        // The variable is inherited, so it may still be set where standard error has since been
        // redirected; only a match with the descriptor's own device and inode proves the stream.
        if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(STDERR_FILENO, &st) == 0 &&
            st.st_dev == dev && st.st_ino == ino)
            t.stderrIsJournal = true;
    }
    t.journal = t.stderrIsJournal || ::access("/run/systemd/journal/socket", W_OK) == 0;
    return t;
}

// The mutex guards the queue, dropped, busy and quit. target is set before the thread starts and
// only read afterwards.
struct JournalLog::State {
    JournalTarget target;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Event> queue;
    std::size_t dropped = 0;
    // True while a batch is out of the queue but not yet sent; without it flush() would take the
    // empty queue for finished work.
    bool busy = false;
    bool quit = false;
    std::thread thread;

    void send(const Event& e) {
        const EventInfo& info = eventInfo(e.kind);
        bool sent = false;
        if (target.journal) {
            // Texts go in as arguments of %s, so a percent sign in a message stays plain text. The
            // null pointer ends the list, and 0 means the journal took the entry.
            sent = sd_journal_send("MESSAGE=%s", e.message.c_str(), "PRIORITY=%i", info.priority,
                                   "MESSAGE_ID=%s", info.messageId, "SYSLOG_IDENTIFIER=tikovar",
                                   "TIKOVAR_EVENT=%s", info.name, "TIKOVAR_PORT=%s", e.port.c_str(),
                                   "TIKOVAR_PULSE_MS=%d", e.pulseMs, "TIKOVAR_STATUS=%s",
                                   e.status.c_str(), nullptr) == 0;
        }
        // Standard error carries the line too, unless the journal has it there already.
        if (!sent || !target.stderrIsJournal)
            writeStderr("tikovar: " + e.message + "\n");
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || !queue.empty() || dropped; });
            // Quits only with nothing left to send or report, so events queued before quit still
            // go out.
            if (queue.empty() && !dropped && quit)
                return;
            std::deque<Event> batch;
            batch.swap(queue);
            const std::size_t lost = dropped;
            dropped = 0;
            busy = true;
            // Sending may block, so it runs unlocked; record() can go on filling the new, empty
            // queue meanwhile.
            lock.unlock();
            for (const Event& e : batch)
                send(e);
            // Comes after the batch because the events were dropped while those in it filled the
            // queue.
            if (lost) {
                writeStderr("tikovar: " + std::to_string(lost) +
                            " events were not logged: the log could not keep up\n");
            }
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }
};

JournalLog::JournalLog(JournalTarget target) : m_state(std::make_unique<State>()) {
    m_state->target = target;
    // The thread holds the State and not this object, since it may outlive the JournalLog.
    m_state->thread = std::thread([s = m_state.get()] { s->run(); });
}

JournalLog::~JournalLog() {
    flush(1000);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->quit = true;
    }
    m_state->changed.notify_all();
    bool stuck = false;
    {
        std::lock_guard lock(m_state->mutex);
        // Still sending or still holding events after the flush means that a join could wait
        // without end.
        stuck = m_state->busy || !m_state->queue.empty();
    }
    if (!stuck) {
        m_state->thread.join();
        return;
    }
    // A journal that hangs keeps its thread; the program ends regardless.
    m_state->thread.detach();
    // The detached thread still uses the State, so ownership is given up on purpose; freeing it
    // here would pull the mutex and the queue from under that thread.
    static_cast<void>(m_state.release());
}

void JournalLog::record(const Event& event) {
    {
        std::lock_guard lock(m_state->mutex);
        // The limit covers waiting events only, not the batch being sent. With 1000 waiting, the
        // next is only counted, and no wake-up is needed because the full queue already keeps the
        // worker going.
        if (m_state->queue.size() >= QueueLimit) {
            ++m_state->dropped;
            return;
        }
        m_state->queue.push_back(event);
    }
    m_state->changed.notify_all();
}

// A timeout of 0 only looks and returns. The caller is not told whether the time ran out, and
// events recorded during the wait are waited for as well.
void JournalLog::flush(int timeoutMs) {
    std::unique_lock lock(m_state->mutex);
    const auto out = [this] { return m_state->queue.empty() && !m_state->busy; };
    if (timeoutMs < 0)
        m_state->changed.wait(lock, out);
    else
        m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), out);
}
