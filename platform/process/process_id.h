// The calling process's id without a system call each time: it is read once
// and refreshed in a forked child. For code on hot paths (the request channel,
// the event history) that stamps or checks the process id per call.
#ifndef PLATFORM_PROCESS_PROCESS_ID_H
#define PLATFORM_PROCESS_PROCESS_ID_H

#include <sys/types.h>

namespace platform {

pid_t current_pid();

}  // namespace platform

#endif
