// History half of the trace statement (the print half is in the macro).
#include "image_check_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void image_check_trace_history(uint32_t level, const char *format, ...) {
    if (sdwrap_hist_event_subtype_check(IMGCHK_HIST_EVENT, level) != 0) return;
    TraceRecord record;
    record.level = level;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(record.text, sizeof(record.text), format, args);
    va_end(args);
    if (written < 0) record.text[0] = '\0';
    const uint32_t length = sizeof(record.level) + std::strlen(record.text) + 1;
    sdwrap_hist_event(IMGCHK_HIST_EVENT, length, &record);
}
