#include "daemon_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace imagecheckd {
namespace {

void write_line(LogPriority priority, const char *format, va_list args) {
    static constexpr char kPrefix[] = "imagecheckd: ";
    char line[1024];
    size_t length = 0;
    if (log_to_journal()) length = static_cast<size_t>(std::snprintf(line, sizeof line, "<%d>", static_cast<int>(priority)));
    std::memcpy(line + length, kPrefix, sizeof kPrefix - 1);
    length += sizeof kPrefix - 1;
    const size_t room = sizeof line - length - 1;  // keep one byte for the newline
    const int n = std::vsnprintf(line + length, room + 1, format, args);
    length += n < 0 ? 0 : (static_cast<size_t>(n) > room ? room : static_cast<size_t>(n));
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
