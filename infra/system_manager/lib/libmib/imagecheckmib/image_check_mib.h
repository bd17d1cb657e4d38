/*
 * The image-check MIB module: what its parts share.
 *
 * The module serves one private subtree, R = 1.3.6.1.4.1.E.9.99990, with three
 * tables: the operation table (R.1.1.1.1.c.i), the results table
 * (R.1.1.2.1.c.i.f.k) and the summary table (R.1.1.3.1.c.i), which augments
 * the operation table. It keeps no check state beyond the rows managers are
 * creating; every read is one request to the check service over the
 * platform's request channel. The agent calls the module from one thread, one
 * variable at a time, so module-static records need no locks.
 *
 * Only the symbols marked IMGCHK_EXPORT leave the library.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_MIB_H
#define IMAGECHECKMIB_IMAGE_CHECK_MIB_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "image_check_wire.h"

#define IMGCHK_EXPORT __attribute__((visibility("default")))

/* Object magic numbers: the link between a row of the object table and the
 * code that serves it. */
#define IMGCHK_MAGIC_IMAGENAME 4
#define IMGCHK_MAGIC_STATUS 5
#define IMGCHK_MAGIC_ENTRYSTATUS 6
#define IMGCHK_MAGIC_FEATURENAME 11
#define IMGCHK_MAGIC_CAPTEXT 12
#define IMGCHK_MAGIC_CAPREQ 13
#define IMGCHK_MAGIC_DESCR 14
#define IMGCHK_MAGIC_STARTTIME 21
#define IMGCHK_MAGIC_ENDTIME 22
#define IMGCHK_MAGIC_STRICTCOUNT 23
#define IMGCHK_MAGIC_LOOSECOUNT 24
#define IMGCHK_MAGIC_FAILUREREASON 25

/* Length of the registration OID. */
#define IMGCHK_REG_OID_LEN 9
#define IMGCHK_OBJECT_COUNT 7
#define IMGCHK_SUMMARY_OBJECT_COUNT 5

/* Fixed arguments of every request-channel call the module makes. */
#define IMGCHK_CMI_FLAGS1 0
#define IMGCHK_CMI_FLAGS2 0
#define IMGCHK_CMI_TIMEOUT_CLASS 956
#define IMGCHK_CMI_PRIORITY 5

/* RowStatus values (SMIv2). */
#define IMGCHK_ROW_ACTIVE 1
#define IMGCHK_ROW_NOT_IN_SERVICE 2
#define IMGCHK_ROW_NOT_READY 3
#define IMGCHK_ROW_CREATE_AND_GO 4
#define IMGCHK_ROW_CREATE_AND_WAIT 5
#define IMGCHK_ROW_DESTROY 6

/* Results of the pending row store. */
#define IMGCHK_ERR_FAILED 0x40490001
#define IMGCHK_ERR_NOT_FOUND 0x40490002
#define IMGCHK_ERR_FULL 0x40490003 /* addImageCheckOpEntry: the store holds its limit of rows */

extern "C" {

IMGCHK_EXPORT extern struct variable7 image_check_variables[IMGCHK_OBJECT_COUNT];
IMGCHK_EXPORT extern oid image_check_variables_oid[IMGCHK_REG_OID_LEN];

IMGCHK_EXPORT void init_image_check(void);
IMGCHK_EXPORT void deinit_image_check(void);
IMGCHK_EXPORT void set_image_check_set_methods(int32_t magic, WriteMethod **write_method);

IMGCHK_EXPORT FindVarMethod get_vorlanImageCheckOpTable;
IMGCHK_EXPORT FindVarMethod get_vorlanImgChkResultsTable;
IMGCHK_EXPORT WriteMethod set_vorlanImageCheckImageName;
IMGCHK_EXPORT WriteMethod set_vorlanImageCheckEntryStatus;

/* Pending row store. */
IMGCHK_EXPORT int32_t getImageCheckOpEntry(ImageCheckOpEntry *record);
IMGCHK_EXPORT int32_t setImageCheckOpEntry(ImageCheckOpEntry *record);
IMGCHK_EXPORT int32_t addImageCheckOpEntry(ImageCheckOpEntry *row);
IMGCHK_EXPORT ImageCheckOpEntry *createImageCheckOpEntry(void);
IMGCHK_EXPORT void imageCheckOpEntry_free(ImageCheckOpEntry *row);
IMGCHK_EXPORT int32_t deleteImageCheckOpEntry(ImageCheckOpEntry *key);
IMGCHK_EXPORT int srcImgCheckEntry_comp_func(void *first, void *second);

}

/* The summary table's rows, registered beside image_check_variables under
 * the same OID, and their read handler. Internal: a manager that knows only
 * the older objects sees the module as before. */
extern struct variable7 image_check_summary_variables[IMGCHK_SUMMARY_OBJECT_COUNT];
FindVarMethod get_vorlanImageCheckSummaryTable;

/* Releases every row the pending row store still holds and the container
 * itself, and forgets the store's bounds (read again at the next use); the
 * library's unload routine calls it last. Internal. */
void image_check_op_store_release(void);

/* The most rows the pending row store holds (module.pending_rows.max).
 * Internal. */
uint32_t image_check_op_store_max_rows(void);

/* Whether the pending row of `index` was dropped because it was not
 * activated in time, and no row of that index was inserted since
 * (image_check_expired_waits.h). Internal. */
bool image_check_op_store_wait_expired(uint32_t index);

/* The clock by which pending rows age, in milliseconds; null restores the
 * monotonic clock. For tests. Internal. */
void image_check_op_store_use_clock(uint64_t (*now_ms)(void));

#endif
