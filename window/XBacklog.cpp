#include "XBacklog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <utility>

#include <xcb/xcb.h>

XBacklog* XBacklog::forDisplay() {
    static QPointer<XBacklog> made;
    if (made)
        return made;
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return nullptr;
    xcb_connection_t* connection = x11->connection();
    made = new XBacklog(
        xcb_get_file_descriptor(connection), [connection] { return xcb_total_written(connection); },
        qApp);
    made->holdRepaints();
    return made;
}

XBacklog::XBacklog(int fd, Written written, QObject* parent)
    : QObject(parent), m_room(fd), m_written(std::move(written)), m_recheck(new QTimer(this)) {
    // Nothing tells when a stopped server reads again short of the socket
    // emptying entirely; asking a few times a second costs nothing meanwhile.
    m_recheck->setInterval(RecheckMs);
    connect(m_recheck, &QTimer::timeout, this, [this] { recheck(); });
}

XBacklog::~XBacklog() = default;

bool XBacklog::clear() {
    // Both LEDs of a tick are asked for before their requests leave in one
    // write: the second finds the count unchanged.
    if (m_room.clear(m_written ? std::optional<std::uint64_t>(m_written()) : std::nullopt))
        return true;
    if (!m_recheck->isActive())
        m_recheck->start();
    return false;
}

void XBacklog::recheck() {
    if (!m_room.roomToSpare())
        return;
    m_recheck->stop();
    for (const QPointer<QWidget>& widget : std::exchange(m_heldRepaints, {})) {
        if (widget)
            QCoreApplication::postEvent(widget, new QEvent(QEvent::UpdateRequest),
                                        Qt::LowEventPriority);
    }
    emit drained();
}

void XBacklog::holdRepaints() {
    if (qApp)
        qApp->installEventFilter(this);
}

bool XBacklog::eventFilter(QObject* watched, QEvent* event) {
    // A window repaints only through its update request; what it would have
    // painted stays marked dirty meanwhile, and later changes join it.
    if (event->type() != QEvent::UpdateRequest || !watched->isWidgetType() || clear())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (std::find(m_heldRepaints.begin(), m_heldRepaints.end(), widget) == m_heldRepaints.end())
        m_heldRepaints.emplace_back(widget);
    return true;
}
