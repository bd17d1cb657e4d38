/*
 * URI conversion of the platform: turns a URI naming a file in one of the
 * device's storage areas into the local path of that file.
 */
#ifndef PLATFORM_URIUTIL_H
#define PLATFORM_URIUTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the local path of `uri` into `path` (at most path_size bytes with
 * the terminating zero) and returns 0; returns non-zero, leaving `path`
 * unspecified, when the URI is malformed, names an unknown scheme or could
 * reach outside its storage root. `flags` must be 0. */
int uriutil_uri_to_path(const char *uri, char *path, uint32_t path_size, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
