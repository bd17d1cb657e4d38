// The channel client's shared-region transport: the region handed to the
// service at set-up, and one exchange through it, waiting on the reply word
// and the serving thread's owner word at once (see cmi_client.cpp).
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
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cmi_channel.h"
#include "cmi_client_connection.h"
#include "cmi_frame.h"
#include "cmi_settings.h"
#include "cmi_shm.h"
#include "cmi_spin.h"

namespace cmi_client {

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

}  // namespace cmi_client
