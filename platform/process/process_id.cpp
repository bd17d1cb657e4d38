/*
 * Keeps the process id in an atomic that a fork handler renews in the child, replacing the value
 * inherited from the parent.
 */
#include "process_id.h"

#include <pthread.h>
#include <unistd.h>

namespace platform {

std::atomic<pid_t> cached_pid{0};

namespace {

void refresh() { cached_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t read_pid() {
    // The static's initializer runs once, so threads racing through here register a single
    // handler.
    static const int registered = pthread_atfork(nullptr, nullptr, refresh);
    (void)registered;
    refresh();
    return cached_pid.load(std::memory_order_relaxed);
}

}  // namespace platform
