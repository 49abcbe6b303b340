#include "LedShape.h"

#include "LedWindow.h"
#include "XBacklog.h"

#include <QEvent>
#include <QImage>
#include <QPainter>

#include <algorithm>

namespace {

// Black, white, lime and the neutral look; a few more are allowed for a theme
// that changes under a running program.
constexpr std::size_t MaxFaces = 6;

} // namespace

LedShape::LedShape(tk::Clock& clock, QWidget* parent)
    : QWidget(parent), m_color(palette().color(QPalette::Light)),
      m_litHeard(clock, AnnounceGapMs, isLit(), [this](bool) {
          QAccessible::State changed;
          changed.checked = true;
          QAccessibleStateChangeEvent event(this, changed);
          QAccessible::updateAccessibility(&event);
      }) {
    m_readerListens = QAccessible::isActive();
    QAccessible::installActivationObserver(this);
    // Not on screen until shown.
    updateHeard();
    // Every pixel comes from face(), corners included, so the group box and
    // its texts under the LED are not drawn again at each tick.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_window = LedWindow::create();
    if (m_window && (m_backlog = XBacklog::forDisplay())) {
        connect(m_backlog, &XBacklog::drained, this, [this] {
            if (isVisible())
                showNatively();
        });
    }
}

LedShape::~LedShape() {
    QAccessible::removeActivationObserver(this);
}

void LedShape::accessibilityActiveChanged(bool active) {
    m_readerListens = active;
    updateHeard();
    emit drawingChanged();
}

void LedShape::updateHeard() {
    // Unmuted, it passes on at once what changed meanwhile.
    m_litHeard.setMuted(!m_onScreen || !m_readerListens);
}

void LedShape::setColor(const QColor& color) {
    if (color == m_color)
        return;
    m_color = color;
    // A hidden LED is drawn when it is shown.
    if (!m_elsewhere && isVisible() && !showNatively())
        update();
    m_litHeard.set(isLit());
}

bool LedShape::event(QEvent* event) {
    if (event->type() == QEvent::ScreenChangeInternal) {
        m_scale = devicePixelRatioF();
        emit drawingChanged();
    }
    return QWidget::event(event);
}

void LedShape::setDrawnElsewhere(bool elsewhere) {
    if (elsewhere == m_elsewhere)
        return;
    m_elsewhere = elsewhere;
    if (elsewhere) {
        // Unmapped before the painter maps its own: one face on screen.
        if (m_window)
            m_window->hide();
    } else if (isVisible() && !showNatively()) {
        update();
    }
}

bool LedShape::placeIn(std::uint32_t& parent, std::uint8_t& depth, LedPainter::Place& place,
                       const QColor& low, const QColor& high) {
    const QWidget* top = window();
    if (!m_window || devicePixelRatioF() != 1.0 || !top->internalWinId())
        return false;
    parent = static_cast<std::uint32_t>(top->internalWinId());
    depth = m_window->depthIn(parent);
    if (!depth)
        return false;
    const QPoint at = mapTo(top, QPoint());
    place.x = static_cast<std::int16_t>(at.x());
    place.y = static_cast<std::int16_t>(at.y());
    place.width = static_cast<std::uint16_t>(width());
    place.height = static_cast<std::uint16_t>(height());
    const QColor colors[LedPainter::FaceCount] = {low, high};
    for (int f = 0; f < LedPainter::FaceCount; ++f) {
        // As LedWindow uploads them: Qt's 32-bit pixels, which the server takes as they are.
        const QImage pixels = faceOf(colors[f]).toImage().convertToFormat(
            depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        if (pixels.size() != size())
            return false;
        std::vector<std::uint32_t>& face = place.faces[static_cast<std::size_t>(f)];
        face.resize(static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()));
        for (int y = 0; y < pixels.height(); ++y) {
            const auto* line = reinterpret_cast<const std::uint32_t*>(pixels.constScanLine(y));
            std::copy(line, line + pixels.width(),
                      face.begin() + static_cast<std::ptrdiff_t>(y) * pixels.width());
        }
    }
    return true;
}

void LedShape::paintEvent(QPaintEvent*) {
    m_scale = devicePixelRatioF();
    QPainter p(this);
    p.drawPixmap(0, 0, face());
    // Repainted for a new palette or after being shown: the child window
    // follows, and covers what was just painted.
    showNatively();
}

bool LedShape::showNatively() {
    if (m_elsewhere)
        return true;
    if (!m_window)
        return false;
    if (m_scale != 1.0) {
        // The child window keeps the pixel size and place it was given: on a
        // screen of another scale it would cover the wrong spot with a frozen face.
        m_window->hide();
        return false;
    }
    // A server that does not read would keep the request, and the requests of
    // every tick after it, until the socket is full and this thread waits.
    if (m_backlog && !m_backlog->clear())
        return true;
    const QWidget* top = window();
    return m_window->show(static_cast<std::uint32_t>(top->internalWinId()),
                          QRect(mapTo(top, QPoint()), size()), m_color.rgba(),
                          [this] { return face().toImage(); });
}

const QPixmap& LedShape::faceOf(const QColor& color) {
    const qreal dpr = devicePixelRatioF();
    // Active and inactive windows may be drawn in different colours.
    const QPalette::ColorGroup group = palette().currentColorGroup();
    if (m_behind.isNull() || m_behind.devicePixelRatio() != dpr || m_behindGroup != group) {
        // Forgotten already, drawingChanged said so then; a new scale or colour
        // group found here is news.
        if (m_behind.isNull())
            dropFaces();
        else
            forgetFaces();
        m_behindGroup = group;
        m_behind = QPixmap((QSizeF(size()) * dpr).toSize());
        m_behind.setDevicePixelRatio(dpr);
        m_behind.fill(palette().color(backgroundRole()));
        if (QWidget* parent = parentWidget()) {
            // The parent's own painting only: no child of it, so not this LED.
            parent->render(&m_behind, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
        }
    }
    const QRgb key = color.rgba();
    for (const auto& [rgb, pixmap] : m_faces) {
        if (rgb == key)
            return pixmap;
    }
    if (m_faces.size() >= MaxFaces)
        m_faces.erase(m_faces.begin());
    QPixmap pixmap = m_behind;
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(color);
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    m_faces.emplace_back(key, std::move(pixmap));
    return m_faces.back().second;
}

void LedShape::dropFaces() {
    m_behind = QPixmap();
    m_faces.clear();
    if (m_window)
        m_window->forgetFaces();
}

void LedShape::forgetFaces() {
    dropFaces();
    emit drawingChanged();
}

void LedShape::changeEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::EnabledChange:
    case QEvent::ParentChange:
        forgetFaces();
        update();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

void LedShape::moveEvent(QMoveEvent* event) {
    forgetFaces();
    QWidget::moveEvent(event);
}

void LedShape::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_scale = devicePixelRatioF();
    // What the backing store still holds may be flushed without a repaint.
    showNatively();
    m_onScreen = true;
    updateHeard();
    emit drawingChanged();
}

void LedShape::hideEvent(QHideEvent* event) {
    m_onScreen = false;
    updateHeard();
    if (m_window)
        m_window->hide();
    QWidget::hideEvent(event);
}

void LedShape::resizeEvent(QResizeEvent* event) {
    forgetFaces();
    QWidget::resizeEvent(event);
}
