#pragma once

#include "LedPainter.h"
#include "toolkit/Clock.h"
#include "toolkit/SparseFlag.h"

#include <QAccessible>
#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

class LedWindow;
class XBacklog;

// A round LED: a filled circle with a thin dark outline.
//
// It changes colour at every pulse tick, so a change repaints its own pixels
// and nothing else: it paints opaquely, with what its parent draws behind it
// kept as a picture, and each colour's face is drawn once and then copied.
// On X11, at one device pixel per pixel, the face is a child window's
// background, so a change costs the window's thread no painting at all. While
// the X server does not read what it is sent, changes wait, and the LED shows
// its colour of the moment once the server reads again.
//
// Screen readers hear its lit state at most once a second (at a short pulse it
// changes several times a second), and not at all while it is not on screen.
// While none listens, nothing is kept for them: no timer runs at the ticks.
//
// It may be drawn elsewhere (LedPainter): it then keeps its colour and sends
// nothing for it, and its own child window stays unmapped.
class LedShape final : public QWidget, private QAccessible::ActivationObserver {
    Q_OBJECT
public:
    static constexpr int AnnounceGapMs = 1000;

    explicit LedShape(tk::Clock& clock, QWidget* parent = nullptr);
    ~LedShape() override;

    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    // Lit in any colour; white and the face's light grey are dark.
    bool isLit() const { return m_color.hsvSaturation() > 0; }

    // While drawn elsewhere, a colour is only kept: for color(), isLit() and
    // screen readers.
    void setDrawnElsewhere(bool elsewhere);
    // This LED at its place in the top-level X window, with a face for each
    // of the two colours in the server's pixels, and that window; false where
    // only Qt can draw it (not X11, a scale other than 1, a window the server
    // cannot show the faces in, a window not made yet).
    bool placeIn(std::uint32_t& parent, std::uint8_t& depth, LedPainter::Place& place,
                 const QColor& low, const QColor& high);

signals:
    // What drawing it elsewhere depends on changed: its faces, its place, its
    // scale, whether it is shown, whether a screen reader listens.
    void drawingChanged();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void accessibilityActiveChanged(bool active) override;
    void updateHeard();
    const QPixmap& face() { return faceOf(m_color); }
    const QPixmap& faceOf(const QColor& color);
    // Drops the faces and what was behind them; forgetFaces() also tells.
    void dropFaces();
    void forgetFaces();
    // True when the server shows the face; otherwise it has to be painted.
    bool showNatively();

    QColor m_color;
    // The screen's scale as of the last paint, show or change of screen: a
    // tick does not ask the screen again. A new scale repaints the window.
    qreal m_scale = 1.0;
    QPixmap m_behind;
    QPalette::ColorGroup m_behindGroup = QPalette::Active;
    std::vector<std::pair<QRgb, QPixmap>> m_faces;
    std::unique_ptr<LedWindow> m_window;
    QPointer<XBacklog> m_backlog;
    tk::SparseFlag m_litHeard;
    bool m_onScreen = false;
    bool m_readerListens = false;
    bool m_elsewhere = false;
};
