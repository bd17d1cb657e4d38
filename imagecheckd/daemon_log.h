// Log lines of the daemon: one line per call on standard error, each with
// the prefix "imagecheckd: " and written in one piece, so lines of the event
// loop and of the check workers never interleave. Lines are cut at 1024
// bytes. Callable from any thread.
#ifndef IMAGECHECKD_DAEMON_LOG_H
#define IMAGECHECKD_DAEMON_LOG_H

namespace imagecheckd {

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace imagecheckd

#endif
