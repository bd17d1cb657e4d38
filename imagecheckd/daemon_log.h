// Log lines of the daemon: one line per call on standard error, each with
// the prefix "imagecheckd: " and written in one piece, so lines of the event
// loop and of the check workers never interleave. The formatted text is
// escaped (platform/text/escaped_text.h): a byte that is not printable, in a
// path or name from a request, the configuration or a catalog, can neither
// end the line nor forge another. Lines are cut at kLogLineBytes bytes, the
// newline included. Callable from any thread.
#ifndef IMAGECHECKD_DAEMON_LOG_H
#define IMAGECHECKD_DAEMON_LOG_H

#include <cstddef>

namespace imagecheckd {

constexpr size_t kLogLineBytes = 1024;

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace imagecheckd

#endif
