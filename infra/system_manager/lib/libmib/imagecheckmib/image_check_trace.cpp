// History half of the trace statement, after its guard (the guards and the
// print half are in the macro). Where the platform keeps lines with their
// format, the format and the argument values go to the history as they are
// and the history formats the line when it is read; elsewhere the statement
// formats its record here and stores it whole. Both read back the same: the
// level word and the line cut to the 512-byte text area.
#include "image_check_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image_check_platform_options.h"

namespace {

// A history record of the module: the level word, then the line and its NUL.
struct TraceRecord {
    uint32_t level;
    char text[IMGCHK_TRACE_TEXT_SIZE];
};

void record_formatted(uint32_t level, const char *format, va_list args) {
    TraceRecord record;
    record.level = level;
    if (std::vsnprintf(record.text, sizeof(record.text), format, args) < 0) record.text[0] = '\0';
    const uint32_t length = static_cast<uint32_t>(sizeof(record.level) + std::strlen(record.text) + 1);
    sdwrap_hist_event(IMGCHK_HIST_EVENT, length, &record);
}

}  // namespace

void image_check_trace_history(uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (image_check_platform_defers_history()) [[likely]]
        sdwrap_hist_event_vformat(IMGCHK_HIST_EVENT, level, format, args);
    else
        record_formatted(level, format, args);
    va_end(args);
}
