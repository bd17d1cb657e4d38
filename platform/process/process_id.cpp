#include "process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<pid_t> cached{0};

void refresh() { cached.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t current_pid() {
    pid_t pid = cached.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, refresh);
        (void)registered;
        refresh();
        pid = cached.load(std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace platform
