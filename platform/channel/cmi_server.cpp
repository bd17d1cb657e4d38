// Server side of the request channel. See cmi_server.h for the contract.
//
// Every socket is non-blocking and every send uses MSG_DONTWAIT, so a slow or
// hostile client can cost the event loop at most one failed system call. The
// socket file is made unreachable for others before anyone can connect: it is
// bound, then its mode set, and only then does the socket listen.
//
// The socket's path (cmi_socket_path.cpp), the peer policy
// (cmi_peer_policy.cpp), the request checks and reply framing
// (cmi_request_check.cpp) and the passed descriptors (cmi_passed_fds.cpp)
// have files of their own.
#include "cmi_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmi_frame.h"
#include "cmi_send_buffer.h"
#include "cmi_server_internal.h"
#include "cmi_settings.h"
#include "cmi_shm.h"

using cmi_internal::address_of;
using cmi_internal::clear_stale_socket;
using cmi_internal::close_passed_fds;
using cmi_internal::log_line;
using cmi_internal::lookup_id;
using cmi_internal::make_parent_directory;
using cmi_internal::passed_fd;
using cmi_internal::peer_allowed;
using cmi_internal::resolve_peers;

namespace {

constexpr int kDefaultBacklog = 16;
constexpr int kMaxBacklog = 128;

}  // namespace

namespace cmi_internal {

void log_line(const cmi_server *server, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (server->log != nullptr)
        server->log(server->log_context, line);
    else
        std::fprintf(stderr, "cmi_server: %s\n", line);
}

}  // namespace cmi_internal

using cmi_internal::send_reply;

namespace {

// Answers a request that is not handed to the service with `result`.
int refuse(cmi_server *server, int fd, const cmi_frame_header &header, int32_t result) {
    return send_reply(server, fd, header, result, nullptr, 0) == 0 ? CMI_READ_ANSWERED : CMI_READ_CLOSE;
}

}  // namespace

extern "C" {

cmi_server_options cmi_server_default_options(void) {
    cmi_server_options options{};
    options.mode = -1;
    options.backlog = kDefaultBacklog;
    return options;
}

const char *cmi_server_socket_path(void) { return cmi::socket_path_setting().c_str(); }

int cmi_server_open(cmi_server *server, const char *path, const cmi_server_options *options) {
    const cmi_server_options chosen = options != nullptr ? *options : cmi_server_default_options();
    *server = cmi_server{};
    server->listen_fd = -1;
    server->log = chosen.log;
    server->log_context = chosen.log_context;
    server->handler = chosen.handler;
    server->handler_context = chosen.handler_context;
    if (path == nullptr) path = cmi_server_socket_path();
    const size_t path_length = std::strlen(path);
    if (path_length == 0 || path_length >= sizeof server->path) {
        log_line(server, "cannot listen at '%s': a socket path has 1..%zu bytes", path, sizeof server->path - 1);
        return -1;
    }
    std::memcpy(server->path, path, path_length + 1);
    const unsigned mode = chosen.mode >= 0 ? static_cast<unsigned>(chosen.mode) & 0777u : cmi::socket_mode_setting();
    int backlog = chosen.backlog == 0 ? kDefaultBacklog : chosen.backlog;
    if (backlog < 1) backlog = 1;
    if (backlog > kMaxBacklog) backlog = kMaxBacklog;

    const std::string users = chosen.peer_users != nullptr ? chosen.peer_users : cmi::peer_users_setting();
    const std::string groups = chosen.peer_groups != nullptr ? chosen.peer_groups : cmi::peer_groups_setting();
    const std::string socket_group = chosen.socket_group != nullptr ? chosen.socket_group : cmi::socket_group_setting();
    server->peer_uid_count = resolve_peers(server, "channel.peer_users", users, false, server->peer_uids);
    server->peer_gid_count = resolve_peers(server, "channel.peer_groups", groups, true, server->peer_gids);
    uint32_t socket_gid = 0;
    if (!socket_group.empty() && !lookup_id(socket_group, true, &socket_gid)) {
        log_line(server, "cannot listen at %s: channel.socket_group %s is no group on this system", path,
                 socket_group.c_str());
        return -1;
    }

    if (!make_parent_directory(server, path) || !clear_stale_socket(server, path)) return -1;
    server->buffer = static_cast<unsigned char *>(std::malloc(CMI_FRAME_MAX));
    if (server->buffer == nullptr) {
        log_line(server, "no memory for the receive buffer");
        return -1;
    }
    cmi_internal::refusal_log_open(server);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line(server, "cannot create a socket: %s", std::strerror(errno));
        cmi_server_close(server);
        return -1;
    }
    const sockaddr_un address = address_of(path);
    struct stat st {};
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        log_line(server, "cannot bind %s: %s", path, std::strerror(errno));
        ::close(fd);
        cmi_server_close(server);
        return -1;
    }
    server->listen_fd = fd;
    if (::lstat(path, &st) == 0) {
        server->socket_dev = st.st_dev;
        server->socket_ino = st.st_ino;
    }
    if (!socket_group.empty() && ::chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(socket_gid)) != 0) {
        log_line(server, "cannot give %s to group %s: %s (the service must be a member of it)", path,
                 socket_group.c_str(), std::strerror(errno));
        cmi_server_close(server);
        return -1;
    }
    if (::chmod(path, mode) != 0 || ::listen(fd, backlog) != 0) {
        log_line(server, "cannot listen at %s: %s", path, std::strerror(errno));
        cmi_server_close(server);
        return -1;
    }
    return 0;
}

void cmi_server_close(cmi_server *server) {
    cmi_internal::shm_stop_all(server);
    if (server->listen_fd >= 0) {
        struct stat st {};
        // Remove the file only if it is still ours: a successor may already
        // have replaced it with its own socket.
        if (::lstat(server->path, &st) == 0 && st.st_dev == server->socket_dev && st.st_ino == server->socket_ino)
            ::unlink(server->path);
        ::close(server->listen_fd);
        server->listen_fd = -1;
    }
    std::free(server->buffer);
    server->buffer = nullptr;
    cmi_internal::refusal_log_close(server);
}

int cmi_server_accept(cmi_server *server) {
    for (;;) {
        const int fd = ::accept4(server->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (!peer_allowed(server, fd)) {
                ::close(fd);
                return CMI_ACCEPT_REFUSED;
            }
            cmi::fit_send_buffer(fd);
            ++server->clients;
            return fd;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return CMI_ACCEPT_NONE;
        log_line(server, "accept on %s failed: %s", server->path, std::strerror(errno));
        return CMI_ACCEPT_FAILED;
    }
}

int cmi_server_read(cmi_server *server, int fd, cmi_request *request) {
    iovec part{server->buffer, CMI_FRAME_MAX};
    // Room for a few descriptors: a set-up frame brings one, and whatever
    // else a client passes is closed again.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        // MSG_TRUNC: the length returned is the datagram's own, so an
        // oversized one is recognised as such.
        received = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return CMI_READ_NONE;
        return CMI_READ_CLOSE;
    }
    const size_t size = static_cast<size_t>(received);
    cmi_frame_header setup{};
    if (size >= CMI_FRAME_HEADER_SIZE &&
        cmi_frame_parse(server->buffer, size, CMI_KIND_SHM_SETUP, &setup) == CMI_FRAME_OK) {
        const int region = passed_fd(&message);
        close_passed_fds(&message, region);
        return cmi_internal::shm_setup(server, fd, setup, region);
    }
    close_passed_fds(&message, -1);
    if (received == 0) return CMI_READ_CLOSE;  // the client hung up

    const cmi_internal::RequestCheck verdict = cmi_internal::check_request(server, fd, server->buffer, size, request);
    if (verdict.outcome == CMI_READ_ANSWERED) return refuse(server, fd, verdict.header, verdict.refusal);
    return verdict.outcome;
}

int cmi_server_reply(cmi_server *server, int fd, const cmi_request *request, int32_t result, const void *payload,
                     uint32_t length) {
    cmi_frame_header header{};
    header.opcode = request->opcode;
    header.msg_type = request->msg_type;
    header.sequence = request->sequence;
    header.queue = request->queue;
    header.version = CMI_FRAME_VERSION;
    header.deadline_ns = request->deadline_ns;
    if (length > CMI_MAX_PAYLOAD || (length > 0 && payload == nullptr)) {
        // A fault of the service: the client learns of it at once instead of
        // waiting for its time limit.
        log_line(server, "cannot send a reply of %u bytes to client fd %d (at most %u); answering %s", length, fd,
                 CMI_MAX_PAYLOAD, "CMI_ERR_PROTOCOL");
        return send_reply(server, fd, header, CMI_ERR_PROTOCOL, nullptr, 0);
    }
    return send_reply(server, fd, header, result, payload, length);
}

void cmi_server_close_client(cmi_server *server, int fd) {
    if (fd < 0) return;
    cmi_internal::shm_stop(server, fd);
    cmi_internal::refusal_log_forget(server, fd);
    ::close(fd);
    if (server->clients > 0) --server->clients;
}

}  // extern "C"
