#pragma once

#include <QImage>
#include <QMetaObject>
#include <QRect>
#include <QRgb>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct xcb_connection_t;

// An LED shown by the X server itself: a child window of the top-level window
// whose background is the LED's face. A colour change is two small requests;
// nothing is painted or copied on this side, and the server redraws the face
// on every exposure without asking.
class LedWindow {
public:
    // Null where the window system is not X11.
    static std::unique_ptr<LedWindow> create();
    ~LedWindow();
    LedWindow(const LedWindow&) = delete;
    LedWindow& operator=(const LedWindow&) = delete;

    // Shows the face known by `key` at `rect` in the top-level X window
    // `parent`; `face` is asked for only when the server does not hold it yet.
    // False when the server cannot show it this way: the caller paints instead.
    template <typename Face>
    bool show(std::uint32_t parent, const QRect& rect, QRgb key, Face&& face) {
        if (!prepare(parent, rect))
            return false;
        std::uint32_t pixmap = cached(key);
        if (!pixmap)
            pixmap = upload(key, std::forward<Face>(face)());
        return pixmap && display(pixmap);
    }
    void hide();
    // The depth of `parent`'s pixels where the server can show faces in it
    // this way, else 0. Asks the server once for each top-level window.
    std::uint8_t depthIn(std::uint32_t parent);
    // The faces changed (colours, palette, position): upload them again.
    void forgetFaces();

private:
    explicit LedWindow(xcb_connection_t* connection);
    bool prepare(std::uint32_t parent, const QRect& rect);
    bool suitable(std::uint32_t parent);
    std::uint32_t cached(QRgb key) const;
    std::uint32_t upload(QRgb key, const QImage& face);
    bool display(std::uint32_t pixmap);
    void destroyWindow();
    void flushBeforeWaiting();

    xcb_connection_t* m_connection;
    std::uint32_t m_parent = 0;
    std::uint32_t m_window = 0;
    std::uint32_t m_gc = 0;
    std::uint8_t m_depth = 0;
    bool m_unusable = false;
    bool m_mapped = false;
    bool m_flushPending = false;
    QMetaObject::Connection m_flushHook;
    std::uint32_t m_shown = 0;
    QRect m_rect;
    std::vector<std::pair<QRgb, std::uint32_t>> m_faces;
};
