/*
 * Keeps a small child X window on Qt's own connection and shows a face in it by setting a
 * server-side pixmap as its background, so a colour already uploaded costs only a couple of small
 * requests. prepare() has to come first: through depthIn() it checks the parent and sets the
 * depth, and it makes or moves the window that upload() and display() rely on. cached() and
 * upload() then give the pixmap that display() takes. An id of 0 means "none" throughout, and
 * requests gather in the connection's buffer until a flush.
 */
#include "LedWindow.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>

#include <cstdlib>
#include <xcb/xcb.h>

namespace {

// Every request here is checked and its answer thrown away: a window that
// went with its parent must not print X errors, and nothing here waits.
template <typename Cookie> void discard(xcb_connection_t* c, Cookie cookie) {
    xcb_discard_reply(c, cookie.sequence);
}

// Replies come from malloc and belong to the caller. A null reply is fine here, but a copy of this
// struct would free the same one twice.
template <typename Reply> struct Freed {
    Reply* reply;
    ~Freed() { std::free(reply); }
};

// A visual does not carry its depth, so it is taken from the depth list the visual was found in.
// When nothing matches, *depth is left as it was.
const xcb_visualtype_t* findVisual(const xcb_setup_t* setup, xcb_visualid_t id,
                                   std::uint8_t* depth) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem;
             xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                 xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id == id) {
                    *depth = depths.data->depth;
                    return visuals.data;
                }
            }
        }
    }
    return nullptr;
}

// Depth and storage size differ: pixels of depth 24 may be stored in 32 bits or packed in 24, and
// only the former match Qt's rows.
bool thirtyTwoBitPixels(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth)
            return formats.data->bits_per_pixel == 32;
    }
    return false;
}

} // namespace

std::unique_ptr<LedWindow> LedWindow::create() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return nullptr;
    // The connection stays Qt's: it is borrowed, and the destructor flushes but does not
    // disconnect it.
    return std::unique_ptr<LedWindow>(new LedWindow(x11->connection()));
}

LedWindow::LedWindow(xcb_connection_t* connection) : m_connection(connection) {}

LedWindow::~LedWindow() {
    // The hook's lambda captures this, so it must be gone before the object is.
    QObject::disconnect(m_flushHook);
    destroyWindow();
    forgetFaces();
    if (m_gc)
        discard(m_connection, xcb_free_gc_checked(m_connection, m_gc));
    xcb_flush(m_connection);
}

// Unlike the other requests this one waits for the server's answer, which is why depthIn() asks
// only when the parent changes.
bool LedWindow::suitable(std::uint32_t parent) {
    // Faces are Qt's 32-bit pixels; only a true-colour window with the same
    // layout takes them as they are. Anything else is painted by Qt.
    Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, parent), nullptr)};
    if (!attributes.reply)
        return false;
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    std::uint8_t depth = 0;
    const xcb_visualtype_t* visual = findVisual(setup, attributes.reply->visual, &depth);
    // With these masks and the low byte first, the pixel 0xff102030 travels as the bytes 30 20 10
    // ff, just as a little-endian machine holds it in a QImage.
    if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0x00ff00 || visual->blue_mask != 0x0000ff ||
        (depth != 24 && depth != 32) || !thirtyTwoBitPixels(setup, depth) ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    m_depth = depth;
    return true;
}

// Gives 0 when the parent cannot be used. m_unusable is tested before the parents are compared, so
// once it is set a new parent is not examined either.
std::uint8_t LedWindow::depthIn(std::uint32_t parent) {
    if (m_unusable || !parent)
        return 0;
    if (parent != m_parent) {
        // The top-level window was made anew: the old child went with the old one.
        destroyWindow();
        // A background pixmap must have its window's depth, and the new parent's may differ.
        forgetFaces();
        m_parent = parent;
        if (!suitable(parent)) {
            m_unusable = true;
            return 0;
        }
    }
    return m_depth;
}

bool LedWindow::prepare(std::uint32_t parent, const QRect& rect) {
    if (!depthIn(parent))
        return false;
    if (!m_window) {
        // Ids are made on the client's side, so later requests can name the window before the
        // server has seen it.
        m_window = xcb_generate_id(m_connection);
        discard(m_connection,
                xcb_create_window_checked(
                    m_connection, XCB_COPY_FROM_PARENT, m_window, parent,
                    static_cast<std::int16_t>(rect.x()), static_cast<std::int16_t>(rect.y()),
                    static_cast<std::uint16_t>(rect.width()),
                    static_cast<std::uint16_t>(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr));
        m_rect = rect;
        m_mapped = false;
        m_shown = 0;
    } else if (rect != m_rect) {
        // The values must follow the order of the mask's bits: x, y, width, height. A negative x
        // wraps, -5 to 0xfffffffb, and the server reads it back as signed.
        const std::uint32_t values[] = {
            static_cast<std::uint32_t>(rect.x()), static_cast<std::uint32_t>(rect.y()),
            static_cast<std::uint32_t>(rect.width()), static_cast<std::uint32_t>(rect.height())};
        discard(m_connection,
                xcb_configure_window_checked(m_connection, m_window,
                                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                                 XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                             values));
        // Pixmaps of the old size stay cached here; LedShape drops them from its resizeEvent().
        m_rect = rect;
    }
    return true;
}

std::uint32_t LedWindow::cached(QRgb key) const {
    for (const auto& [rgb, pixmap] : m_faces) {
        if (rgb == key)
            return pixmap;
    }
    return 0;
}

std::uint32_t LedWindow::upload(QRgb key, const QImage& face) {
    // A background of another size would be tiled or cut off.
    if (face.size() != m_rect.size())
        return 0;
    const QImage pixels = face.convertToFormat(m_depth == 32 ? QImage::Format_ARGB32_Premultiplied
                                                             : QImage::Format_RGB32);
    const std::uint32_t pixmap = xcb_generate_id(m_connection);
    discard(m_connection, xcb_create_pixmap_checked(m_connection, m_depth, pixmap, m_window,
                                                    static_cast<std::uint16_t>(pixels.width()),
                                                    static_cast<std::uint16_t>(pixels.height())));
    // A graphics context is made against an existing drawable, so it waits for the first pixmap.
    if (!m_gc) {
        m_gc = xcb_generate_id(m_connection);
        discard(m_connection, xcb_create_gc_checked(m_connection, m_gc, pixmap, 0, nullptr));
    }
    // Rows of 32-bit pixels have no padding, so sizeInBytes() is width * height * 4: 576 for a 12
    // by 12 face.
    discard(m_connection,
            xcb_put_image_checked(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, m_gc,
                                  static_cast<std::uint16_t>(pixels.width()),
                                  static_cast<std::uint16_t>(pixels.height()), 0, 0, 0, m_depth,
                                  static_cast<std::uint32_t>(pixels.sizeInBytes()),
                                  pixels.constBits()));
    m_faces.emplace_back(key, pixmap);
    return pixmap;
}

bool LedWindow::display(std::uint32_t pixmap) {
    // The two requests of every tick go unchecked: the window and its faces
    // are known to exist here, and a checked request costs a lock more.
    if (pixmap != m_shown) {
        xcb_change_window_attributes(m_connection, m_window, XCB_CW_BACK_PIXMAP, &pixmap);
        // A new background is not drawn by itself; clearing paints it, and a width and height of 0
        // reach to the window's edges.
        if (m_mapped)
            xcb_clear_area(m_connection, 0, m_window, 0, 0, 0, 0);
        m_shown = pixmap;
    }
    // Mapped only after the background is set, so the window first appears with its face.
    if (!m_mapped) {
        discard(m_connection, xcb_map_window_checked(m_connection, m_window));
        m_mapped = true;
    }
    flushBeforeWaiting();
    return true;
}

void LedWindow::flushBeforeWaiting() {
    // Both LEDs change in one go: they leave in one write, just before the
    // window's thread goes back to sleep.
    if (m_flushPending)
        return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        xcb_flush(m_connection);
        return;
    }
    m_flushPending = true;
    if (!m_flushHook) {
        // Connected once and kept; m_flushPending decides whether a given wake-up has anything to
        // send.
        m_flushHook = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] {
            if (m_flushPending) {
                m_flushPending = false;
                xcb_flush(m_connection);
            }
        });
    }
}

void LedWindow::hide() {
    if (m_window && m_mapped) {
        discard(m_connection, xcb_unmap_window_checked(m_connection, m_window));
        // Sent at once rather than through the hook: LedPainter maps its windows over another
        // connection, and an unmap left in this buffer could arrive after that.
        xcb_flush(m_connection);
    }
    m_mapped = false;
}

void LedWindow::forgetFaces() {
    // The window keeps showing the face it has until it is given another.
    for (const auto& face : m_faces)
        discard(m_connection, xcb_free_pixmap_checked(m_connection, face.second));
    m_faces.clear();
    // Makes the next display() set the background again, whatever id its pixmap has.
    m_shown = 0;
}

void LedWindow::destroyWindow() {
    if (m_window)
        discard(m_connection, xcb_destroy_window_checked(m_connection, m_window));
    m_window = 0;
    m_mapped = false;
    m_shown = 0;
}
