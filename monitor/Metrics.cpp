/*
 * Turns the monitor's events into a metrics text and gets it onto disk without blocking the thread
 * that reports them. MetricsFile folds each event into one MetricsState. Its write(), reached from
 * a throttle, a periodic timer or finish(), adds the current counters, renders the state and hands
 * the text to MetricsWriter. The writer's detached thread shares a mutex-guarded State with it,
 * runs the write function and queues the result. The owner's thread then collects results through
 * deliver() and passes them to written(), which logs changes between failing and working.
 */
#include "Metrics.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0: no overlong
// forms, no surrogates, nothing past U+10FFFF, as the exporter checks.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so neither
    // group is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // Only the second byte's range depends on the first. ED A0 80 would encode the surrogate
        // U+D800: with high at 0x9F, the A0 is refused.
        if (c == 0xE0)
            low = 0xA0;
        if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            low = 0x90;
        if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text counts as
    // malformed.
    if (i + n > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return n;
}

// A label value: backslash, double quote and line feed escaped, and a byte
// that is not UTF-8 (or a NUL, which would cut the value) as a value that
// reads back as the text \xNN: one such byte must not make the exporter
// refuse the whole file.
std::string labelValue(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        const std::size_t n = c == '\0' ? 0 : utf8Length(value, i);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(c);
            // Two backslashes go out, which a reader of the format unescapes to one. A stray byte
            // 0xE9 becomes \\xE9, from hex[14] and hex[9]. Only that byte is skipped, so decoding
            // resumes at the very next one.
            out += "\\\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            ++i;
            continue;
        }
        // Characters that need escaping are ASCII, so n is 1 here; longer sequences are copied
        // whole.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out.append(value, i, n);
        i += n;
    }
    return out;
}

// The shortest text that reads back as the same value: 0.1, not 0.10000000000000001.
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters, so the conversion fits. to_chars
    // also ignores the locale, which keeps the decimal point a dot.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

} // namespace

std::string renderMetrics(const MetricsState& s) {
    // The label ends in a space that separates it from the value: port /dev/ttyS0 gives lines such
    // as tikovar_up{port="/dev/ttyS0"} 1.
    const std::string label = "{port=\"" + labelValue(s.port) + "\"} ";
    std::string out;
    const auto metric = [&](const char* name, const char* type, const char* help,
                            const std::string& value) {
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " " + type + "\n";
        out += name + label + value + "\n";
    };
    metric("tikovar_up", "gauge", "1 while Tikovar runs, 0 after a clean exit.", s.up ? "1" : "0");
    metric("tikovar_alarm", "gauge",
           "1 while the alarm is raised: the monitoring device is missing.", s.alarm ? "1" : "0");
    metric("tikovar_monitoring", "gauge", "1 while the pulse runs on the port.",
           s.monitoring ? "1" : "0");
    metric("tikovar_alarms_total", "counter", "Alarms raised.", std::to_string(s.alarms));
    metric("tikovar_pulses_total", "counter", "DTR flips driven.", std::to_string(s.pulses));
    metric("tikovar_echo_failures_total", "counter", "Flips whose echo on DSR was wrong.",
           std::to_string(s.echoFailures));
    metric("tikovar_port_reopens_total", "counter",
           "Times the port's device came back and was opened again.", std::to_string(s.reopens));
    metric("tikovar_pulse_length_seconds", "gauge", "The pulse length P: half the period.",
           number(s.pulseSeconds));
    metric("tikovar_last_change_timestamp_seconds", "gauge",
           "When the state last changed, in seconds since the epoch.", number(s.lastChange));
    return out;
}

double wallSecondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
// Atomic because writes run on the writers' own threads, and two of them must not draw the same
// number.
std::atomic<unsigned> g_serial{0};
} // namespace

std::string metricsTemporaryName(const std::string& path, unsigned serial) {
    // Beside the file, so that the rename replaces it in one step; not *.prom,
    // so that the exporter never reads it half written. The name is this
    // process's and this write's: two programs that share the file never
    // share it.
    const std::size_t slash = path.rfind('/');
    // The slash stays in dir, so /m.prom still yields the root folder; a bare name stays relative
    // to the working directory. For /a/m.prom, process 42 and serial 3 the result is
    // /a/.m.prom.42.3.tmp.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial) +
           ".tmp";
}

unsigned nextMetricsSerial() {
    return g_serial;
}

int writeMetricsFile(const std::string& path, const std::string& text) {
    std::string temporary;
    int fd = -1;
    // A name that is taken (planted, or left by a crash) is passed over.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // Each attempt draws a new serial, so a taken name is not tried again straight away. After
        // 100 taken names the write gives up with EEXIST.
        temporary = metricsTemporaryName(path, g_serial++);
        fd = ::open(temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        // Any other failure, such as a missing folder, would meet the next name too, so it is
        // returned at once.
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    int error = 0;
    // The exporter runs as a user of its own: readable by all, whatever the umask.
    if (::fchmod(fd, 0644) != 0)
        error = errno;
    std::size_t done = 0;
    // write() may accept less than asked: of 5000 bytes, a first call that takes 4096 leaves 904
    // for the next.
    while (!error && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A result of zero sets no errno and could repeat without end, so it is reported as a
            // full disk.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so this counts as well, but an
    // earlier error is kept as the cause.
    if (::close(fd) != 0 && !error)
        error = errno;
    // Reached with no error so far, so an incomplete text does not replace the old file.
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error)
        ::unlink(temporary.c_str());
    return error;
}

// The mutex guards pending, outcomes, busy, quit and owner. path and write are set before the
// thread starts and not changed afterwards, so the thread reads them without the lock.
struct MetricsWriter::State {
    std::string path;
    Write write;
    std::mutex mutex;
    std::condition_variable changed;
    // Optional, so that an empty text still counts as something to write.
    std::optional<std::string> pending;
    std::deque<int> outcomes;
    bool busy = false;
    bool quit = false;
    // Where the outcomes go; null once the writer is gone.
    MetricsWriter* owner = nullptr;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || pending; });
            // quit alone does not end the loop: a text handed before the writer went is written
            // first.
            if (!pending)
                return;
            const std::string text = std::move(*pending);
            pending.reset();
            // Set under the same lock that empties pending; otherwise flush() could see neither
            // and report idle before the write began.
            busy = true;
            // Released for the write, so that hand() and the destructor do not wait on a slow
            // disk.
            lock.unlock();
            const int error = write(path, text);
            lock.lock();
            busy = false;
            outcomes.push_back(error);
            // Posted under the lock, so that the owner cannot go meanwhile.
            if (MetricsWriter* o = owner)
                o->m_here.post([o] { o->deliver(); });
            // Wakes flush(), which waits on the same condition variable as this thread.
            changed.notify_all();
        }
    }
};

MetricsWriter::MetricsWriter(std::string path, Done done, Write write)
    : m_state(std::make_shared<State>()), m_done(std::move(done)) {
    m_state->path = std::move(path);
    m_state->write = std::move(write);
    m_state->owner = this;
    std::thread([state = m_state] { state->run(); }).detach();
}

MetricsWriter::~MetricsWriter() {
    // The thread holds the state: one stuck in a write that never returns
    // keeps it, and the program ends regardless.
    std::lock_guard lock(m_state->mutex);
    m_state->owner = nullptr;
    m_state->quit = true;
    m_state->changed.notify_all();
}

void MetricsWriter::hand(std::string text) {
    {
        std::lock_guard lock(m_state->mutex);
        // Replaces a text that has not been picked up yet; one already being written is
        // unaffected, and this one follows it.
        m_state->pending = std::move(text);
    }
    m_state->changed.notify_all();
}

bool MetricsWriter::flush(int ms) {
    bool idle = false;
    {
        std::unique_lock lock(m_state->mutex);
        idle = m_state->changed.wait_for(lock, std::chrono::milliseconds(ms),
                                         [this] { return !m_state->busy && !m_state->pending; });
    }
    // Called after the lock is released, since deliver() takes the same mutex. Outcomes that
    // arrived are delivered even when the wait timed out.
    deliver();
    return idle;
}

void MetricsWriter::deliver() {
    std::deque<int> outcomes;
    {
        std::lock_guard lock(m_state->mutex);
        // Swapped out so that m_done runs without the lock and may itself call hand(). A posted
        // deliver() that comes after flush() took the outcomes finds an empty queue and does
        // nothing.
        outcomes.swap(m_state->outcomes);
    }
    for (const int error : outcomes)
        if (m_done)
            m_done(error);
}

MetricsFile::MetricsFile(tk::Clock& clock, std::string path, std::function<Counters()> counters,
                         std::function<double()> wallSeconds, EventHub::Sink log,
                         MetricsWriter::Write writeFile)
    : m_clock(clock), m_path(std::move(path)), m_counters(std::move(counters)),
      m_wallSeconds(std::move(wallSeconds)), m_log(std::move(log)),
      m_periodic(clock, [this] { write(); }), m_throttle(clock, MinGapMs, [this] { write(); }),
      m_writer(
          m_path, [this](int error) { written(error); }, std::move(writeFile)) {
    // Reads the member, because the parameter has been moved from by now.
    m_state.lastChange = m_wallSeconds();
    m_periodic.setInterval(EveryMs);
    m_periodic.start();
}

void MetricsFile::event(const Event& e) {
    switch (e.kind) {
    case EventKind::NotifyCommand:
    // written() logs events of this kind; acting on them here would let a failure report ask for
    // another write.
    case EventKind::Metrics:
        return; // not the monitor's own
    case EventKind::Alarm:
        ++m_state.alarms;
        break;
    case EventKind::PortBack:
        ++m_state.reopens;
        break;
    default:
        break;
    }
    if (!e.port.empty())
        m_state.port = e.port;
    // An event without a pulse length or port keeps the last known one. 100 ms is stored as 0.1.
    if (e.pulseMs > 0)
        m_state.pulseSeconds = e.pulseMs / 1000.0;
    const bool alarm = e.state == PulseMonitor::State::Alarm;
    // An alarm still counts as monitoring. Going from Running to Alarm changes one flag and stamps
    // the time; a repeated Alarm event stamps nothing.
    const bool monitoring = e.state != PulseMonitor::State::Stopped;
    if (alarm != m_state.alarm || monitoring != m_state.monitoring) {
        m_state.alarm = alarm;
        m_state.monitoring = monitoring;
        m_state.lastChange = m_wallSeconds();
    }
    changed();
}

void MetricsFile::changed() {
    m_throttle.ask();
}

void MetricsFile::finish() {
    // Both timers are silenced first, so that the text with up at 0 is the last one they leave to
    // be written.
    m_periodic.stop();
    m_throttle.cancel();
    m_state.up = false;
    write();
}

void MetricsFile::write() {
    // Tells the throttle about periodic and final writes too, not just those it started itself.
    m_throttle.ranNow();
    // Counters are fetched at each write, so pulses need no event of their own; without a source
    // they read zero.
    const Counters c = m_counters ? m_counters() : Counters{};
    m_state.pulses = c.pulses;
    m_state.echoFailures = c.echoFailures;
    ++m_writes;
    m_writer.hand(renderMetrics(m_state));
}

void MetricsFile::written(int error) {
    if (!error) {
        // Only a change is logged: outcomes 13, 13, 0, 0 give one failure message and one recovery
        // message, and a first success gives none.
        if (m_failing && m_log) {
            Event e;
            e.kind = EventKind::Metrics;
            e.message = m_path + ": metrics written again";
            m_log(e);
        }
        m_failing = false;
        return;
    }
    if (!m_failing && m_log) {
        Event e;
        e.kind = EventKind::Metrics;
        e.message = m_path + ": metrics not written: " + std::strerror(error);
        m_log(e);
    }
    m_failing = true;
}
