#include "SocketRoom.h"

#include <cerrno>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

SocketRoom::SocketRoom(int fd) : m_fd(fd) {
    socklen_t length = sizeof m_sendBuffer;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &m_sendBuffer, &length) != 0)
        m_sendBuffer = 0;
}

bool SocketRoom::roomToSpare() const {
    int queued = 0;
    if (m_sendBuffer > 0 && ::ioctl(m_fd, SIOCOUTQ, &queued) == 0)
        return queued <= m_sendBuffer / ShareDivisor;
    // A socket that keeps its count to itself: no later than a writer would wait.
    pollfd p{m_fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // A broken connection is the writer's to handle; nothing here waits for it.
    return n != 0;
}

bool SocketRoom::clear(std::optional<std::uint64_t> written) {
    if (written && written == m_roomAt)
        return true;
    m_roomAt.reset();
    if (!roomToSpare())
        return false;
    m_roomAt = written;
    return true;
}
