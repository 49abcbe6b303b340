#pragma once

#include <cstdint>
#include <optional>

// Whether the writing end of a stream socket has room to spare: what the peer
// has not read yet takes at most a small share of the socket's buffer. It
// never waits, holds no lock, and belongs to whichever thread writes to the
// socket.
class SocketRoom {
public:
    // Held back past this share of the socket's buffer (1/16): well within the
    // quarter after which the kernel makes any write wait.
    static constexpr int ShareDivisor = 16;

    // The socket's send buffer is asked once, here.
    explicit SocketRoom(int fd);

    // Asks the kernel, unless `written` (the count of bytes written so far,
    // where the writer keeps it) has not grown since it last said yes: what the
    // peer has not read grows only by what is written.
    bool clear(std::optional<std::uint64_t> written);
    // Asks the kernel.
    bool roomToSpare() const;

private:
    int m_fd;
    // 0 where the kernel keeps it to itself.
    int m_sendBuffer = 0;
    // The count written when the kernel last said there was room to spare.
    std::optional<std::uint64_t> m_roomAt;
};
