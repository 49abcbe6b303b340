/*
 * Serves one object over D-Bus with sd-bus, driven by Qt's event loop. start() connects, registers
 * the object and asks for the name; after that, socket notifiers and a timer lead to process(),
 * which lets sd-bus dispatch messages to the static callbacks, and rearm() sets the next wake-up.
 * New values go into m_state before a change signal is emitted, because sd-bus reads them back
 * through getProperty. Apply and SaveAsDefault pass startApply, a polkit query and authorized()
 * before the handler sees them. A lost connection leaves m_bus null, which process(), rearm() and
 * the signal senders check first.
 */
#include "BusFront.h"

#include "monitor/Settings.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <vector>

namespace {

// A method call waits for polkit; it holds its message and what it asked for.
struct PendingCall {
    // Locking this fails once the front end is destroyed, so a late polkit answer is dropped
    // without touching it.
    std::weak_ptr<BusFront*> front;
    sd_bus_message* call;
    int port;
    unsigned pulseMs;
    bool saveAsDefault;
    // Gives back the reference that startApply took with sd_bus_message_ref.
    ~PendingCall() { sd_bus_message_unref(call); }
};

// One bus pass does this much at most, so that a peer that floods the bus
// cannot keep the loop from the rest of its work.
constexpr int MostPerPass = 64;

// Uses CLOCK_MONOTONIC because sd_bus_get_timeout gives its deadline on that clock, so rearm() can
// subtract the two. 2 s and 5,000,000 ns give 2,005,000.
std::uint64_t monotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// sd-bus returns errors as negative errno values while strerror wants them positive, so -2 and 2
// give the same text.
std::string errorText(int r) {
    return std::strerror(r < 0 ? -r : r);
}

// The answer to a method call, once; whatever happens to the front end.
class CallReply {
public:
    explicit CallReply(sd_bus_message* call) : m_call(sd_bus_message_ref(call)) {}
    // Runs when the last holder of the shared reply lets go. If send() was not called by then, the
    // caller gets this error instead of waiting for its own timeout.
    ~CallReply() {
        if (m_call) {
            sd_bus_reply_method_errorf(m_call, bus::ErrorFailed, "The service is stopping.");
            sd_bus_message_unref(m_call);
        }
    }
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;
    void send(const bus::Outcome& outcome) {
        if (!m_call)
            return;
        // An empty error name means success. The error text goes through "%s" so that a percent
        // sign in it is not taken as a format.
        if (outcome.error.empty())
            sd_bus_reply_method_return(m_call, "s", outcome.message.c_str());
        else
            sd_bus_reply_method_errorf(m_call, outcome.error.c_str(), "%s",
                                       outcome.message.c_str());
        // Clearing the pointer makes a second send() and the destructor do nothing, so a call is
        // answered once.
        sd_bus_message_unref(m_call);
        m_call = nullptr;
    }

private:
    sd_bus_message* m_call;
};

} // namespace

const sd_bus_vtable* BusFront::table() {
    constexpr auto Emits = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
    // Static because sd-bus keeps the pointer to the table for as long as the object is
    // registered.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("State", "s", getProperty, 0, Emits),
        SD_BUS_PROPERTY("StatusText", "s", getProperty, 0, Emits),
        SD_BUS_PROPERTY("Port", "i", getProperty, 0, Emits),
        SD_BUS_PROPERTY("Device", "s", getProperty, 0, Emits),
        SD_BUS_PROPERTY("PulseLength", "u", getProperty, 0, Emits),
        SD_BUS_PROPERTY("PortFailure", "s", getProperty, 0, Emits),
        SD_BUS_PROPERTY("Dtr", "b", getProperty, 0, Emits),
        SD_BUS_PROPERTY("Dsr", "b", getProperty, 0, Emits),
        SD_BUS_PROPERTY("AlarmsTotal", "t", getProperty, 0, Emits),
        // Read when asked; a signal at every tick would cost more than it tells.
        SD_BUS_PROPERTY("PulsesTotal", "t", getProperty, 0, 0),
        SD_BUS_PROPERTY("Since", "t", getProperty, 0, Emits),
        // polkit decides who may; the bus's own check would let only root in.
        SD_BUS_METHOD_WITH_ARGS("Apply", SD_BUS_ARGS("i", port, "u", pulse_ms),
                                SD_BUS_RESULT("s", status), callApply, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_ARGS("SaveAsDefault", SD_BUS_ARGS("i", port, "u", pulse_ms),
                                SD_BUS_RESULT("s", status), callSaveAsDefault,
                                SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_ARGS("WatchLines", SD_BUS_ARGS("b", watch), SD_BUS_NO_RESULT,
                                callWatchLines, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    return vtable;
}

BusFront::BusFront(tk::Clock& clock, Handler& handler, std::string address)
    : m_clock(clock), m_handler(handler), m_address(std::move(address)),
      m_linesTimer(clock,
                   [this] {
                       // Stopping first makes the timer fire once per start, and lets setLines,
                       // which returns early while it is active, work again.
                       m_linesTimer.stop();
                       sendLines();
                   }),
      m_alive(std::make_shared<BusFront*>(this)) {
    m_linesTimer.setInterval(LinesGapMs);
}

BusFront::~BusFront() {
    // Goes first: closing the bus can still release pending calls, and their weak pointers must
    // already fail to lock. The notifiers go before the bus because they watch its descriptor.
    m_alive.reset();
    m_readable.reset();
    m_writable.reset();
    if (m_watchers)
        sd_bus_track_unref(m_watchers);
    if (m_object)
        sd_bus_slot_unref(m_object);
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
}

int openBus(const std::string& address, sd_bus** bus) {
    if (address.empty())
        return sd_bus_open_system(bus);
    int r = sd_bus_new(bus);
    if (r < 0)
        return r;
    sd_bus_set_address(*bus, address.c_str());
    // A connection made by address is taken as a direct peer unless told otherwise; this makes
    // sd-bus say Hello and get a unique name, as sd_bus_open_system does by itself.
    sd_bus_set_bus_client(*bus, 1);
    return sd_bus_start(*bus);
}

bool BusFront::start() {
    int r = openBus(m_address, &m_bus);
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object there.
    if (r >= 0)
        r = sd_bus_add_object_vtable(m_bus, &m_object, bus::ObjectPath, bus::Interface, table(),
                                     this);
    if (r >= 0)
        r = sd_bus_request_name_async(m_bus, nullptr, bus::ServiceName, 0, nameAcquired, this);
    if (r < 0) {
        m_handler.busLog("not on the system bus: " + errorText(r));
        // With m_bus null again, later setState and setLines calls only store their values.
        if (m_bus)
            m_bus = sd_bus_flush_close_unref(m_bus);
        return false;
    }
    const int fd = sd_bus_get_fd(m_bus);
    m_readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_timeout = std::make_unique<QTimer>();
    m_timeout->setSingleShot(true);
    QObject::connect(m_readable.get(), &QSocketNotifier::activated, [this] { process(); });
    QObject::connect(m_writable.get(), &QSocketNotifier::activated, [this] { process(); });
    QObject::connect(m_timeout.get(), &QTimer::timeout, [this] { process(); });
    // Sends what the connection has queued and sets the first wake-up. True means that the
    // connection was begun; the answer about the name comes later, in nameAcquired.
    process();
    return true;
}

// sd_bus_process returns a positive number when it did some work, 0 when there is nothing left and
// a negative errno on failure, so the value of r after the loop picks one of three ways out.
void BusFront::process() {
    if (!m_bus)
        return;
    int r = 0;
    for (int i = 0; i < MostPerPass; ++i) {
        r = sd_bus_process(m_bus, nullptr);
        if (r <= 0)
            break;
    }
    if (r < 0) {
        m_handler.busLog("the system bus connection ended: " + errorText(r));
        // Nothing may wake the loop for a closed descriptor, and the tracker and the object's slot
        // are released before the bus they belong to. The connection is not opened again here.
        m_readable.reset();
        m_writable.reset();
        m_timeout->stop();
        m_linesTimer.stop();
        if (m_watchers)
            m_watchers = sd_bus_track_unref(m_watchers);
        if (m_object)
            m_object = sd_bus_slot_unref(m_object);
        m_bus = sd_bus_flush_close_unref(m_bus);
        return;
    }
    if (r > 0) {
        // More is waiting: the next pass comes after whatever else the loop has.
        m_timeout->start(0);
        // A socket is nearly always writable, so this notifier would fire over and over; the zero
        // timer already brings the next pass.
        m_writable->setEnabled(false);
        return;
    }
    rearm();
}

// What sd-bus waits for changes with each message sent or handled, so this runs after a finished
// pass and after signals or replies sent outside process().
void BusFront::rearm() {
    if (!m_bus)
        return;
    const int events = sd_bus_get_events(m_bus);
    // The sign is tested first because a negative error code could have the POLLOUT bit set.
    m_writable->setEnabled(events > 0 && (events & POLLOUT));
    std::uint64_t due = 0;
    if (sd_bus_get_timeout(m_bus, &due) < 0 || due == UINT64_MAX) {
        m_timeout->stop();
        return;
    }
    const std::uint64_t now = monotonicUs();
    // The deadline is absolute and in microseconds. Rounding up avoids waking just before it: 1500
    // us left become (1500 + 999) / 1000 = 2 ms. A deadline already past gives 0, which also keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t waitMs = due > now ? (due - now + 999) / 1000 : 0;
    // The cap of one hour keeps the value within int; waking early is harmless, as process() finds
    // nothing to do and rearms.
    m_timeout->start(static_cast<int>(std::min<std::uint64_t>(waitMs, 3'600'000)));
}

// An error reply is only logged and the connection stays up. The error's message may be null,
// hence the fallback to its name.
int BusFront::nameAcquired(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* front = static_cast<BusFront*>(self);
    if (const sd_bus_error* e = sd_bus_message_get_error(m))
        front->m_handler.busLog(std::string("the system bus refused the name ") + bus::ServiceName +
                                ": " + (e->message ? e->message : e->name));
    return 0;
}

// One getter for the whole table, called for a client's read and also while a change signal is
// built. The type letter must match the table's entry, and "b" reads an int from the variable
// arguments.
int BusFront::getProperty(sd_bus*, const char*, const char*, const char* property,
                          sd_bus_message* reply, void* self, sd_bus_error*) {
    auto* front = static_cast<BusFront*>(self);
    const bus::State& s = front->m_state;
    const std::string name = property;
    if (name == "State")
        return sd_bus_message_append(reply, "s", s.state.c_str());
    if (name == "StatusText")
        return sd_bus_message_append(reply, "s", s.statusText.c_str());
    if (name == "Port")
        return sd_bus_message_append(reply, "i", s.port);
    if (name == "Device")
        return sd_bus_message_append(reply, "s", s.device.c_str());
    if (name == "PulseLength")
        return sd_bus_message_append(reply, "u", s.pulseLength);
    if (name == "PortFailure")
        return sd_bus_message_append(reply, "s", s.portFailure.c_str());
    if (name == "Dtr")
        return sd_bus_message_append(reply, "b", static_cast<int>(s.dtr));
    if (name == "Dsr")
        return sd_bus_message_append(reply, "b", static_cast<int>(s.dsr));
    if (name == "AlarmsTotal")
        return sd_bus_message_append(reply, "t", s.alarmsTotal);
    if (name == "PulsesTotal")
        return sd_bus_message_append(reply, "t",
                                     front->m_handler.pulsesTotal().value_or(s.pulsesTotal));
    if (name == "Since")
        return sd_bus_message_append(reply, "t", s.since);
    return -ENOENT;
}

// The comparison has to come before the assignment, and the assignment before the signal, which
// takes its values from m_state. PulsesTotal is not compared since its table entry announces no
// changes.
void BusFront::setState(const bus::State& next) {
    std::vector<const char*> changed;
    const bus::State& s = m_state;
    auto note = [&changed](bool differs, const char* name) {
        if (differs)
            changed.push_back(name);
    };
    note(next.state != s.state, "State");
    note(next.statusText != s.statusText, "StatusText");
    note(next.port != s.port, "Port");
    note(next.device != s.device, "Device");
    note(next.pulseLength != s.pulseLength, "PulseLength");
    note(next.portFailure != s.portFailure, "PortFailure");
    note(next.alarmsTotal != s.alarmsTotal, "AlarmsTotal");
    note(next.since != s.since, "Since");
    // The line levels belong to setLines; without saving them here, each new state would overwrite
    // them with whatever the argument holds.
    const bool dtr = m_state.dtr, dsr = m_state.dsr;
    m_state = next;
    m_state.dtr = dtr;
    m_state.dsr = dsr;
    if (changed.empty() || !m_bus)
        return;
    // sd-bus expects a list of names that ends with a null pointer.
    changed.push_back(nullptr);
    sd_bus_emit_properties_changed_strv(m_bus, bus::ObjectPath, bus::Interface,
                                        const_cast<char**>(changed.data()));
    rearm();
}

bool BusFront::linesWatched() const {
    return m_watchers && sd_bus_track_count(m_watchers) > 0;
}

void BusFront::setLines(bool dtr, bool dsr) {
    // Stored before any early return, so the levels are current for a read, for a running timer
    // and for a watcher that comes later.
    m_state.dtr = dtr;
    m_state.dsr = dsr;
    if (!m_bus || !linesWatched() || m_linesTimer.isActive())
        return;
    const tk::Nanos gap = std::chrono::milliseconds(LinesGapMs);
    // With no signal sent yet the whole gap counts as passed. If the last one went out 30 ms ago,
    // the timer below is set to the remaining 70 ms.
    const tk::Nanos since = m_lastLines ? m_clock.now() - *m_lastLines : gap;
    if (since >= gap) {
        sendLines();
        return;
    }
    // The rest of the gap; the latest lines go out when it ends.
    m_linesTimer.setInterval(
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(gap - since).count()));
    m_linesTimer.start();
}

// Compares with the levels last sent, not last set: a line that went up and back down within the
// gap causes no signal.
void BusFront::sendLines() {
    if (!m_bus || !linesWatched())
        return;
    std::vector<const char*> changed;
    if (!m_linesSent || m_sentDtr != m_state.dtr)
        changed.push_back("Dtr");
    if (!m_linesSent || m_sentDsr != m_state.dsr)
        changed.push_back("Dsr");
    if (changed.empty())
        return;
    m_linesSent = true;
    m_sentDtr = m_state.dtr;
    m_sentDsr = m_state.dsr;
    m_lastLines = m_clock.now();
    changed.push_back(nullptr);
    sd_bus_emit_properties_changed_strv(m_bus, bus::ObjectPath, bus::Interface,
                                        const_cast<char**>(changed.data()));
    rearm();
}

int BusFront::callWatchLines(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* front = static_cast<BusFront*>(self);
    int watch = 0;
    int r = sd_bus_message_read(m, "b", &watch);
    if (r < 0)
        return r;
    // Taken before the tracker changes, so that only the step from no watcher to the first one is
    // reported below.
    const bool before = front->linesWatched();
    // Made with the first watcher: sd-bus calls an empty track's handler.
    if (watch && !front->m_watchers) {
        r = sd_bus_track_new(front->m_bus, &front->m_watchers, watchersGone, front);
        if (r < 0)
            return r;
        // Counts repeated calls from one sender, so two calls with true need two with false before
        // that sender is dropped. A sender that leaves the bus is dropped at once.
        sd_bus_track_set_recursive(front->m_watchers, 1);
    }
    if (front->m_watchers && watch)
        r = sd_bus_track_add_sender(front->m_watchers, m);
    else if (front->m_watchers && sd_bus_track_count_sender(front->m_watchers, m) > 0)
        r = sd_bus_track_remove_sender(front->m_watchers, m);
    if (r < 0)
        return r;
    // The last watcher's leave is told by watchersGone, however it leaves.
    if (!before && front->linesWatched()) {
        front->m_linesSent = false; // a new watcher hears both lines at once
        front->m_handler.linesWatched(true);
    }
    if (front->linesWatched())
        front->sendLines();
    return sd_bus_reply_method_return(m, "");
}

// The pointer is cleared before the handler is told, so linesWatched() already says false. The
// next watcher makes a new tracker.
int BusFront::watchersGone(sd_bus_track* track, void* self) {
    auto* front = static_cast<BusFront*>(self);
    if (front->m_watchers == track) {
        front->m_watchers = nullptr;
        sd_bus_track_unref(track);
        front->m_handler.linesWatched(false);
    }
    return 0;
}

int BusFront::callApply(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<BusFront*>(self)->startApply(m, false);
}

int BusFront::callSaveAsDefault(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<BusFront*>(self)->startApply(m, true);
}

int BusFront::startApply(sd_bus_message* m, bool saveAsDefault) {
    std::int32_t port = 0;
    std::uint32_t pulseMs = 0;
    int r = sd_bus_message_read(m, "iu", &port, &pulseMs);
    if (r < 0)
        return r;
    // Nothing out of range reaches polkit's prompt or the pulse.
    if (!settings::PortRange.contains(port))
        return sd_bus_reply_method_errorf(m, bus::ErrorOutOfRange,
                                          "The port must be %d to %d, not %d.",
                                          settings::PortRange.min, settings::PortRange.max, port);
    // The upper bound is tested while still unsigned: 4294967295 cast to int would be -1, and the
    // cast is only reached by values that fit.
    if (pulseMs > static_cast<std::uint32_t>(settings::PulseRange.max) ||
        !settings::PulseRange.contains(static_cast<int>(pulseMs)))
        return sd_bus_reply_method_errorf(
            m, bus::ErrorOutOfRange, "The pulse length must be %d to %d ms, not %u.",
            settings::PulseRange.min, settings::PulseRange.max, pulseMs);

    sd_bus_message* ask = nullptr;
    r = sd_bus_message_new_method_call(
        m_bus, &ask, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    // The subject is the caller's bus name: polkit finds its process and session.
    if (r >= 0)
        r = sd_bus_message_append(ask, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                  sd_bus_message_get_sender(m), bus::ConfigureAction, 0,
                                  1u /* user interaction allowed */, "");
    sd_bus_slot* slot = nullptr;
    // Freed by the delete below if the call cannot be sent, otherwise by the slot's destroy
    // callback, whether polkit answers, the time runs out or the bus closes.
    auto* pending = new PendingCall{m_alive, sd_bus_message_ref(m), port, pulseMs, saveAsDefault};
    if (r >= 0)
        r = sd_bus_call_async(
            m_bus, &slot, ask,
            [](sd_bus_message* answer, void* data, sd_bus_error*) -> int {
                auto* p = static_cast<PendingCall*>(data);
                if (auto front = p->front.lock())
                    (*front)->authorized(p->call, answer, p->port, p->pulseMs, p->saveAsDefault);
                return 0;
            },
            pending, AuthorizationTimeoutUs);
    sd_bus_message_unref(ask);
    if (r < 0) {
        delete pending;
        return sd_bus_reply_method_errorf(m, bus::ErrorNotAuthorized,
                                          "Authorization could not be asked: %s.",
                                          errorText(r).c_str());
    }
    sd_bus_slot_set_destroy_callback(slot,
                                     [](void* data) { delete static_cast<PendingCall*>(data); });
    // Floating hands the slot to the bus. Without it, the unref that follows would free the slot
    // and cancel the query.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    // Tells sd-bus that the message is handled although its reply comes later, from authorized().
    return 1;
}

// Each refusal answers the call directly and returns. The CallReply is made only after these
// checks, so the two ways of answering never meet.
void BusFront::authorized(sd_bus_message* call, sd_bus_message* answer, int port, unsigned pulseMs,
                          bool saveAsDefault) {
    // A query that timed out also arrives here, as an error made by sd-bus.
    if (const sd_bus_error* e = sd_bus_message_get_error(answer)) {
        sd_bus_reply_method_errorf(call, bus::ErrorNotAuthorized,
                                   "Authorization could not be checked: %s.",
                                   e->message ? e->message : e->name);
        return;
    }
    int isAuthorized = 0, isChallenge = 0;
    if (sd_bus_message_enter_container(answer, 'r', "bba{ss}") < 0 ||
        sd_bus_message_read(answer, "bb", &isAuthorized, &isChallenge) < 0) {
        sd_bus_reply_method_errorf(call, bus::ErrorNotAuthorized,
                                   "polkit's answer could not be read.");
        return;
    }
    if (!isAuthorized) {
        sd_bus_reply_method_errorf(call, bus::ErrorNotAuthorized, "Not authorized to change %s.",
                                   bus::ServiceName);
        return;
    }
    // Shared because std::function needs a callable it can copy; the copies then answer through
    // one object.
    auto reply = std::make_shared<CallReply>(call);
    std::weak_ptr<BusFront*> alive = m_alive;
    m_handler.applyFromBus(port, pulseMs, saveAsDefault,
                           [reply, alive](const bus::Outcome& outcome) {
                               reply->send(outcome);
                               // The reply is sent outside process() and may still be queued, so
                               // the write notifier has to be set again if the front end still
                               // exists.
                               if (auto front = alive.lock())
                                   (*front)->rearm();
                           });
}
