/*
 * Trace facility of the platform: the event history and the debug print.
 *
 * The event history keeps recent records in a bounded ring that outlives a
 * single request; the debug print writes formatted lines. Each has its own
 * on/off guard, decided by the platform's settings per class and level.
 * Callable from any thread; the calls never fail in a way the caller sees.
 */
#ifndef PLATFORM_SDWRAP_TRACE_H
#define PLATFORM_SDWRAP_TRACE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module-name object that the debug print takes; the agent's host glue
 * defines the one instance (see host_glue.h). */
typedef struct sdwrap_dbg_modname_s {
    char name[32];
} sdwrap_dbg_modname_t;

/* 0 when records of this class and level are to be kept, non-zero otherwise. */
int sdwrap_hist_event_subtype_check(uint32_t event_class, uint32_t level);

/* Stores the first `length` bytes of `record` under `event_class`. */
int sdwrap_hist_event(uint32_t event_class, uint32_t length, const void *record);

/* Stores under `event_class` the line that `format` and `args` make for
 * `level`: the record reads back as a level word and that line cut to 511
 * characters, as if it had been formatted into a 512-byte text, but the
 * line is formatted only when the history is read. */
int sdwrap_hist_event_vformat(uint32_t event_class, uint32_t level, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Non-zero when debug lines of `level` are to be printed. */
int sdwrap_chk_int(uint32_t level, uint32_t unused1, uint32_t unused2, uint32_t unused3);

/* printf-style debug print of one line, prefixed with the module name. */
int buginf(uint32_t flags, const sdwrap_dbg_modname_t *modname, uint32_t unused,
           const char *format, ...) __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
