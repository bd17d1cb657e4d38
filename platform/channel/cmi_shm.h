/*
 * Shared region of the request channel: the layout of the memory one client
 * connection shares with its server, and the futex calls both sides use.
 *
 * The client creates the region (a sealed memfd of exactly CMI_SHM_SIZE
 * bytes), sends it over the connection's socket in a set-up frame, and from
 * then on a call is:
 *
 *   client  writes the request frame into the request slot and its length
 *           into request_length, then stores the frame's sequence number in
 *           request_word and wakes it
 *   server  copies the frame out of the slot, checks it like a datagram of
 *           that length, answers it into the reply slot, stores the same
 *           number in reply_word and wakes it
 *   client  copies the reply out and checks it
 *
 * owner_word holds the serving thread's TID while it serves the region and
 * is on that thread's robust futex list: when the thread or its process
 * dies, the kernel sets FUTEX_OWNER_DIED in it and wakes the waiter, so a
 * client waiting for a reply learns at once that none will come.
 *
 * client_cpu and server_cpu say whether each side runs (cmi_spin.h): 1 +
 * the processor it last ran on while it is awake, the same with CMI_ASLEEP
 * from just before it sleeps on its futex word, 0 when it never marked. A side that finds its peer awake skips the
 * futex wake (the peer looks at the word before it sleeps), and one that
 * finds it awake on another processor spins a bounded time before it
 * sleeps. Both words are hints for time, never for memory: a peer that lies
 * only delays its own answers or sleeps a bounded spin later.
 *
 * Both sides treat everything in the region as written by someone else at
 * any moment: they copy a frame out before they look at it, and check every
 * length and number after the copy. Futexes are shared (not private): the
 * two sides are different processes.
 */
#ifndef PLATFORM_CHANNEL_CMI_SHM_H
#define PLATFORM_CHANNEL_CMI_SHM_H

#include <linux/futex.h>
#include <linux/time_types.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "cmi_frame.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449 /* the same number on i386 and x86-64 */
#endif

/* Set-up frame: a frame of kind CMI_KIND_SHM_SETUP with no payload, sent
 * with the region's descriptor (SCM_RIGHTS). The server answers it with a
 * reply frame echoing its sequence: result 0 when it serves the region. */
constexpr uint16_t CMI_KIND_SHM_SETUP = 3;

constexpr size_t CMI_SHM_PAGE = 4096;
constexpr size_t CMI_SHM_SLOT = (CMI_FRAME_MAX + CMI_SHM_PAGE - 1) / CMI_SHM_PAGE * CMI_SHM_PAGE;

struct cmi_shm_control {
    std::atomic<uint32_t> request_word; /* client: sequence of the request posted last */
    uint32_t pad0[15];                  /* each word on a cache line of its own */
    std::atomic<uint32_t> reply_word;   /* server: sequence of the request answered last */
    uint32_t pad1[15];
    std::atomic<uint32_t> owner_word;   /* server: TID of the serving thread; robust futex */
    uint32_t pad2[15];
    std::atomic<uint32_t> request_length; /* bytes of the request frame in the request slot */
    std::atomic<uint32_t> reply_length;   /* bytes of the reply frame in the reply slot */
    uint32_t pad3[14];
    std::atomic<uint32_t> client_cpu;   /* client: its mark (cmi_spin.h), awake from a call's start */
    uint32_t pad4[15];
    std::atomic<uint32_t> server_cpu;   /* server: its mark (cmi_spin.h) */
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(offsetof(cmi_shm_control, reply_word) == 64);
static_assert(offsetof(cmi_shm_control, owner_word) == 128);
static_assert(offsetof(cmi_shm_control, client_cpu) == 256);
static_assert(offsetof(cmi_shm_control, server_cpu) == 320);
static_assert(sizeof(cmi_shm_control) <= CMI_SHM_PAGE);

constexpr size_t CMI_SHM_REQUEST_SLOT = CMI_SHM_PAGE;
constexpr size_t CMI_SHM_REPLY_SLOT = CMI_SHM_REQUEST_SLOT + CMI_SHM_SLOT;
/* The one size a region has; a server refuses any other. */
constexpr size_t CMI_SHM_SIZE = CMI_SHM_REPLY_SLOT + CMI_SHM_SLOT;

inline cmi_shm_control *cmi_shm_control_of(void *region) { return static_cast<cmi_shm_control *>(region); }
inline unsigned char *cmi_shm_request_slot(void *region) {
    return static_cast<unsigned char *>(region) + CMI_SHM_REQUEST_SLOT;
}
inline unsigned char *cmi_shm_reply_slot(void *region) {
    return static_cast<unsigned char *>(region) + CMI_SHM_REPLY_SLOT;
}

#ifndef FUTEX2_SIZE_U32
#define FUTEX2_SIZE_U32 0x02
#endif
#ifndef FUTEX2_PRIVATE
#define FUTEX2_PRIVATE 128
#endif

/* Wakes one waiter of a shared futex word. */
inline void cmi_futex_wake(std::atomic<uint32_t> *word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

/* One word of a cmi_futex_wait_any. */
struct cmi_futex_watch {
    std::atomic<uint32_t> *word;
    uint32_t expected;
    bool shared; /* false: a word of this process only */
};

/*
 * Sleeps until one of the words no longer holds its expected value (or is
 * woken), or until `deadline` on CLOCK_MONOTONIC (null: no limit). Returns
 * 0 after a wake or a changed word, ETIMEDOUT, EINTR, or ENOSYS when the
 * kernel has no futex_waitv (before Linux 5.16).
 */
inline int cmi_futex_wait_any(const cmi_futex_watch *watches, unsigned count, const __kernel_timespec *deadline) {
    struct futex_waitv waiters[2] = {};
    if (count > 2) return EINVAL;
    for (unsigned i = 0; i < count; ++i) {
        waiters[i].val = watches[i].expected;
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(watches[i].word);
        waiters[i].flags = FUTEX2_SIZE_U32 | (watches[i].shared ? 0 : FUTEX2_PRIVATE);
    }
    const long rc = ::syscall(SYS_futex_waitv, waiters, count, 0, deadline, CLOCK_MONOTONIC);
    if (rc >= 0) return 0;
    if (errno == EAGAIN) return 0;
    return errno;
}

/* Whether this kernel has futex_waitv (asked once per process). */
inline bool cmi_futex_waitv_available() {
    static const bool available = [] {
        // No waiters: EINVAL where the call exists, ENOSYS where it does not.
        return !(::syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC) < 0 && errno == ENOSYS);
    }();
    return available;
}

/* A CLOCK_MONOTONIC moment in nanoseconds as the kernel's timespec (64-bit
 * seconds on every architecture, as futex_waitv takes it). */
inline __kernel_timespec cmi_timespec_of(uint64_t ns) {
    __kernel_timespec t{};
    t.tv_sec = static_cast<long long>(ns / 1000000000u);
    t.tv_nsec = static_cast<long long>(ns % 1000000000u);
    return t;
}

#endif
