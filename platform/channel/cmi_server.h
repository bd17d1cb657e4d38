/*
 * Server side of the request channel, for a service that runs one
 * single-threaded poll() event loop.
 *
 * The service opens a listening socket with cmi_server_open, polls its
 * listen_fd and the client descriptors that cmi_server_accept hands out, and
 * on POLLIN of a client reads one request with cmi_server_read and answers it
 * with cmi_server_reply. Nothing here blocks: the sockets are non-blocking,
 * and a client that does not read its replies is reported so that the service
 * drops it. Every client descriptor is closed through cmi_server_close_client,
 * which keeps `clients` (the number of open client connections) exact, so the
 * service can bound it.
 *
 * Only peers running as uid 0, as the service's own effective uid, as one of
 * the uids of channel.peer_uids or the users of channel.peer_users, or in one
 * of the groups of channel.peer_groups (primary or supplementary group) are
 * accepted. Names are resolved once, when the server opens. Malformed
 * requests whose header can be read are answered with CMI_ERR_PROTOCOL; the
 * connection of any other malformed datagram is to be closed. Requests of
 * frame version 1 (no deadline) are refused with CMI_ERR_PROTOCOL in a
 * version 1 reply.
 *
 * Deadlines: every request carries its caller's deadline (CLOCK_MONOTONIC).
 * cmi_server_read answers a request that arrives at or after its deadline
 * with CMI_ERR_TIMEOUT itself and never hands it out, so a service that acts
 * on each request as soon as it has read it never acts for a caller that has
 * already given up. A service that may wait between the read and the act
 * (for a lock, a database write) checks `deadline_ns` again right before it
 * commits; its reply can still be lost after that (cmi_channel.h).
 *
 * Shared regions: a client may hand over a shared region at set-up (a
 * frame of its own kind, cmi_shm.h). When the service gave a handler in its
 * options, cmi_server_read checks the region (a sealed memfd of the one
 * size), maps it and starts a thread that serves it: it takes each request
 * out of the region, checks it exactly as a datagram is checked (deadline
 * included), calls the handler and writes the reply back. The client's
 * socket stays with the service's loop for its hang-up; closing the client
 * stops that thread. A region that does not pass is refused with a reply
 * on the socket, and the client goes on over the socket.
 *
 * One cmi_server belongs to one thread; distinct servers are independent.
 * Only the handler and the log hook are called from the region threads.
 */
#ifndef PLATFORM_CHANNEL_CMI_SERVER_H
#define PLATFORM_CHANNEL_CMI_SERVER_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/un.h>

#include "cmi_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cmi_request;

/* Receives one log line (no trailing newline). Called from the server's
 * thread and from the threads serving shared regions. */
typedef void (*cmi_server_log_fn)(void *context, const char *line);

/*
 * Answers one request that came through a client's shared region, on the
 * thread serving that region (one per such client; several may run at
 * once, beside the service's own thread). `fd` is the client's socket, for
 * the log. Writes at most CMI_MAX_PAYLOAD bytes of reply payload into
 * `reply` and their number into `*reply_length` (a larger number is a fault
 * of the service, answered CMI_ERR_PROTOCOL), and the result into
 * `*result`. Returns 0 to leave the request unanswered (the caller then
 * times out), anything else to answer it.
 */
typedef int (*cmi_server_handler_fn)(void *context, int fd, const struct cmi_request *request, int32_t *result,
                                     unsigned char *reply, uint32_t *reply_length);

typedef struct cmi_server_options {
    int mode;                  /* socket file mode; -1: setting channel.socket_mode (default 0600) */
    int backlog;               /* listen backlog; 0: 16; held to 1..128 */
    cmi_server_log_fn log;     /* null: lines go to standard error, prefixed "cmi_server: " */
    void *log_context;
    const char *socket_group;  /* group (name or number) of the socket file; null: channel.socket_group,
                                  empty: the service's own group */
    const char *peer_users;    /* comma-separated user names or uids accepted; null: channel.peer_users */
    const char *peer_groups;   /* comma-separated groups whose members are accepted; null: channel.peer_groups */
    cmi_server_handler_fn handler; /* null: clients' shared regions are refused, and they use the socket */
    void *handler_context;
} cmi_server_options;

/* The defaults: mode from the setting, backlog 16, log to standard error. */
cmi_server_options cmi_server_default_options(void);

enum { CMI_SERVER_MAX_NAMED_PEERS = 32 };

typedef struct cmi_server {
    int listen_fd;        /* -1 when not listening; poll it for POLLIN */
    uint32_t peer_uids[CMI_SERVER_MAX_NAMED_PEERS]; /* of peer_users, resolved at open */
    unsigned peer_uid_count;
    uint32_t peer_gids[CMI_SERVER_MAX_NAMED_PEERS]; /* of peer_groups, resolved at open */
    unsigned peer_gid_count;
    unsigned clients;     /* client connections accepted and not yet closed */
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    dev_t socket_dev;     /* identity of the socket file this server created */
    ino_t socket_ino;
    cmi_server_log_fn log;
    void *log_context;
    unsigned char *buffer; /* receive buffer of one largest frame */
    cmi_server_handler_fn handler; /* from the options; a service may set it after open, on the server's
                                      thread while it serves no region */
    void *handler_context;
    void *regions;         /* the shared regions being served, by client fd (cmi_shm_server.cpp) */
    void *refusals;        /* refusal lines logged per client fd (cmi_refusal_log.cpp) */
} cmi_server;

/* One request as read; `payload` points into the server's buffer and stays
 * valid until the next cmi_server_read on the same server (for a request of
 * a shared region: until the handler returns). */
typedef struct cmi_request {
    uint32_t opcode;
    uint32_t msg_type;
    uint32_t sequence;
    uint32_t queue; /* the caller's reply queue handle, for the log */
    uint32_t flags1;
    uint32_t flags2;
    uint32_t timeout_class;
    uint32_t priority;
    const unsigned char *payload;
    uint32_t length;
    uint64_t deadline_ns; /* the caller's deadline, CLOCK_MONOTONIC ns; still ahead when read */
} cmi_request;

/* The path of setting channel.socket (default /run/vorlan/imagecheckd.sock). */
const char *cmi_server_socket_path(void);

/*
 * Listens at `path` (null: cmi_server_socket_path()). Creates the parent
 * directory with mode 0755 when it is missing; replaces an existing socket
 * file only when no one listens on it, and refuses any other file. The socket
 * file gets its group, then its mode, before the socket listens. Returns 0,
 * or -1 with the reason logged (also for a socket group that does not exist
 * or cannot be given); `options` may be null for the defaults. A peer user or
 * group that does not exist is logged and left out.
 */
int cmi_server_open(cmi_server *server, const char *path, const cmi_server_options *options);

/* Stops listening and removes the socket file if it is still the one this
 * server created. Client connections must have been closed already. Safe to
 * call twice. */
void cmi_server_close(cmi_server *server);

enum {
    CMI_ACCEPT_NONE = -1,    /* no connection pending */
    CMI_ACCEPT_REFUSED = -2, /* a peer was refused (logged); more may be pending */
    CMI_ACCEPT_FAILED = -3,  /* accept failed (logged), e.g. out of descriptors */
};

/* Accepts one pending connection: its non-blocking descriptor (and
 * `clients` grows by one), or one of CMI_ACCEPT_*. */
int cmi_server_accept(cmi_server *server);

enum {
    CMI_READ_CLOSE = -1,    /* peer gone, or a datagram not worth an answer: close the client */
    CMI_READ_NONE = 0,      /* nothing to read now */
    CMI_READ_REQUEST = 1,   /* *request holds a well-formed request: answer it */
    CMI_READ_ANSWERED = 2,  /* answered by the channel itself and not handed out: malformed
                               (CMI_ERR_PROTOCOL), or its deadline had passed (CMI_ERR_TIMEOUT) */
    CMI_READ_MALFORMED = CMI_READ_ANSWERED, /* the earlier name */
};

/* Reads at most one datagram from client `fd`. */
int cmi_server_read(cmi_server *server, int fd, cmi_request *request);

/* Answers `request` with `result` and `length` bytes of payload. A payload
 * above CMI_MAX_PAYLOAD is not sent: the answer becomes CMI_ERR_PROTOCOL
 * (logged). Returns 0, or -1 when the client must be dropped (it does not
 * read its replies, or the connection broke; logged). */
int cmi_server_reply(cmi_server *server, int fd, const cmi_request *request, int32_t result, const void *payload,
                     uint32_t length);

/* Closes client `fd` and counts it out of `clients`; a shared region of
 * the client is no longer served (its thread is stopped and joined) and is
 * unmapped. */
void cmi_server_close_client(cmi_server *server, int fd);

/*
 * Refusal lines: the lines about one client's refused requests are bounded
 * per connection, whatever refused them: the channel's own (malformed,
 * version 1, deadline passed or too far ahead, a shared region refused, a
 * region's request of the wrong sequence) and the service's, which asks
 * here before it logs one. The last line logged ends with
 * CMI_SERVER_REFUSAL_LAST_SUFFIX; the refusals past the bound are counted,
 * and cmi_server_close_client logs their number ("client fd F closed: N
 * further refusal(s) of it not logged"). Callable from region threads.
 */
enum { CMI_SERVER_REFUSAL_LINES = 5 };
#define CMI_SERVER_REFUSAL_LAST_SUFFIX " (further refusals of this client not logged)"
enum {
    CMI_REFUSAL_UNLOGGED = 0, /* past the bound: counted, not to be logged */
    CMI_REFUSAL_LOG = 1,      /* log the line */
    CMI_REFUSAL_LOG_LAST = 2, /* log the line, the last one of this client: add the suffix */
};
/* Counts one refusal of client `fd` and says whether to log it. */
int cmi_server_count_refusal(const cmi_server *server, int fd);

/* Requests served so far through the shared region of client `fd` (0 when
 * it has none): its activity, which the socket does not show. */
uint64_t cmi_server_region_requests(const cmi_server *server, int fd);

#ifdef __cplusplus
}
#endif

#endif
