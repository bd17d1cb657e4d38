#include "daemon_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "escaped_text.h"

namespace imagecheckd {

void log_line(const char *format, ...) {
    static constexpr char kPrefix[] = "imagecheckd: ";
    static constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    char text[kLogLineBytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const size_t text_length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);

    char line[kLogLineBytes];
    std::memcpy(line, kPrefix, kPrefixLength);
    // Keep one byte for the newline; the escape keeps whole escapes only.
    size_t length = kPrefixLength + platform::escape_into(line + kPrefixLength, sizeof line - kPrefixLength - 1, text,
                                                          text_length);
    line[length++] = '\n';
    // One write per line: stderr is unbuffered, but a single write keeps
    // lines from different threads whole.
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
}

}  // namespace imagecheckd
