#pragma once

#include "SocketRoom.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <vector>

class QTimer;
class QWidget;

// What the window writes to the X server waits in the connection's socket
// until the server reads it. A server that has stopped (hung, or stopped by a
// signal) reads nothing, and the socket fills. libxcb waits for room before
// it writes, and the kernel finds room only while at most a quarter of the
// socket's buffer is taken: past that, any request the window sends, however
// small, blocks its thread in xcb_flush until the server reads again, and the
// pulse's guard rightly takes that for a hung program.
//
// So what the window sends by itself, at every tick or alarm, waits once a
// small part of the buffer is taken: the LEDs, the repaints, the X bell. The
// rest of that quarter stays for the few requests that are not held back (an
// alarm's urgency hint). Whoever held back hears drained() once the server has
// read, and shows what is true then; a repaint held back here is sent again by
// this class.
class XBacklog final : public QObject {
    Q_OBJECT
public:
    // Qt's own X connection, made at the first call; null where the window
    // system is not X11. Repaints are held back from then on.
    static XBacklog* forDisplay();

    // How many bytes this program has written to the socket so far.
    using Written = std::function<std::uint64_t()>;

    // The writing end of any stream socket; `written`, where the writer keeps
    // the count, spares the kernel a question while nothing more was written.
    explicit XBacklog(int fd, Written written = {}, QObject* parent = nullptr);
    ~XBacklog() override;
    XBacklog(const XBacklog&) = delete;
    XBacklog& operator=(const XBacklog&) = delete;

    // True while what the server has not read yet leaves the socket room to
    // spare; when not, drained() follows once it does. It asks the kernel
    // (given `written`, only when more was written since it last said yes),
    // and never waits.
    bool clear();

    // Every repaint of a window of this application waits while the socket is
    // not clear, and goes ahead once it is.
    void holdRepaints();

    // How often a connection that is not clear is asked again.
    static constexpr int RecheckMs = 100;
    static constexpr int ShareDivisor = SocketRoom::ShareDivisor;

signals:
    void drained();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void recheck();

    SocketRoom m_room;
    Written m_written;
    QTimer* m_recheck;
    std::vector<QPointer<QWidget>> m_heldRepaints;
};
