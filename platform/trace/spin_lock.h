// SpinLock: a lock for sections of a few dozen instructions taken from one
// thread nearly always (the agent's), where an uncontended std::mutex costs
// several times the section. A waiter yields the processor between tries,
// so a holder that is descheduled or waits for the file lock is not starved.
// Satisfies BasicLockable (std::lock_guard works with it).
#ifndef PLATFORM_TRACE_SPIN_LOCK_H
#define PLATFORM_TRACE_SPIN_LOCK_H

#include <sched.h>

#include <atomic>

namespace platform::trace {

class SpinLock {
public:
    void lock() {
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) sched_yield();
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace platform::trace

#endif
