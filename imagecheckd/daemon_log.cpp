#include "daemon_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace imagecheckd {

void log_line(const char *format, ...) {
    static constexpr char kPrefix[] = "imagecheckd: ";
    char line[1024];
    std::memcpy(line, kPrefix, sizeof kPrefix - 1);
    const size_t room = sizeof line - (sizeof kPrefix - 1) - 1;  // keep one byte for the newline
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + sizeof kPrefix - 1, room + 1, format, args);
    va_end(args);
    size_t length = sizeof kPrefix - 1 + (n < 0 ? 0 : (static_cast<size_t>(n) > room ? room : static_cast<size_t>(n)));
    line[length++] = '\n';
    // One write per line: stderr is unbuffered, but a single write keeps
    // lines from different threads whole.
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
}

}  // namespace imagecheckd
