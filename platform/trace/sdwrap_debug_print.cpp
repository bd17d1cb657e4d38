// The debug-print calls of the trace facility: the per-level guard and
// buginf, which writes "<module name>: <text>" to standard error with one
// write(2) so that lines of several processes sharing the stream do not mix.
// Name and text are escaped (escaped_text.h): a byte of the arguments that
// is not printable, a newline among them included, can neither end the line
// nor forge another; only the line's own final newline is written as such.
// The text is never cut: a line longer than the stack buffers is formatted
// again into heap buffers of its exact size.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "escaped_text.h"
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
    using namespace platform::trace;
    const TraceConfig *config = trace_config_made.load(std::memory_order_acquire);
    if (config == nullptr) [[unlikely]]
        return make_trace_config().debug_levels.contains(level) ? 1 : 0;
    return config->debug_levels.contains(level) ? 1 : 0;
}

int buginf(uint32_t, const sdwrap_dbg_modname_t *modname, uint32_t, const char *format, ...) {
    if (format == nullptr) return -1;
    char name[sizeof(sdwrap_dbg_modname_t::name) + 1];
    const size_t name_length = copy_name(modname, name, sizeof(name));

    // The text, formatted into the stack buffer or, when longer, into a heap
    // buffer of its exact size.
    char stack_text[kStackLine];
    char *text = stack_text;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int formatted = vsnprintf(text, sizeof(stack_text), format, args);
    va_end(args);
    if (formatted >= 0 && static_cast<size_t>(formatted) >= sizeof(stack_text)) {
        char *heap = static_cast<char *>(std::malloc(static_cast<size_t>(formatted) + 1));
        if (heap != nullptr) {
            text = heap;
            formatted = vsnprintf(text, static_cast<size_t>(formatted) + 1, format, again);
        } else {
            formatted = static_cast<int>(sizeof(stack_text) - 1);  // no memory: what the stack buffer holds
        }
    }
    va_end(again);

    static const char kUnprintable[] = "(trace format could not be printed)";
    const char *body = formatted < 0 ? kUnprintable : text;
    size_t body_length = formatted < 0 ? sizeof(kUnprintable) - 1 : static_cast<size_t>(formatted);
    if (body_length != 0 && body[body_length - 1] == '\n') --body_length;  // the line's own newline stays

    // The line: the escaped name, ": ", the escaped text and one newline.
    const size_t needed = platform::escaped_length(name, name_length) + 2 +
                          platform::escaped_length(body, body_length) + 1;
    char stack_line[2 * kStackLine];
    char *line = stack_line;
    size_t room = sizeof(stack_line);
    if (needed > room) {
        if (char *heap = static_cast<char *>(std::malloc(needed))) {
            line = heap;
            room = needed;
        }  // else no memory: the line is cut to the stack buffer
    }
    size_t length = platform::escape_into(line, room - 3, name, name_length);
    std::memcpy(line + length, ": ", 2);
    length += 2;
    length += platform::escape_into(line + length, room - length - 1, body, body_length);
    line[length++] = '\n';
    const ssize_t wrote = write_stderr(line, length);
    if (line != stack_line) std::free(line);
    if (text != stack_text) std::free(text);
    return wrote < 0 ? -1 : static_cast<int>(wrote);
}

}  // extern "C"
