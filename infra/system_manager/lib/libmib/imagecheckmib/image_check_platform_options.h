/*
 * The platform calls the module uses where the platform offers them and does
 * without where it does not: a device platform may export no more than the
 * calls the module needs (trace, channel, container, service names, URI
 * conversion). Each of these is a weak reference, bound by the loader when
 * the module is loaded and null when no library defines it; testing it
 * costs one load of its GOT entry, no lookup at run time.
 *
 *   sdwrap_hist_event_vformat  a history record kept as its format and
 *                              argument values (formatted when it is read);
 *                              else the trace statement formats the record
 *                              itself and stores it with sdwrap_hist_event
 *   vorlan_setting_int         the module's integer settings; else their
 *                              declared defaults
 *   indxobj_destroy            the release of the pending row store at
 *                              unload; else the store is left as it is
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_PLATFORM_OPTIONS_H
#define IMAGECHECKMIB_IMAGE_CHECK_PLATFORM_OPTIONS_H

#include <stdarg.h>
#include <stdint.h>

#include "indxobj.h"
#include "sdwrap_trace.h"
#include "vorlan_setting.h"

extern "C" {
int sdwrap_hist_event_vformat(uint32_t event_class, uint32_t level, const char *format, va_list args)
    __attribute__((weak));
int64_t vorlan_setting_int(const char *key, int64_t fallback, int64_t min, int64_t max) __attribute__((weak));
void indxobj_destroy(indxobj_ctl_t *ctl, void (*release)(void *element)) __attribute__((weak));
}

/* Whether the platform keeps history records with their format. */
inline bool image_check_platform_defers_history() { return sdwrap_hist_event_vformat != nullptr; }

/* The module's integer setting `key` (vorlan_setting.h) with the default and
 * bounds of its row in image_check_setting_keys.cpp, or that default on a
 * platform without settings; 0 for a key the module does not declare. */
int64_t image_check_setting_int(const char *key);

/* Releases the container in `ctl`, each element through `release`, and
 * leaves the block zero (indxobj.h); nothing on a platform without that
 * call. */
void image_check_container_release(indxobj_ctl_t *ctl, void (*release)(void *element));

#endif
