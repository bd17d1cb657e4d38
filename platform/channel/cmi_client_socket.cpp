// The channel client's socket transport: connecting to the service's
// SOCK_SEQPACKET socket, sending a request frame and taking its reply, with
// every wait bounded by the call's deadline (see cmi_client.cpp).
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cmi_channel.h"
#include "cmi_client_connection.h"
#include "cmi_frame.h"
#include "cmi_send_buffer.h"
#include "cmi_settings.h"
#include "process_id.h"

namespace cmi_client {

namespace {

// Replies with a foreign sequence number dropped in one call before the call
// gives up on the connection.
constexpr int kMaxStrayReplies = 16;
// Pause between connection attempts while the service's listen queue is full.
constexpr int kConnectRetryMs = 5;

}  // namespace

// Waits until `fd` shows one of `events` or the deadline passes.
// Returns 0, CMI_ERR_TIMEOUT or CMI_ERR_IO.
int wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int wait = remaining_ms(deadline);
        if (wait == 0) return CMI_ERR_TIMEOUT;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return CMI_ERR_IO;
    }
}

int open_connection(Client &c, Clock::time_point deadline) {
    const std::string &path = cmi::socket_path_setting();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        if (!c.reported_bad_path) {
            std::fprintf(stderr, "cmi: channel.socket '%s' is not a usable socket path (1..%zu bytes)\n",
                         path.c_str(), sizeof address.sun_path - 1);
            c.reported_bad_path = true;
        }
        return CMI_ERR_NO_SERVICE;
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return (errno == ENOMEM || errno == ENOBUFS) ? CMI_ERR_NO_MEMORY : CMI_ERR_IO;
        int error = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                const int waited = wait_for(fd, POLLOUT, deadline);
                if (waited != 0) {
                    ::close(fd);
                    return waited;
                }
                socklen_t len = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            }
        }
        if (error == 0) {
            cmi::fit_send_buffer(fd);
            c.fd = fd;
            // Blocking from here on (sends pass MSG_DONTWAIT), so that a
            // receive needs no poll before it.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            const int bound_ms = cmi::timeout_ms_setting() - kReceiveSlackMs;
            timeval bound{bound_ms / 1000, (bound_ms % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            c.owner = platform::current_pid();
            c.bound_ms = cmi::timeout_ms_setting();
            return 0;
        }
        ::close(fd);
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) return CMI_ERR_NO_SERVICE;
        if (error != EAGAIN && error != EINTR) return CMI_ERR_IO;
        // The service's listen queue is full: it is alive, so try again
        // until the deadline.
        const int wait = remaining_ms(deadline);
        if (wait == 0) return CMI_ERR_TIMEOUT;
        ::poll(nullptr, 0, wait < kConnectRetryMs ? wait : kConnectRetryMs);
    }
}

// Sends one frame. Returns 0, CMI_ERR_TIMEOUT or CMI_ERR_IO (with the errno
// in *error).
int send_frame(int fd, const cmi_frame_header &header, const void *payload, uint32_t length,
               Clock::time_point deadline, int *error) {
    iovec parts[2] = {{const_cast<cmi_frame_header *>(&header), CMI_FRAME_HEADER_SIZE},
                      {const_cast<void *>(payload), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            if (static_cast<size_t>(sent) == CMI_FRAME_HEADER_SIZE + length) return 0;
            *error = EMSGSIZE;
            return CMI_ERR_IO;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int waited = wait_for(fd, POLLOUT, deadline);
            if (waited != 0) return waited;
            continue;
        }
        *error = errno;
        return CMI_ERR_IO;
    }
}

// Waits for the reply with `sequence`; on success the whole datagram is in
// c.buffer and its header in *header.
// `may_block`: the first receive may block in the kernel.
int receive_reply(Client &c, uint32_t sequence, Clock::time_point deadline, cmi_frame_header *header,
                  bool may_block) {
    int strays = 0;
    // The first receive blocks in the kernel (bounded by SO_RCVTIMEO) when
    // the call has that much time left; otherwise, and after a stray reply or
    // an interruption, poll bounds each wait by the deadline.
    bool blocking = may_block && remaining_ms(deadline) > cmi::timeout_ms_setting() - kReceiveSlackMs;
    for (;;) {
        if (!blocking) {
            const int waited = wait_for(c.fd, POLLIN, deadline);
            if (waited != 0) return waited;
        }
        iovec part{c.buffer, sizeof c.buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // MSG_TRUNC: the length returned is the datagram's own, even when it
        // did not fit the buffer, so an oversized reply is recognised.
        const ssize_t received = ::recvmsg(c.fd, &message, (blocking ? 0 : MSG_DONTWAIT) | MSG_TRUNC);
        const bool was_blocking = blocking;
        blocking = false;
        if (received < 0) {
            if (was_blocking && (errno == EAGAIN || errno == EWOULDBLOCK)) return CMI_ERR_TIMEOUT;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return CMI_ERR_IO;
        }
        if (received == 0) return CMI_ERR_IO;  // the service closed the connection
        const cmi_frame_check check =
            cmi_frame_parse(c.buffer, static_cast<size_t>(received), CMI_KIND_REPLY, header);
        if (!cmi_frame_header_readable(check)) return CMI_ERR_PROTOCOL;
        if (header->sequence != sequence) {
            if (++strays > kMaxStrayReplies) return CMI_ERR_PROTOCOL;
            continue;
        }
        return check == CMI_FRAME_OK ? 0 : kMalformedReply;
    }
}

}  // namespace cmi_client
