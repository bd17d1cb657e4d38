// Descriptors that come with a datagram (SCM_RIGHTS): the one a set-up frame
// brings is kept, every other one is closed again.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "cmi_server_internal.h"

namespace cmi_internal {

// Closes every descriptor that came with a datagram, except `keep`.
void close_passed_fds(msghdr *message, int keep) {
    for (cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (fd != keep) ::close(fd);
        }
    }
}

// The one descriptor that came with a datagram, or -1 when none or more
// than one came.
int passed_fd(msghdr *message) {
    int found = -1;
    size_t total = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        if (count > 0) std::memcpy(&found, CMSG_DATA(c), sizeof found);
        total += count;
    }
    return total == 1 && (message->msg_flags & MSG_CTRUNC) == 0 ? found : -1;
}

}  // namespace cmi_internal
