/*
 * The socket send buffer both sides of the channel size for a frame: one
 * sendmsg of the largest frame must fit, or a non-blocking send would fail
 * for want of room rather than because the peer does not read.
 */
#ifndef PLATFORM_CHANNEL_CMI_SEND_BUFFER_H
#define PLATFORM_CHANNEL_CMI_SEND_BUFFER_H

#include <sys/socket.h>

#include "cmi_frame.h"

namespace cmi {

// Makes sure the socket can hold a whole frame of the largest size.
inline void fit_send_buffer(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    const int wanted = static_cast<int>(2 * CMI_FRAME_MAX);
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size < wanted)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
}

}  // namespace cmi

#endif
