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
#include "cmi_frame.h"
#include "cmi_send_buffer.h"
#include "cmi_settings.h"
#include "cmi_shm.h"
#include "cmi_spin.h"
#include "process_id.h"

namespace {

using Clock = std::chrono::steady_clock;

// Replies with a foreign sequence number dropped in one call before the call
// gives up on the connection.
constexpr int kMaxStrayReplies = 16;
// Pause between connection attempts while the service's listen queue is full.
constexpr int kConnectRetryMs = 5;
// receive_reply: a reply with this call's sequence that is not well-formed.
constexpr int kMalformedReply = -1;

struct Client {
    std::timed_mutex mutex;
    int fd = -1;
    pid_t owner = 0;  // process that opened fd; a forked child starts afresh
    uint32_t next_sequence = 1;
    bool reported_bad_path = false;
    bool reported_socket_only = false;
    void *region = nullptr;      // the connection's shared region, mapped; null: calls go over the socket
    uint32_t region_owner = 0;   // the owner word while the service's thread serves the region
    int bound_ms = 0;            // the call bound while a connection is open
    unsigned char buffer[CMI_FRAME_MAX];

    // Runs when libsysmgr is unloaded (snmpd's reload unloads the module and
    // the libraries only it uses) or at the end of the process.
    ~Client();
};

Client g_client;

// A receive may block in the kernel for at most this long (SO_RCVTIMEO, set
// once per connection); the slack keeps the whole call inside its bound.
constexpr int kReceiveSlackMs = 5;

// Time the service is left, out of a call's bound, to send its answer back
// after it has started on the request.
std::chrono::milliseconds reply_allowance(int bound_ms) {
    const int tenth = bound_ms / 10;
    return std::chrono::milliseconds(tenth > kReceiveSlackMs ? tenth : kReceiveSlackMs + 1);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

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

uint64_t ns_of(Clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Reports, once per process, that calls go over the socket for `why`.
void report_socket_only(Client &c, const char *why) {
    if (c.reported_socket_only) return;
    c.reported_socket_only = true;
    std::fprintf(stderr, "cmi: no shared region with the service (%s); calls go over its socket\n", why);
}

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
                  bool may_block = true) {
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

// Hands the connection a shared region: a sealed memfd sent over the socket
// in a set-up frame; the service answers on the socket. Returns 0 (with
// c.region set when the service serves the region, left null when it
// refused or no region could be made), CMI_ERR_TIMEOUT, CMI_ERR_IO or
// CMI_ERR_PROTOCOL.
int set_up_region(Client &c, Clock::time_point deadline) {
    if (!cmi_futex_waitv_available()) {
        report_socket_only(c, "this kernel has no futex_waitv");
        return 0;
    }
    const int memfd = ::memfd_create("cmi-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) {
        report_socket_only(c, std::strerror(errno));
        return 0;
    }
    void *region = MAP_FAILED;
    if (::ftruncate(memfd, static_cast<off_t>(CMI_SHM_SIZE)) == 0 &&
        ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        region = ::mmap(nullptr, CMI_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (region == MAP_FAILED) {
        report_socket_only(c, std::strerror(errno));
        ::close(memfd);
        return 0;
    }
    ::madvise(region, CMI_SHM_SIZE, MADV_DONTFORK);  // a forked child must never use it

    cmi_frame_header setup = cmi_frame_make_request(0, 0, c.next_sequence++, 0, ns_of(deadline));
    setup.kind = CMI_KIND_SHM_SETUP;
    iovec part{&setup, CMI_FRAME_HEADER_SIZE};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *passed = CMSG_FIRSTHDR(&message);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &memfd, sizeof memfd);
    ssize_t sent;
    do {
        sent = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    ::close(memfd);
    int rc = sent == static_cast<ssize_t>(CMI_FRAME_HEADER_SIZE) ? 0 : CMI_ERR_IO;
    cmi_frame_header answer{};
    if (rc == 0) rc = receive_reply(c, setup.sequence, deadline, &answer, false);
    if (rc != 0 && rc != kMalformedReply) {
        ::munmap(region, CMI_SHM_SIZE);
        return rc;
    }
    if (rc == kMalformedReply || answer.result != 0) {
        // A service that does not take regions (or an older one, which
        // refuses the frame's kind) answers with a refusal.
        ::munmap(region, CMI_SHM_SIZE);
        report_socket_only(c, "the service refused it");
        return 0;
    }
    // The service's thread wrote its TID before it answered; mark the word
    // as waited on, so that the kernel wakes this side when the thread dies.
    std::atomic<uint32_t> &owner = cmi_shm_control_of(region)->owner_word;
    uint32_t word = owner.load(std::memory_order_acquire);
    while ((word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0 &&
           !owner.compare_exchange_weak(word, word | FUTEX_WAITERS, std::memory_order_acq_rel)) {
    }
    if ((word & FUTEX_TID_MASK) == 0 || (word & FUTEX_OWNER_DIED) != 0) {
        ::munmap(region, CMI_SHM_SIZE);
        return CMI_ERR_IO;
    }
    c.region = region;
    c.region_owner = word | FUTEX_WAITERS;
    return 0;
}

// Whether the service's thread still serves the connection's region.
bool region_served(const Client &c) {
    return cmi_shm_control_of(c.region)->owner_word.load(std::memory_order_acquire) == c.region_owner;
}

// One exchange through the region: posts the request, waits for the reply
// with the same sequence or the end of the serving thread, and copies the
// reply out into c.buffer before looking at it.
int region_exchange(Client &c, const cmi_frame_header &header, const void *payload, uint32_t length,
                    Clock::time_point deadline, cmi_frame_header *reply) {
    cmi_shm_control *control = cmi_shm_control_of(c.region);
    unsigned char *slot = cmi_shm_request_slot(c.region);
    // With spinning off this side never marks itself awake: the serving
    // thread then neither spins for it nor skips a wake, as before spinning.
    const uint64_t spin_ns = cmi::spin_ns_setting();
    uint32_t mine = spin_ns > 0 ? cmi_cpu_mark() : 0;
    if (spin_ns > 0) control->client_cpu.store(mine, std::memory_order_seq_cst);
    std::memcpy(slot, &header, CMI_FRAME_HEADER_SIZE);
    if (length > 0) std::memcpy(slot + CMI_FRAME_HEADER_SIZE, payload, length);
    control->request_length.store(static_cast<uint32_t>(CMI_FRAME_HEADER_SIZE + length), std::memory_order_relaxed);
    control->request_word.store(header.sequence, std::memory_order_seq_cst);
    // An awake serving thread reads the word before it sleeps: no wake.
    const bool woken = spin_ns == 0 || cmi_peer_asleep(control->server_cpu.load(std::memory_order_seq_cst));
    if (woken) cmi_futex_wake(&control->request_word);

    const uint64_t deadline_ns = ns_of(deadline);
    const __kernel_timespec limit = cmi_timespec_of(deadline_ns);
    if (spin_ns > 0) {
        // Until the word changes, the peer sleeps or moves to this
        // processor, its owner word changes (it died) or the bound is up.
        const uint32_t before = control->reply_word.load(std::memory_order_acquire);
        if (before != header.sequence)
            cmi_spin_while(control->reply_word, before, control->server_cpu, mine, woken, spin_ns, deadline_ns, [&] {
                return control->owner_word.load(std::memory_order_relaxed) == c.region_owner;
            });
    }
    for (;;) {
        const uint32_t answered = control->reply_word.load(std::memory_order_acquire);
        if (answered == header.sequence) break;
        const uint32_t owner = control->owner_word.load(std::memory_order_acquire);
        if (owner != c.region_owner) return CMI_ERR_IO;  // the serving thread, or the service, is gone
        const cmi_futex_watch watches[2] = {{&control->reply_word, answered, true},
                                            {&control->owner_word, owner, true}};
        // Asleep from here: the serving thread must wake this side.
        if (spin_ns > 0) control->client_cpu.store(mine | CMI_ASLEEP, std::memory_order_seq_cst);
        const int waited = cmi_futex_wait_any(watches, 2, &limit);
        if (spin_ns > 0) {
            mine = cmi_cpu_mark();
            control->client_cpu.store(mine, std::memory_order_seq_cst);
        }
        if (waited == ETIMEDOUT) return CMI_ERR_TIMEOUT;
        if (waited != 0 && waited != EINTR) return CMI_ERR_IO;
    }
    const uint32_t reply_length = control->reply_length.load(std::memory_order_relaxed);
    if (reply_length > CMI_FRAME_MAX) return CMI_ERR_PROTOCOL;
    std::memcpy(c.buffer, cmi_shm_reply_slot(c.region), reply_length);
    const cmi_frame_check check = cmi_frame_parse(c.buffer, reply_length, CMI_KIND_REPLY, reply);
    if (check != CMI_FRAME_OK || reply->sequence != header.sequence) return CMI_ERR_PROTOCOL;
    return 0;
}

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
