// The debug-print calls of the trace facility: the per-level guard and
// buginf, which writes "<module name>: <text>" to standard error with one
// write(2) so that lines of several processes sharing the stream do not mix.
// The text is never cut: a line longer than the stack buffer is formatted
// again into a heap buffer of its exact size.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "trace_config.h"

#pragma GCC visibility push(default)
#include "sdwrap_trace.h"
#pragma GCC visibility pop

namespace {

constexpr size_t kStackLine = 1024;
constexpr int kMaxPartialWrites = 64;

// Writes all of `data` to standard error; normally that is one write(2), a
// pipe or terminal may take it in parts.
ssize_t write_stderr(const char *data, size_t length) {
    size_t done = 0;
    for (int attempt = 0; done < length && attempt < kMaxPartialWrites; ++attempt) {
        const ssize_t wrote = write(STDERR_FILENO, data + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(wrote);
    }
    return static_cast<ssize_t>(done);
}

// The module name, bounded by its field even when the field has no NUL.
size_t copy_name(const sdwrap_dbg_modname_t *modname, char *out, size_t out_size) {
    const char *name = modname != nullptr ? modname->name : "?";
    const size_t length = modname != nullptr ? strnlen(name, sizeof(modname->name)) : 1;
    const size_t kept = length < out_size ? length : out_size - 1;
    std::memcpy(out, name, kept);
    out[kept] = '\0';
    return kept;
}

}  // namespace

extern "C" {

int sdwrap_chk_int(uint32_t level, uint32_t, uint32_t, uint32_t) {
    return platform::trace::trace_config().debug_levels.contains(level) ? 1 : 0;
}

int buginf(uint32_t, const sdwrap_dbg_modname_t *modname, uint32_t, const char *format, ...) {
    if (format == nullptr) return -1;
    char name[sizeof(sdwrap_dbg_modname_t::name) + 1];
    const size_t name_length = copy_name(modname, name, sizeof(name));
    const size_t prefix = name_length + 2;  // "name: "

    char stack[kStackLine];
    char *line = stack;
    size_t capacity = sizeof(stack);
    std::memcpy(line, name, name_length);
    std::memcpy(line + name_length, ": ", 2);

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int text = vsnprintf(line + prefix, capacity - prefix, format, args);
    va_end(args);
    if (text >= 0 && static_cast<size_t>(text) + 2 > capacity - prefix) {  // text, newline, NUL
        capacity = prefix + static_cast<size_t>(text) + 2;
        char *heap = static_cast<char *>(std::malloc(capacity));
        if (heap != nullptr) {
            std::memcpy(heap, line, prefix);
            line = heap;
            text = vsnprintf(line + prefix, capacity - prefix, format, again);
        } else {
            // No memory: print what the stack buffer holds, leaving room for the newline.
            text = static_cast<int>(sizeof(stack) - prefix - 2);
        }
    }
    va_end(again);

    static const char kUnprintable[] = "(trace format could not be printed)";
    size_t length;
    if (text < 0) {
        std::memcpy(line + prefix, kUnprintable, sizeof(kUnprintable) - 1);
        length = prefix + sizeof(kUnprintable) - 1;
    } else {
        length = prefix + static_cast<size_t>(text);
    }
    if (length == prefix || line[length - 1] != '\n') line[length++] = '\n';
    const ssize_t wrote = write_stderr(line, length);
    if (line != stack) std::free(line);
    return wrote < 0 ? -1 : static_cast<int>(wrote);
}

}  // extern "C"
