/* Sanitizer canary: a MIB module with planted faults, loaded by snmpd in
 * test_sanitizer_canary.py to show that the sanitized run reports faults in
 * a dlmod module at all: a leak at load, and in its read handler a leak, a
 * heap overflow and a signed overflow. Never part of the product.
 *
 * Objects under 1.3.6.1.4.1.32473.9.99991, each a scalar (.N.0) whose read
 * commits one fault: 1 heap overflow, 2 signed overflow, 3 leak; 4 commits none. With
 * IMGCHK_CANARY_FAULT=load-leak in its environment the module leaks at load.
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

enum { FAULT_HEAP_OVERFLOW = 1, FAULT_SIGNED_OVERFLOW = 2, FAULT_LEAK = 3, FAULT_NONE = 4 };

static oid canary_oid[] = {1, 3, 6, 1, 4, 1, 32473, 9, 99991};
static long canary_value;
static void *canary_kept;

static int exact_scalar(struct variable *vp, oid *name, size_t *length, int exact) {
  return exact && *length == (size_t)vp->namelen + 1 && name[vp->namelen] == 0 &&
         memcmp(name, vp->name, vp->namelen * sizeof(oid)) == 0;
}

static void canary_heap_overflow(void) {
  volatile size_t size = 8;  /* unknown to the compiler: ASan, not UBSan, sees the overflow */
  char *block = malloc(size);
  block[size] = 1;
  canary_value = (long)size;
  free(block);
}

static void canary_signed_overflow(void) {
  volatile int big = INT_MAX;
  canary_value = big + 1;
}

static void canary_leak(void) {
  void *volatile block = malloc(48);
  canary_value = block != NULL;
  block = NULL;
}

static u_char *canary_read(struct variable *vp, oid *name, size_t *length, int exact, size_t *var_len,
                           WriteMethod **write_method) {
  *write_method = NULL;
  if (!exact_scalar(vp, name, length, exact)) return NULL;
  switch (vp->magic) {
  case FAULT_HEAP_OVERFLOW: canary_heap_overflow(); break;
  case FAULT_SIGNED_OVERFLOW: canary_signed_overflow(); break;
  case FAULT_LEAK: canary_leak(); break;
  default: break;
  }
  *var_len = sizeof canary_value;
  return (u_char *)&canary_value;
}

static struct variable2 canary_variables[] = {
    {FAULT_HEAP_OVERFLOW, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, canary_read, 1, {FAULT_HEAP_OVERFLOW}},
    {FAULT_SIGNED_OVERFLOW, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, canary_read, 1, {FAULT_SIGNED_OVERFLOW}},
    {FAULT_LEAK, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, canary_read, 1, {FAULT_LEAK}},
    {FAULT_NONE, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, canary_read, 1, {FAULT_NONE}},
};

void init_sanitizer_canary(void) {
  const char *fault = getenv("IMGCHK_CANARY_FAULT");
  if (fault != NULL && strcmp(fault, "load-leak") == 0) {
    canary_kept = malloc(40);  /* reachable until the agent unloads the module */
  }
  REGISTER_MIB("sanitizer_canary", canary_variables, variable2, canary_oid);
}

void deinit_sanitizer_canary(void) { unregister_mib(canary_oid, OID_LENGTH(canary_oid)); }
