/*
 * The module's trace statement: one line handed to both of the platform's
 * trace channels, the event history and the debug print, each behind its own
 * guard. A trace never changes its caller's result and reports no failure.
 *
 * imageCheckTrace is a statement macro so that the debug print receives the
 * very format and argument values of the statement (a C variadic list cannot
 * be passed on to another variadic call). Its arguments are evaluated once per
 * channel, so they must be free of side effects.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_TRACE_H
#define IMAGECHECKMIB_IMAGE_CHECK_TRACE_H

#include <stdint.h>

#include "host_glue.h"
#include "sdwrap_trace.h"

/* Event class of every history record of the module. */
#define IMGCHK_HIST_EVENT 0x730000u

/* Trace levels. */
#define IMGCHK_DBG_ERROR 100u
#define IMGCHK_DBG_TRACE 101u

/* Size of the text area of a history record: at most 511 characters and the
 * terminating NUL. */
#define IMGCHK_TRACE_TEXT_SIZE 512

/* The history half of the statement, once the history's guard let this
 * level through: stores the record of the level word and the line cut to the
 * text area. Where the platform offers sdwrap_hist_event_vformat it gets the
 * format and the argument values, and the line is formatted when the history
 * is read; otherwise the line is formatted into the record here and stored
 * with sdwrap_hist_event (image_check_platform_options.h). */
void image_check_trace_history(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The guards are called where the statement stands, so that a statement
 * whose channels are off costs two calls and no variadic entry. */
#define imageCheckTrace(level, ...)                                                        \
    do {                                                                                   \
        const uint32_t imgchk_trace_level_ = (level);                                      \
        if (sdwrap_hist_event_subtype_check(IMGCHK_HIST_EVENT, imgchk_trace_level_) == 0)  \
            image_check_trace_history(imgchk_trace_level_, __VA_ARGS__);                   \
        if (sdwrap_chk_int(imgchk_trace_level_, 0, 0, 1) != 0)                             \
            buginf(1, &sdwrap_dbg_modname, 0, __VA_ARGS__);                                \
    } while (0)

#endif
