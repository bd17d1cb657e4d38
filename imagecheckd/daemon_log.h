// Log lines of the daemon: one line per call on standard error, each with
// the prefix "imagecheckd: " and written in one piece, so lines of the event
// loop and of the check workers never interleave. Lines are cut at 1024
// bytes. When standard error is the journal (systemd names its stream in
// JOURNAL_STREAM), each line starts with its syslog priority, "<3>" for an
// error, "<4>" a warning, "<6>" information, which journald takes as the
// line's priority. Callable from any thread.
#ifndef IMAGECHECKD_DAEMON_LOG_H
#define IMAGECHECKD_DAEMON_LOG_H

namespace imagecheckd {

enum class LogPriority { error = 3, warning = 4, info = 6 };

// An information line.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

void log_line_at(LogPriority priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Whether standard error is the journal stream named by JOURNAL_STREAM
// ("device:inode"); decided once per process.
bool log_to_journal();

}  // namespace imagecheckd

#endif
