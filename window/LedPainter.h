#pragma once

#include "monitor/PulseMonitor.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Shows both LEDs from the pulse's thread, on an X connection of the painter's
// own, so that the window's thread need not wake at each tick. The window's
// thread makes it, hands it what to draw through a mailbox, and takes it back;
// once handed over, only the pulse's thread sends anything on its connection,
// so no lock of libxcb is shared with the window's. It never waits: a busy
// mailbox or a server that does not read costs a tick, not a wait.
class LedPainter final : public PulseMonitor::LedSink {
public:
    // Which face an LED shows.
    enum Face { Low, High, FaceCount };
    // The out LED follows DTR; the in LED shows DTR while the echo agrees.
    enum Led { Out, In, LedCount };

    struct Place {
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        // Each face in the server's own pixels, width * height of them.
        std::array<std::vector<std::uint32_t>, FaceCount> faces;
    };
    // What to draw: the top-level X window, the depth of its pixels, each LED.
    struct Frame {
        std::uint32_t parent = 0;
        std::uint8_t depth = 0;
        std::array<Place, LedCount> leds;
    };

    // What the painter does on its connection; a stand-in in tests.
    class Wire {
    public:
        virtual ~Wire();
        // The connection broke: nothing will show on it again.
        virtual bool broken() = 0;
        // Room to spare in the socket: a write now would not wait.
        virtual bool room() = 0;
        // Reads what the server sent, without waiting: true when it reported
        // an error (the top-level window went, and the LEDs' windows with it).
        virtual bool drainErrors() = 0;
        // The LEDs' windows and faces made afresh for the frame, none mapped.
        virtual void build(const Frame& frame) = 0;
        // The LED shows the face; mapped at the first.
        virtual void show(Led led, Face face) = 0;
        virtual void flush() = 0;
    };

    // A connection of its own to the display Qt shows the window on; null
    // where that is not X11 or the connection fails. Waits for the server.
    static std::unique_ptr<LedPainter> connect();

    explicit LedPainter(std::unique_ptr<Wire> wire);
    ~LedPainter() override;
    LedPainter(const LedPainter&) = delete;
    LedPainter& operator=(const LedPainter&) = delete;

    // Window's thread: what to draw from the next tick on. Whatever the
    // painter drew before is given back to be freed here.
    void post(Frame frame);
    // Any thread: it found its connection broken, or the server reported an
    // error, and shows nothing more.
    bool gaveUp() const { return m_gaveUp.load(std::memory_order_relaxed); }

    // Whoever owns the connection: the pulse's thread once handed over; the
    // window's before, to show the LEDs at once and to have everything on
    // this path touched (and locked in memory) before a tick runs it.
    bool show(bool level, bool echoOk) noexcept override;

private:
    // Holds the mailbox, as a window's thread caught posting does.
    friend struct LedPainterMailboxHeld;

    std::unique_ptr<Wire> m_wire;
    std::atomic<bool> m_gaveUp{false};

    // Between the window's thread and the one that shows.
    std::mutex m_mailboxMutex;
    Frame m_mailbox;
    bool m_mailboxFresh = false;

    // The connection owner's alone.
    Frame m_frame;
    bool m_built = false;
    bool m_buildDue = false;
    std::array<int, LedCount> m_shown{-1, -1};
};
