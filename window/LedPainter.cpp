#include "LedPainter.h"

#include "SocketRoom.h"

#include <QGuiApplication>

#include <cstdlib>
#include <utility>

#include <xcb/xcb.h>
// Only for the display's name, which the macro reads from Qt's display.
#include <X11/Xlib.h>

LedPainter::Wire::~Wire() = default;

namespace {

class XWire final : public LedPainter::Wire {
public:
    explicit XWire(xcb_connection_t* c) : m_c(c), m_room(xcb_get_file_descriptor(c)) {}
    ~XWire() override {
        // The server frees the windows and pixmaps made on it.
        xcb_disconnect(m_c);
    }

    bool broken() override { return xcb_connection_has_error(m_c) != 0; }
    bool room() override { return m_room.clear(xcb_total_written(m_c)); }
    bool drainErrors() override {
        bool error = false;
        // Allocates only for what came, which is nothing but for an error.
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            error = error || e->response_type == 0;
            std::free(e);
        }
        return error;
    }
    void build(const LedPainter::Frame& frame) override {
        destroy();
        m_gc = xcb_generate_id(m_c);
        bool gcMade = false;
        for (std::size_t i = 0; i < frame.leds.size(); ++i) {
            const LedPainter::Place& place = frame.leds[i];
            for (std::size_t f = 0; f < place.faces.size(); ++f) {
                const std::uint32_t pixmap = xcb_generate_id(m_c);
                xcb_create_pixmap(m_c, frame.depth, pixmap, frame.parent, place.width,
                                  place.height);
                if (!gcMade) {
                    xcb_create_gc(m_c, m_gc, pixmap, 0, nullptr);
                    gcMade = true;
                }
                const std::vector<std::uint32_t>& pixels = place.faces[f];
                xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, m_gc, place.width,
                              place.height, 0, 0, 0, frame.depth,
                              static_cast<std::uint32_t>(pixels.size() * sizeof pixels[0]),
                              reinterpret_cast<const std::uint8_t*>(pixels.data()));
                m_pixmaps[i][f] = pixmap;
            }
            m_windows[i] = xcb_generate_id(m_c);
            xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_windows[i], frame.parent, place.x,
                              place.y, place.width, place.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              XCB_COPY_FROM_PARENT, 0, nullptr);
            m_mapped[i] = false;
        }
    }
    void show(LedPainter::Led led, LedPainter::Face face) override {
        // Unchecked: they allocate nothing, and an error comes as an event.
        xcb_change_window_attributes(m_c, m_windows[led], XCB_CW_BACK_PIXMAP,
                                     &m_pixmaps[led][face]);
        if (m_mapped[led]) {
            xcb_clear_area(m_c, 0, m_windows[led], 0, 0, 0, 0);
        } else {
            xcb_map_window(m_c, m_windows[led]);
            m_mapped[led] = true;
        }
    }
    void flush() override { xcb_flush(m_c); }

private:
    void destroy() {
        for (std::uint32_t& window : m_windows) {
            if (window)
                xcb_destroy_window(m_c, window);
            window = 0;
        }
        for (auto& faces : m_pixmaps) {
            for (std::uint32_t& pixmap : faces) {
                if (pixmap)
                    xcb_free_pixmap(m_c, pixmap);
                pixmap = 0;
            }
        }
        if (m_gc)
            xcb_free_gc(m_c, m_gc);
        m_gc = 0;
    }

    xcb_connection_t* m_c;
    SocketRoom m_room;
    std::uint32_t m_gc = 0;
    std::array<std::uint32_t, LedPainter::LedCount> m_windows{};
    std::array<bool, LedPainter::LedCount> m_mapped{};
    std::array<std::array<std::uint32_t, LedPainter::FaceCount>, LedPainter::LedCount> m_pixmaps{};
};

} // namespace

std::unique_ptr<LedPainter> LedPainter::connect() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return nullptr;
    // Qt's display may have come from its -display option rather than $DISPLAY.
    Display* display = x11->display();
    xcb_connection_t* c = xcb_connect(display ? DisplayString(display) : nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    return std::make_unique<LedPainter>(std::make_unique<XWire>(c));
}

LedPainter::LedPainter(std::unique_ptr<Wire> wire) : m_wire(std::move(wire)) {}

LedPainter::~LedPainter() = default;

void LedPainter::post(Frame frame) {
    Frame old;
    {
        std::lock_guard lock(m_mailboxMutex);
        // What the other side left here goes out with `old`, after the lock.
        std::swap(m_mailbox, frame);
        old = std::move(frame);
        m_mailboxFresh = true;
    }
}

bool LedPainter::show(bool level, bool echoOk) noexcept {
    if (m_gaveUp.load(std::memory_order_relaxed))
        return false;
    // A broken connection, or an error of the server's (the top-level window
    // went, and the LEDs' windows with it): the window's own LEDs take over.
    if (m_wire->broken() || m_wire->drainErrors()) {
        m_gaveUp = true;
        return false;
    }
    {
        // Never waits for the window's thread: a busy mailbox waits a tick.
        std::unique_lock lock(m_mailboxMutex, std::try_to_lock);
        if (lock.owns_lock() && m_mailboxFresh) {
            // Swapped, not copied: nothing is allocated or freed here.
            std::swap(m_frame, m_mailbox);
            m_mailboxFresh = false;
            m_buildDue = true;
        }
    }
    // A server that does not read: the next tick shows what is true then.
    if (!m_wire->room())
        return true;
    if (m_buildDue) {
        m_buildDue = false;
        m_wire->build(m_frame);
        m_built = true;
        m_shown = {-1, -1};
    }
    if (!m_built)
        return true;
    const std::array<int, LedCount> faces{level ? High : Low, level && echoOk ? High : Low};
    bool sent = false;
    for (int led = 0; led < LedCount; ++led) {
        if (faces[led] == m_shown[led])
            continue;
        m_wire->show(static_cast<Led>(led), static_cast<Face>(faces[led]));
        m_shown[led] = faces[led];
        sent = true;
    }
    if (sent)
        m_wire->flush();
    return true;
}
