/*
 * Turns a printf-style call into one finished line on standard error. The two variadic entry
 * points differ only in priority and both end in write_line, which formats into one stack buffer
 * and builds the output line in a second. log_to_journal decides there whether the priority is
 * written at all.
 */
#include "daemon_log.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "escaped_text.h"

namespace imagecheckd {
namespace {

// sd-daemon.h's syslog-priority prefixes, which journald reads off a stream line.
const char *journal_prefix(LogPriority priority) {
    switch (priority) {
    case LogPriority::error: return SD_ERR;
    case LogPriority::warning: return SD_WARNING;
    case LogPriority::info: return SD_INFO;
    }
    return SD_INFO;
}

void write_line(LogPriority priority, const char *format, va_list args) {
    static constexpr char kPrefix[] = "imagecheckd: ";
    static constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    char text[kLogLineBytes];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    // vsnprintf returns the length the whole text needed, not what it stored: a 3000-byte message
    // gives n = 3000 and is clamped to 1023. A formatting error leaves an empty message after the
    // prefix.
    const size_t text_length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);

    char line[kLogLineBytes];
    size_t length = 0;
    if (log_to_journal()) {
        const char *prefix = journal_prefix(priority);
        length = std::strlen(prefix);
        std::memcpy(line, prefix, length);
    }
    // Copied unescaped, like the priority before it. With the 3-byte "<6>" in front, length
    // becomes 16 and the escaped text may take 1024 - 16 - 1 = 1007 bytes.
    std::memcpy(line + length, kPrefix, kPrefixLength);
    length += kPrefixLength;
    // Keep one byte for the newline; the escape keeps whole escapes only.
    length += platform::escape_into(line + length, sizeof line - length - 1, text, text_length);
    line[length++] = '\n';
    // One write per line: stderr is unbuffered, but a single write keeps
    // lines from different threads whole.
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
}

}  // namespace

bool log_to_journal() {
    static const bool journal = [] {
        const char *stream = std::getenv("JOURNAL_STREAM");
        if (stream == nullptr) return false;
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
        struct stat st {};
        // The variable alone is not enough: a child inherits it even when its standard error was
        // redirected, so the open descriptor must match too.
        return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
               static_cast<unsigned long long>(st.st_ino) == inode;
    }();
    return journal;
}

void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_line(LogPriority::info, format, args);
    va_end(args);
}

void log_line_at(LogPriority priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_line(priority, format, args);
    va_end(args);
}

}  // namespace imagecheckd
