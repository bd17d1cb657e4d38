/*
 * Service names of the platform: the name of a device service, looked up by
 * its 32-bit service identifier in the platform's service registry.
 */
#ifndef PLATFORM_SYSMGR_SRV_NAME_H
#define PLATFORM_SYSMGR_SRV_NAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 and points *name at the service's NUL-terminated name, which
 * stays valid for the life of the process; non-zero when the identifier is
 * unknown or the registry cannot be read. */
int sysmgr_srv_uuid_name_get(uint32_t service_id, const char **name);

#ifdef __cplusplus
}
#endif

#endif
