#include "LedShape.h"

#include "LedWindow.h"
#include "XBacklog.h"

#include <QEvent>
#include <QPainter>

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
    if (isVisible() && !showNatively())
        update();
    m_litHeard.set(isLit());
}

bool LedShape::event(QEvent* event) {
    if (event->type() == QEvent::ScreenChangeInternal)
        m_scale = devicePixelRatioF();
    return QWidget::event(event);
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

const QPixmap& LedShape::face() {
    const qreal dpr = devicePixelRatioF();
    // Active and inactive windows may be drawn in different colours.
    const QPalette::ColorGroup group = palette().currentColorGroup();
    if (m_behind.isNull() || m_behind.devicePixelRatio() != dpr || m_behindGroup != group) {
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
    const QRgb key = m_color.rgba();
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
        p.setBrush(m_color);
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    m_faces.emplace_back(key, std::move(pixmap));
    return m_faces.back().second;
}

void LedShape::forgetFaces() {
    m_behind = QPixmap();
    m_faces.clear();
    if (m_window)
        m_window->forgetFaces();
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
