// The calling process's id without a system call each time: it is read once
// and refreshed in a forked child. For code on hot paths (the request channel,
// the event history) that stamps or checks the process id per call; the
// common case is one relaxed load, inline.
#ifndef PLATFORM_PROCESS_PROCESS_ID_H
#define PLATFORM_PROCESS_PROCESS_ID_H

#include <sys/types.h>

#include <atomic>

namespace platform {

// The id once read (0 before the first call). Only process_id.cpp stores it.
extern std::atomic<pid_t> cached_pid;

// Reads the id and registers its refresh in forked children.
pid_t read_pid();

inline pid_t current_pid() {
    const pid_t pid = cached_pid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : read_pid();
}

}  // namespace platform

#endif
