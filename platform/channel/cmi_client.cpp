// Client side of the request channel: cmi_req_resp over one persistent
// SOCK_SEQPACKET connection per process to the socket named by the setting
// channel.socket.
//
// With channel.transport = shm (the default) each connection also gets a
// shared region (cmi_shm.h): right after connecting, the client creates a
// sealed memfd, maps it and hands it to the service over the socket; a call
// then writes the request into the region and waits on two futex words at
// once, the reply word and the serving thread's owner word, with the call's
// deadline as the limit. The kernel marks the owner word when that thread or
// the service dies, so a service that dies mid-call is noticed at once. A
// service that refuses the region, or a kernel without futex_waitv, leaves
// the connection on the socket (reported once). With channel.spin_us above
// 0 the wait for the reply spins a bounded time first while the serving
// thread is awake on another processor, and the request's wake is skipped
// while that thread is awake (cmi_spin.h). Everything below about a
// broken connection holds for both: the region is dropped with its socket.
//
// The connection is opened lazily and kept between calls. A kept connection
// whose service went away fails the send, and the request then goes once on
// a fresh connection (it never reached the service). Every call is bounded by one deadline (channel.timeout_ms) that
// covers waiting for the lock, connecting, sending and waiting for the reply.
// After a timeout, an I/O error or a malformed reply the connection is closed,
// so a late reply can never be read as the answer to a later request; replies
// are also matched by sequence number and a bounded number of stray ones is
// dropped.
//
// After a call times out, the circuit breaker (cmi_breaker.h) refuses calls
// at once with CMI_ERR_UNAVAILABLE until a probe call, at most one per
// channel.probe_interval_ms, finds the service answering: a single-threaded
// caller such as snmpd then waits at most one bound per interval, however
// many requests it makes meanwhile.
//
// Each request carries its deadline for the service: the moment this call
// gives up, less a reply allowance (a tenth of the bound, at least a little
// more than the receive slack) so that an answer the service starts in time
// reaches the caller before it gives up. A service therefore never acts on a
// request whose caller has been told it failed.
//
// The socket transport is in cmi_client_socket.cpp, the region's in
// cmi_client_region.cpp; both work on the connection of
// cmi_client_connection.h.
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

#include "cmi_breaker.h"
#include "cmi_channel.h"
#include "cmi_client_connection.h"
#include "cmi_frame.h"
#include "cmi_settings.h"
#include "cmi_shm.h"
#include "process_id.h"

namespace cmi_client {

namespace {

Client g_client;

// Time the service is left, out of a call's bound, to send its answer back
// after it has started on the request.
std::chrono::milliseconds reply_allowance(int bound_ms) {
    const int tenth = bound_ms / 10;
    return std::chrono::milliseconds(tenth > kReceiveSlackMs ? tenth : kReceiveSlackMs + 1);
}

}  // namespace

void close_connection(Client &c) {
    // A forked child has no mapping of its parent's region (MADV_DONTFORK),
    // and whatever it maps there since is its own: it only forgets it.
    if (c.region != nullptr && c.owner == platform::current_pid()) ::munmap(c.region, CMI_SHM_SIZE);
    c.region = nullptr;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

// Unload leaves nothing behind: the region is unmapped and the socket
// closed. A call another thread still makes ends within its bound; the
// region goes only once that call has let the lock go, so nothing uses it
// while it is unmapped. A call still holding the lock after that keeps it.
Client::~Client() {
    if (fd < 0 && region == nullptr) return;
    if (!mutex.try_lock_for(std::chrono::milliseconds(bound_ms + kReceiveSlackMs))) return;
    close_connection(*this);
    mutex.unlock();
}

// Reports, once per process, that calls go over the socket for `why`.
void report_socket_only(Client &c, const char *why) {
    if (c.reported_socket_only) return;
    c.reported_socket_only = true;
    std::fprintf(stderr, "cmi: no shared region with the service (%s); calls go over its socket\n", why);
}

namespace {

// Opens the connection and, with channel.transport = shm, gives it a region.
int connect_service(Client &c, Clock::time_point deadline) {
    int rc = open_connection(c, deadline);
    if (rc == 0 && cmi::transport_setting() == cmi::Transport::kShm) {
        rc = set_up_region(c, deadline);
        if (rc != 0) close_connection(c);
    }
    return rc;
}

// Sends the request and takes its reply, through the connection's region
// or over its socket. *send_error is the socket send's errno, 0 otherwise.
int exchange(Client &c, cmi_frame_header *header, const void *request, uint32_t request_length,
             Clock::time_point deadline, int *send_error) {
    if (c.region != nullptr) return region_exchange(c, *header, request, request_length, deadline, header);
    int rc = send_frame(c.fd, *header, request, request_length, deadline, send_error);
    if (rc == 0) rc = receive_reply(c, header->sequence, deadline, header);
    return rc == kMalformedReply ? CMI_ERR_PROTOCOL : rc;
}

// One call's exchange on the process's connection, with the lock held.
// Sets *timed_out when the call failed for want of an answer in time.
int call_service(Client &c, const cmi_frame_header &prepared, const void *request, void **reply, uint32_t *length,
                 Clock::time_point deadline, bool *timed_out) {
    if (c.fd >= 0 && c.owner != platform::current_pid()) close_connection(c);  // inherited through fork
    // A kept connection is used as it is: a service gone since is found by
    // the send (EPIPE, resent once on a fresh connection), and anything
    // unasked on it is dropped by its sequence number.
    // A region whose serving thread has ended (the service closed the
    // connection or died) never got this request either: a fresh connection.
    if (c.region != nullptr && !region_served(c)) close_connection(c);
    const bool reused = c.fd >= 0;
    int rc = c.fd < 0 ? connect_service(c, deadline) : 0;
    cmi_frame_header header = prepared;
    header.sequence = c.next_sequence++;
    const uint32_t request_length = header.payload_length;

    int send_error = 0;
    if (rc == 0) rc = exchange(c, &header, request, request_length, deadline, &send_error);
    if (rc == CMI_ERR_IO && reused &&
        (send_error == EPIPE || send_error == ECONNRESET || send_error == ENOTCONN)) {
        // The kept connection died since its last call; the request never
        // reached the service, so it may go once more on a fresh connection.
        close_connection(c);
        rc = connect_service(c, deadline);
        if (rc == 0) rc = exchange(c, &header, request, request_length, deadline, &send_error);
    }
    if (rc != 0) {
        close_connection(c);
        *timed_out = rc == CMI_ERR_TIMEOUT;
        return rc;
    }

    if (header.result != 0) return header.result;
    const uint32_t reply_length = header.payload_length;
    if (reply != nullptr && reply_length > 0) {
        void *copy = std::malloc(reply_length);
        if (copy == nullptr) return CMI_ERR_NO_MEMORY;
        std::memcpy(copy, c.buffer + CMI_FRAME_HEADER_SIZE, reply_length);
        *reply = copy;
    }
    *length = reply_length;
    return 0;
}

// The breaker of this process's calls, set up at the first call (after
// the settings can be read).
cmi::CircuitBreaker &breaker() {
    static cmi::CircuitBreaker instance(std::chrono::milliseconds(cmi::probe_interval_ms_setting()));
    return instance;
}

void report(cmi::CircuitBreaker::Change change) {
    if (change == cmi::CircuitBreaker::Change::kOpened)
        std::fprintf(stderr,
                     "cmi: the service did not answer within %d ms; calls to it fail at once until a probe, "
                     "at most one every %d ms, finds it answering\n",
                     cmi::timeout_ms_setting(), cmi::probe_interval_ms_setting());
    else if (change == cmi::CircuitBreaker::Change::kClosed)
        std::fprintf(stderr, "cmi: the service answers again\n");
}

}  // namespace

}  // namespace cmi_client

using namespace cmi_client;

// The one symbol this object exports; everything else stays inside the
// platform library (the target builds with hidden visibility).
extern "C" __attribute__((visibility("default"))) int cmi_req_resp(uint32_t opcode, uint32_t msg_type,
                                                        const void *request, void **reply,
                                                        uint32_t *length, uint32_t flags1, uint32_t flags2,
                                                        uint32_t timeout_class, mts_queue_handle_t queue,
                                                        uint32_t priority) {
    if (reply != nullptr) *reply = nullptr;
    if (length == nullptr) return CMI_ERR_ARGUMENT;
    const uint32_t request_length = *length;
    *length = 0;
    if (request_length > CMI_MAX_PAYLOAD || (request_length > 0 && request == nullptr)) return CMI_ERR_ARGUMENT;

    using cmi::CircuitBreaker;
    const int bound_ms = cmi::timeout_ms_setting();
    // One reading of the clock: steady_clock is CLOCK_MONOTONIC on Linux,
    // the clock of the frame's deadline.
    const uint64_t started_ns = cmi_monotonic_ns();
    const Clock::time_point started{std::chrono::nanoseconds(started_ns)};
    const CircuitBreaker::Ticket admission = breaker().admit(started);
    if (admission.admission == CircuitBreaker::Admission::kRefuse) return CMI_ERR_UNAVAILABLE;

    const Clock::time_point deadline = started + std::chrono::milliseconds(bound_ms);
    const uint64_t service_deadline_ns =
        started_ns + static_cast<uint64_t>(
                         std::chrono::nanoseconds(std::chrono::milliseconds(bound_ms) - reply_allowance(bound_ms)).count());
    cmi_frame_header header = cmi_frame_make_request(opcode, msg_type, 0, request_length, service_deadline_ns);
    header.queue = queue;
    header.flags1 = flags1;
    header.flags2 = flags2;
    header.timeout_class = timeout_class;
    header.priority = priority;

    Client &c = g_client;
    std::unique_lock<std::timed_mutex> lock(c.mutex, deadline);
    if (!lock.owns_lock()) {
        breaker().record(admission, CircuitBreaker::Outcome::kNoVerdict, Clock::now());
        return CMI_ERR_TIMEOUT;
    }
    bool timed_out = false;
    const int rc = call_service(c, header, request, reply, length, deadline, &timed_out);
    lock.unlock();
    report(breaker().record(admission, timed_out ? CircuitBreaker::Outcome::kTimedOut : CircuitBreaker::Outcome::kAnswered,
                            Clock::now()));
    return rc;
}
