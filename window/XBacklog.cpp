#include "XBacklog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
    : QObject(parent), m_fd(fd), m_written(std::move(written)), m_recheck(new QTimer(this)) {
    socklen_t length = sizeof m_sendBuffer;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &m_sendBuffer, &length) != 0)
        m_sendBuffer = 0;
    // Nothing tells when a stopped server reads again short of the socket
    // emptying entirely; asking a few times a second costs nothing meanwhile.
    m_recheck->setInterval(RecheckMs);
    connect(m_recheck, &QTimer::timeout, this, [this] { recheck(); });
}

XBacklog::~XBacklog() = default;

bool XBacklog::roomToSpare() const {
    int queued = 0;
    if (m_sendBuffer > 0 && ::ioctl(m_fd, SIOCOUTQ, &queued) == 0)
        return queued <= m_sendBuffer / ShareDivisor;
    // A socket that keeps its count to itself: no later than libxcb would wait.
    pollfd p{m_fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // A broken connection is Qt's to handle; nothing here waits for it.
    return n != 0;
}

bool XBacklog::clear() {
    // What the server has not read grows only by what this program writes:
    // with nothing written since there was room, there still is. Both LEDs
    // of a tick are asked for before their requests leave in one write.
    const std::optional<std::uint64_t> written =
        m_written ? std::optional<std::uint64_t>(m_written()) : std::nullopt;
    if (written && written == m_roomAt)
        return true;
    m_roomAt.reset();
    if (roomToSpare()) {
        m_roomAt = written;
        return true;
    }
    if (!m_recheck->isActive())
        m_recheck->start();
    return false;
}

void XBacklog::recheck() {
    if (!roomToSpare())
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
