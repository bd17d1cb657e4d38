// Host glue: the two objects that the agent process on the device provides
// to its MIB modules. Net-SNMP's snmpd defines neither, so they live here.
#include "host_glue.h"

extern "C" {

// The agent has one reply queue; the request channel carries its handle to
// the service, which logs it with each request.
mts_queue_handle_t mts_response_q = 1;

sdwrap_dbg_modname_t sdwrap_dbg_modname = {"snmpd"};

}
