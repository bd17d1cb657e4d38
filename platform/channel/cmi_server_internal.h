/*
 * Inside the server library: what its socket side (cmi_server.cpp) and its
 * shared-region side (cmi_shm_server.cpp) share, so that a request is
 * checked by one validator whichever way it came, and the parts of the
 * socket side that have files of their own. Not for services.
 */
#ifndef PLATFORM_CHANNEL_CMI_SERVER_INTERNAL_H
#define PLATFORM_CHANNEL_CMI_SERVER_INTERNAL_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmi_frame.h"
#include "cmi_server.h"

namespace cmi_internal {

void log_line(const cmi_server *server, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A line about a refused request of client `fd`, within the client's bound
// (cmi_server_count_refusal); the last one gets the suffix.
void log_refusal(const cmi_server *server, int fd, const char *format, ...) __attribute__((format(printf, 3, 4)));
constexpr const char *kRefusalLastSuffix = CMI_SERVER_REFUSAL_LAST_SUFFIX;
// The counts behind it: made when the server opens, dropped when it closes;
// forgetting a client logs the number of its refusals that were not logged.
void refusal_log_open(cmi_server *server);
void refusal_log_close(cmi_server *server);
void refusal_log_forget(cmi_server *server, int fd);

// The socket's path (cmi_socket_path.cpp). The address of `path`, which
// fits sun_path.
sockaddr_un address_of(const char *path);
// Creates the socket's parent directory (one level) when it is missing.
bool make_parent_directory(const cmi_server *server, const std::string &path);
// Leaves the path free for bind: removes a socket file that no one listens
// on, refuses anything else.
bool clear_stale_socket(const cmi_server *server, const char *path);

// The peer policy (cmi_peer_policy.cpp). Resolves a user or group given by
// name or by decimal number.
bool lookup_id(const std::string &name, bool group, uint32_t *id);
// Fills `ids` from a comma-separated list of names or numbers, at most
// CMI_SERVER_MAX_NAMED_PEERS; names that do not resolve are logged and left out.
unsigned resolve_peers(const cmi_server *server, const char *setting, std::string_view list, bool group,
                       uint32_t *ids);
// Whether the client on `fd` may connect; a refusal is logged.
bool peer_allowed(const cmi_server *server, int fd);

// Descriptors passed with a datagram (cmi_passed_fds.cpp). Closes every one
// that came, except `keep`.
void close_passed_fds(msghdr *message, int keep);
// The one descriptor that came with a datagram, or -1 when none or more
// than one came.
int passed_fd(msghdr *message);

// What one received request frame gets.
struct RequestCheck {
    int outcome;             // CMI_READ_REQUEST, CMI_READ_ANSWERED (refuse it) or CMI_READ_CLOSE
    int32_t refusal;         // CMI_READ_ANSWERED: the result to answer with
    cmi_frame_header header; // whenever readable: what a refusal echoes
};

// Checks the frame at `frame`, `size` bytes long as received (at least a
// header of it readable when `size` is that large): its layout, then its
// deadline against the clock now. Logs every refusal. A request is filled
// in for CMI_READ_REQUEST, its payload pointing into `frame`.
RequestCheck check_request(const cmi_server *server, int fd, const unsigned char *frame, size_t size,
                           cmi_request *request);

// The header of a reply to `request`, in the request's version's layout;
// returns the header's size.
size_t make_reply_header(const cmi_frame_header &request, int32_t result, uint32_t length, cmi_frame_header *header);

// Sends a reply on the socket. 0, or -1 when the client must be dropped.
int send_reply(const cmi_server *server, int fd, const cmi_frame_header &request, int32_t result, const void *payload,
               uint32_t length);

// A set-up frame arrived on client `fd` with `region_fd` (-1: none, or more
// than one). Takes `region_fd` over. Returns CMI_READ_ANSWERED, or
// CMI_READ_CLOSE when the answer could not be sent.
int shm_setup(cmi_server *server, int fd, const cmi_frame_header &setup, int region_fd);
// Stops serving the region of client `fd`, if it has one, and unmaps it.
void shm_stop(cmi_server *server, int fd);
void shm_stop_all(cmi_server *server);

// Serves the request the client posted as `posted` in `region`: copies it
// into `in` (CMI_FRAME_MAX bytes), checks it, has the handler answer it
// and writes the reply into the region. Returns false when the client is to
// be dropped (a frame not worth an answer). The thread of a region calls it
// for each request; the fuzz target calls it directly.
bool shm_serve_posted(const cmi_server *server, int fd, void *region, uint32_t posted, unsigned char *in);

}  // namespace cmi_internal

#endif
