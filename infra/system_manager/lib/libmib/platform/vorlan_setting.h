/*
 * Platform settings for C callers: one integer setting of the platform's
 * settings file (named by VORLAN_PLATFORM_CONF, else
 * /etc/vorlan/platform.conf; read once per process). Each facility that
 * reads a key lists it in its README. Safe to call from several threads.
 */
#ifndef PLATFORM_VORLAN_SETTING_H
#define PLATFORM_VORLAN_SETTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value of `key` when the file sets it to a number in [min, max];
 * `fallback` when the file does not set it, and also, with one message on
 * standard error, when its value is not such a number. */
int64_t vorlan_setting_int(const char *key, int64_t fallback, int64_t min, int64_t max);

#ifdef __cplusplus
}
#endif

#endif
