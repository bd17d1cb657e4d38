// Log lines of the daemon: one line per call on standard error, each with
// the prefix "imagecheckd: " and written in one piece, so lines of the event
// loop and of the check workers never interleave. The formatted text is
// escaped (platform/text/escaped_text.h): a byte that is not printable, in a
// path or name from a request, the configuration or a catalog, can neither
// end the line nor forge another. Lines are cut at kLogLineBytes bytes, the
// newline included. When standard error is the journal (systemd names its
// stream in JOURNAL_STREAM), each line starts with its syslog priority as
// sd-daemon.h spells it (SD_ERR for an error, SD_WARNING a warning, SD_INFO
// information), which journald takes as the line's priority. Callable from
// any thread.
#ifndef IMAGECHECKD_DAEMON_LOG_H
#define IMAGECHECKD_DAEMON_LOG_H

#include <cstddef>

namespace imagecheckd {

constexpr size_t kLogLineBytes = 1024;

enum class LogPriority { error, warning, info };

// An information line.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

void log_line_at(LogPriority priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Whether standard error is the journal stream named by JOURNAL_STREAM
// ("device:inode"); decided once per process.
bool log_to_journal();

}  // namespace imagecheckd

#endif
