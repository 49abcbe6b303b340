#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitor/BusInterface.h"
#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <systemd/sd-bus.h>

class QSocketNotifier;
class QTimer;

// A connection to the bus at the address, or to the system bus (which
// honours DBUS_SYSTEM_BUS_ADDRESS) when it is empty; sd-bus's result.
int openBus(const std::string& address, sd_bus** bus);

// The service on the system bus: its state as properties with their change
// signals, and Apply / SaveAsDefault for callers that polkit lets in. Runs on
// the main loop and never waits for a peer: every call it makes is
// asynchronous, and a bus that is not there only costs a log line.
class BusFront {
public:
    using Reply = std::function<void(const bus::Outcome&)>;
    struct Handler {
        virtual ~Handler() = default;
        // What "Použít" (or "Použít jako default") does with these values;
        // the reply may come later, once the pulse's thread has done it.
        virtual void applyFromBus(int port, unsigned pulseMs, bool saveAsDefault, Reply reply) = 0;
        // Somebody wants the lines, or nobody does any more.
        virtual void linesWatched(bool watched) = 0;
        virtual void busLog(const std::string& line) = 0;
        // The pulses so far, read when asked: they change at every tick,
        // too often for a signal each. None: the count setState gave.
        virtual std::optional<std::uint64_t> pulsesTotal() { return std::nullopt; }
    };

    // An empty address is the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
    // The clock paces the lines' signals.
    BusFront(tk::Clock& clock, Handler& handler, std::string address = {});
    ~BusFront();
    BusFront(const BusFront&) = delete;
    BusFront& operator=(const BusFront&) = delete;

    // Connects and asks for the name; false with the reason logged when no bus.
    bool start();

    // The whole state; a change signal names what differs. The lines are
    // taken from setLines only.
    void setState(const bus::State& state);
    // At most ten signals a second, the last state always sent, and only
    // while somebody watches.
    void setLines(bool dtr, bool dsr);

    const bus::State& state() const { return m_state; }
    bool linesWatched() const;

    static constexpr int LinesGapMs = 100;
    // A password prompt may take a while; no longer than this.
    static constexpr std::uint64_t AuthorizationTimeoutUs = 120'000'000;

private:
    static const sd_bus_vtable* table();
    static int getProperty(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void* self, sd_bus_error*);
    static int callApply(sd_bus_message* m, void* self, sd_bus_error*);
    static int callSaveAsDefault(sd_bus_message* m, void* self, sd_bus_error*);
    static int callWatchLines(sd_bus_message* m, void* self, sd_bus_error*);
    static int watchersGone(sd_bus_track*, void* self);
    static int nameAcquired(sd_bus_message* m, void* self, sd_bus_error*);

    int startApply(sd_bus_message* m, bool saveAsDefault);
    void authorized(sd_bus_message* call, sd_bus_message* answer, int port, unsigned pulseMs,
                    bool saveAsDefault);
    void sendLines();
    void process();
    void rearm();

    tk::Clock& m_clock;
    Handler& m_handler;
    std::string m_address;
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_object = nullptr;
    sd_bus_track* m_watchers = nullptr;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    std::unique_ptr<QTimer> m_timeout;
    bus::State m_state;
    bool m_linesSent = false;
    bool m_sentDtr = false;
    bool m_sentDsr = false;
    std::optional<tk::Nanos> m_lastLines;
    tk::Timer m_linesTimer;
    // Replies under way hold this; a reply after the front end is gone is dropped.
    std::shared_ptr<BusFront*> m_alive;
};
