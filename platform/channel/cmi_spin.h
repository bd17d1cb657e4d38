/*
 * The adaptive hand-off of the shared region: a side that waits for its
 * peer's word spins, for at most channel.spin_us, while the peer is awake on
 * another processor, and sleeps on the futex otherwise (as an adaptive mutex
 * spins only while its owner runs).
 *
 * Waking a sleeping peer costs a system call and the scheduler's wake of
 * another processor, most of it charged to the waker; a peer that is awake
 * sees the word change within a cache line's transfer. So each side
 * publishes in the control page (client_cpu, server_cpu) its mark: 1 + the
 * processor it runs on while it is awake, the same with CMI_ASLEEP from just
 * before it sleeps (0: never marked). A side that stores its word and then
 * finds the peer awake skips the futex wake: the peer reads the word after
 * it marks itself asleep and before the kernel lets it sleep (both orders
 * are sequentially consistent, so one of the two sees the other's store).
 * A side that has just woken a peer asleep on another processor spins too:
 * the peer wakes there, marks itself awake and answers within the spin.
 *
 * Nothing spins on a machine with one online processor, when the peer
 * sleeps (unless this side just woke it) or runs on this side's processor
 * (spinning would only take its time), or with channel.spin_us = 0. A peer's mark is a hint and nothing
 * more: a peer that claims to be awake and is not (stopped, or lying) costs
 * one bounded spin, then the futex wait with its deadline follows as before.
 */
#ifndef PLATFORM_CHANNEL_CMI_SPIN_H
#define PLATFORM_CHANNEL_CMI_SPIN_H

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "cmi_frame.h"

/* A mark's bit for a side asleep on its futex word (or about to be). */
constexpr uint32_t CMI_ASLEEP = 0x80000000u;
/* A mark for a processor that sched_getcpu could not tell: never taken for
 * another processor. */
constexpr uint32_t CMI_CPU_UNKNOWN = 0x7fffffffu;

/* This thread's mark: 1 + the processor it runs on now. */
inline uint32_t cmi_cpu_mark() {
    const int cpu = ::sched_getcpu();
    return cpu < 0 || cpu >= static_cast<int>(CMI_CPU_UNKNOWN - 1) ? CMI_CPU_UNKNOWN : static_cast<uint32_t>(cpu) + 1;
}

/* Whether a peer of this mark must be woken to see a word change. */
inline bool cmi_peer_asleep(uint32_t peer) { return peer == 0 || (peer & CMI_ASLEEP) != 0; }

/* Whether spinning can ever pay on this machine (asked once per process). */
inline bool cmi_spin_possible() {
    static const bool possible = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return possible;
}

inline void cmi_cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

/* Whether a peer marked `peer` is worth spinning for, seen from `mine`:
 * awake, or just woken by this side (`woken`), on another processor. */
inline bool cmi_peer_runs_elsewhere(uint32_t peer, uint32_t mine, bool woken) {
    if (peer == 0 || ((peer & CMI_ASLEEP) != 0 && !woken)) return false;
    const uint32_t cpu = peer & ~CMI_ASLEEP;
    return cpu != CMI_CPU_UNKNOWN && mine != CMI_CPU_UNKNOWN && cpu != mine;
}

/*
 * Spins while `word` holds `expected`, `peer` marks its side awake (or, with
 * `woken`, just woken) on another processor than `mine`, and `keep_going()` holds, for at most
 * `budget_ns` and not past `limit_ns` (CLOCK_MONOTONIC; 0: none). Returns
 * whether the word changed. A budget of 0 or a one-processor machine: no
 * spin at all.
 */
template <typename KeepGoing>
inline bool cmi_spin_while(const std::atomic<uint32_t> &word, uint32_t expected, const std::atomic<uint32_t> &peer,
                           uint32_t mine, bool woken, uint64_t budget_ns, uint64_t limit_ns,
                           KeepGoing keep_going) {
    if (budget_ns == 0 || !cmi_spin_possible()) return false;
    uint64_t end = cmi_monotonic_ns() + budget_ns;
    if (limit_ns != 0 && limit_ns < end) end = limit_ns;
    for (unsigned round = 1;; ++round) {
        if (word.load(std::memory_order_acquire) != expected) return true;
        if (!cmi_peer_runs_elsewhere(peer.load(std::memory_order_relaxed), mine, woken) || !keep_going())
            return false;
        cmi_cpu_relax();
        if (round % 16 == 0 && cmi_monotonic_ns() >= end) return word.load(std::memory_order_acquire) != expected;
    }
}

#endif
