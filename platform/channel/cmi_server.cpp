// Server side of the request channel. See cmi_server.h for the contract.
//
// Every socket is non-blocking and every send uses MSG_DONTWAIT, so a slow or
// hostile client can cost the event loop at most one failed system call. The
// socket file is made unreachable for others before anyone can connect: it is
// bound, then its mode set, and only then does the socket listen.
//
// The caller's deadline is checked when a request is read, which is the last
// moment before the service acts on it: a request read at or after its
// deadline is answered CMI_ERR_TIMEOUT here and never handed to the service.
#include "cmi_server.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmi_frame.h"
#include "cmi_server_internal.h"
#include "cmi_settings.h"
#include "cmi_shm.h"

using cmi_internal::log_line;

namespace {

constexpr int kDefaultBacklog = 16;
constexpr int kMaxBacklog = 128;
// A deadline further ahead than this is not one any caller sets (its bound
// is at most kMaxTimeoutMs): the request is malformed.
constexpr uint64_t kLongestDeadlineNs = (cmi::kMaxTimeoutMs + 1000) * 1000000ull;

void fit_send_buffer(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    const int wanted = static_cast<int>(2 * CMI_FRAME_MAX);
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size < wanted)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
}

sockaddr_un address_of(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    return address;
}

// Creates the socket's parent directory (one level) when it is missing.
bool make_parent_directory(const cmi_server *server, const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string parent = path.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        log_line(server, "cannot listen at %s: %s is not a directory", path.c_str(), parent.c_str());
        return false;
    }
    if (errno != ENOENT || (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)) {
        log_line(server, "cannot create directory %s: %s", parent.c_str(), std::strerror(errno));
        return false;
    }
    ::chmod(parent.c_str(), 0755);  // mkdir's mode is narrowed by the umask
    return true;
}

// Leaves the path free for bind: removes a socket file that no one listens
// on, refuses anything else.
bool clear_stale_socket(const cmi_server *server, const char *path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        log_line(server, "cannot examine %s: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        log_line(server, "cannot listen at %s: a file that is not a socket is in the way (left as it is)", path);
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        log_line(server, "cannot create a socket: %s", std::strerror(errno));
        return false;
    }
    const sockaddr_un address = address_of(path);
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    if (connected != 0 && error == ECONNREFUSED) {
        if (::unlink(path) == 0 || errno == ENOENT) return true;
        log_line(server, "cannot remove stale socket %s: %s", path, std::strerror(errno));
        return false;
    }
    log_line(server, "cannot listen at %s: another process is listening there", path);
    return false;
}

// Resolves a user or group given by name or by decimal number.
bool lookup_id(const std::string &name, bool group, uint32_t *id) {
    if (!name.empty() && name.size() <= 10 && name.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long value = std::strtoull(name.c_str(), nullptr, 10);
        if (value > 0xffffffffull) return false;
        *id = static_cast<uint32_t>(value);
        return true;
    }
    // The entry's strings live in `buffer`; a larger one is tried on ERANGE.
    for (size_t size = 16384; size <= (1u << 20); size *= 4) {
        std::vector<char> buffer(size);
        int error;
        if (group) {
            struct group entry {};
            struct group *found = nullptr;
            error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (error == 0 && found != nullptr) *id = found->gr_gid;
            if (error == 0) return found != nullptr;
        } else {
            struct passwd entry {};
            struct passwd *found = nullptr;
            error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (error == 0 && found != nullptr) *id = found->pw_uid;
            if (error == 0) return found != nullptr;
        }
        if (error != ERANGE) return false;
    }
    return false;
}

// Fills `ids` from a comma-separated list of names or numbers, at most
// CMI_SERVER_MAX_NAMED_PEERS; names that do not resolve are logged and left out.
unsigned resolve_peers(const cmi_server *server, const char *setting, std::string_view list, bool group,
                       uint32_t *ids) {
    unsigned count = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) continue;
        const std::string name(item.substr(0, 255));
        uint32_t id = 0;
        if (!lookup_id(name, group, &id)) {
            log_line(server, "%s: no %s named %s on this system; left out", setting, group ? "group" : "user",
                     name.c_str());
            continue;
        }
        if (count == CMI_SERVER_MAX_NAMED_PEERS) {
            log_line(server, "%s: more than %d entries; %s and the rest left out", setting,
                     static_cast<int>(CMI_SERVER_MAX_NAMED_PEERS), name.c_str());
            break;
        }
        ids[count++] = id;
    }
    return count;
}

bool in_list(const uint32_t *ids, unsigned count, uint32_t id) {
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] == id) return true;
    }
    return false;
}

// Whether the peer's primary or one of its supplementary groups is listed.
bool peer_in_groups(const cmi_server *server, int fd, gid_t primary) {
    if (server->peer_gid_count == 0) return false;
    if (in_list(server->peer_gids, server->peer_gid_count, primary)) return true;
    gid_t groups[256];
    socklen_t len = sizeof groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    for (size_t i = 0; i < len / sizeof(gid_t); ++i) {
        if (in_list(server->peer_gids, server->peer_gid_count, groups[i])) return true;
    }
    return false;
}

bool peer_allowed(const cmi_server *server, int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        log_line(server, "refused a client: its credentials are unknown (%s)", std::strerror(errno));
        return false;
    }
    if (peer.uid == 0 || peer.uid == ::geteuid() || cmi::peer_uid_allowed_by_setting(peer.uid) ||
        in_list(server->peer_uids, server->peer_uid_count, peer.uid) || peer_in_groups(server, fd, peer.gid))
        return true;
    log_line(server,
             "refused client pid %ld uid %lu gid %lu: only uid 0, uid %lu and the peers of channel.peer_uids, "
             "channel.peer_users and channel.peer_groups may connect",
             static_cast<long>(peer.pid), static_cast<unsigned long>(peer.uid), static_cast<unsigned long>(peer.gid),
             static_cast<unsigned long>(::geteuid()));
    return false;
}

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

size_t make_reply_header(const cmi_frame_header &request, int32_t result, uint32_t length, cmi_frame_header *header) {
    *header = cmi_frame_make(CMI_KIND_REPLY, request.opcode, request.msg_type, request.sequence, length);
    header->queue = request.queue;
    header->result = result;
    header->deadline_ns = request.deadline_ns;
    if (request.version == CMI_FRAME_VERSION_1) {
        header->version = CMI_FRAME_VERSION_1;
        header->header_size = static_cast<uint16_t>(CMI_FRAME_COMMON_SIZE);
        return CMI_FRAME_COMMON_SIZE;
    }
    return CMI_FRAME_HEADER_SIZE;
}

// Sends a reply to `request` in the layout of the request's version: a
// version 1 request, which is only ever refused, gets a version 1 header.
int send_reply(const cmi_server *server, int fd, const cmi_frame_header &request, int32_t result, const void *payload,
               uint32_t length) {
    cmi_frame_header header{};
    const size_t header_size = make_reply_header(request, result, length, &header);
    iovec parts[2] = {{&header, header_size}, {const_cast<void *>(payload), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(header_size + length)) return 0;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            log_line(server, "client fd %d does not read its replies; dropping it", fd);
        else if (sent < 0 && errno != EPIPE && errno != ECONNRESET)
            log_line(server, "reply to client fd %d failed: %s", fd, std::strerror(errno));
        return -1;
    }
}

RequestCheck check_request(const cmi_server *server, int fd, const unsigned char *frame, size_t size,
                           cmi_request *request) {
    RequestCheck verdict{};
    cmi_frame_header &header = verdict.header;
    const cmi_frame_check check = cmi_frame_parse(frame, size, CMI_KIND_REQUEST, &header);
    verdict.outcome = CMI_READ_ANSWERED;
    if (check == CMI_FRAME_BAD_VERSION && header.version == CMI_FRAME_VERSION_1) {
        // A client of the version before deadlines: its request may have
        // waited any time, so it is refused, in a reply it can read.
        log_refusal(server, fd,
                    "refused a request of frame version 1 from client fd %d: this service speaks version %u "
                 "(requests with deadlines)", fd, static_cast<unsigned>(CMI_FRAME_VERSION));
        verdict.refusal = CMI_ERR_PROTOCOL;
        return verdict;
    }
    if (check != CMI_FRAME_OK) {
        log_refusal(server, fd, "malformed request (%zu bytes) from client fd %d: %s", size, fd,
                 cmi_frame_check_text(check));
        if (!cmi_frame_header_readable(check)) verdict.outcome = CMI_READ_CLOSE;
        verdict.refusal = CMI_ERR_PROTOCOL;
        return verdict;
    }
    const uint64_t now = cmi_monotonic_ns();
    if (header.deadline_ns <= now) {
        log_refusal(server, fd, "dropped request %u/%u (sequence %u) from client fd %d: its caller's deadline passed "
                 "%.1f ms before it was read", header.opcode, header.msg_type, header.sequence, fd,
                 static_cast<double>(now - header.deadline_ns) / 1e6);
        verdict.refusal = CMI_ERR_TIMEOUT;
        return verdict;
    }
    if (header.deadline_ns - now > kLongestDeadlineNs) {
        log_refusal(server, fd, "malformed request (%zu bytes) from client fd %d: deadline %.0f s ahead, further than "
                 "any call's bound", size, fd, static_cast<double>(header.deadline_ns - now) / 1e9);
        verdict.refusal = CMI_ERR_PROTOCOL;
        return verdict;
    }
    request->opcode = header.opcode;
    request->msg_type = header.msg_type;
    request->sequence = header.sequence;
    request->queue = header.queue;
    request->flags1 = header.flags1;
    request->flags2 = header.flags2;
    request->timeout_class = header.timeout_class;
    request->priority = header.priority;
    request->payload = frame + CMI_FRAME_HEADER_SIZE;
    request->length = header.payload_length;
    request->deadline_ns = header.deadline_ns;
    verdict.outcome = CMI_READ_REQUEST;
    return verdict;
}

}  // namespace cmi_internal

using cmi_internal::send_reply;

namespace {

// Answers a request that is not handed to the service with `result`.
int refuse(cmi_server *server, int fd, const cmi_frame_header &header, int32_t result) {
    return send_reply(server, fd, header, result, nullptr, 0) == 0 ? CMI_READ_ANSWERED : CMI_READ_CLOSE;
}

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
            fit_send_buffer(fd);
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
