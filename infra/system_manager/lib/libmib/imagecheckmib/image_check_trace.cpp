// History half of the trace statement, after its guard (the guards and the
// print half are in the macro): the format and the argument values go to the
// history as they are; the history formats the line when it is read.
#include "image_check_trace.h"

#include <cstdarg>

void image_check_trace_history(uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    sdwrap_hist_event_vformat(IMGCHK_HIST_EVENT, level, format, args);
    va_end(args);
}
