/*
 * What the agent process that hosts a MIB module provides to it: the reply
 * queue handle for the request channel and the module-name object for the
 * debug print. Net-SNMP's snmpd defines neither, so the platform's host glue
 * library supplies both.
 */
#ifndef PLATFORM_HOST_GLUE_H
#define PLATFORM_HOST_GLUE_H

#include "cmi_channel.h"
#include "sdwrap_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

extern mts_queue_handle_t mts_response_q;
extern sdwrap_dbg_modname_t sdwrap_dbg_modname;

#ifdef __cplusplus
}
#endif

#endif
