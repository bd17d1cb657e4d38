// Module frame: load and unload, registration of the subtree, the object
// table and the choice of write handler per column.
//
// The agent registers each object row under its own full OID (registration
// OID plus the row's suffix). Removing only the 9-arc registration OID
// therefore removes nothing, and the rows would stay registered with read
// handlers pointing into an unloaded library. Unloading removes every row's
// full OID as well.
#include "image_check_mib.h"

#include "image_check_console.h"
#include "image_check_read_failure.h"
#include "image_check_withdrawals.h"

#ifndef IMGCHK_ENTERPRISE_NUMBER
#error "IMGCHK_ENTERPRISE_NUMBER must be set by the build"
#endif

namespace {

// The agent's log filters know the failed-registration message by this
// location, so it is kept fixed whatever the source layout.
constexpr const char *kRegisterTraceFile = "infra/system_manager/lib/libmib/imagecheckmib/image_check_mib";
constexpr int kRegisterTraceLine = 113;
constexpr const char *kModuleName = "image_check";

}  // namespace

extern "C" {

oid image_check_variables_oid[IMGCHK_REG_OID_LEN] = {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990};

// Suffixes below the registration OID: operation table columns
// 1.1.1.1.{2,3,4}, results table columns 1.1.2.1.{3,4,5,6}.
struct variable7 image_check_variables[IMGCHK_OBJECT_COUNT] = {
    {IMGCHK_MAGIC_IMAGENAME, ASN_OCTET_STR, RWRITE, get_vorlanImageCheckOpTable, 5, {1, 1, 1, 1, 2}},
    {IMGCHK_MAGIC_STATUS, ASN_INTEGER, RONLY, get_vorlanImageCheckOpTable, 5, {1, 1, 1, 1, 3}},
    {IMGCHK_MAGIC_ENTRYSTATUS, ASN_INTEGER, RWRITE, get_vorlanImageCheckOpTable, 5, {1, 1, 1, 1, 4}},
    {IMGCHK_MAGIC_FEATURENAME, ASN_OCTET_STR, RONLY, get_vorlanImgChkResultsTable, 5, {1, 1, 2, 1, 3}},
    {IMGCHK_MAGIC_CAPTEXT, ASN_OCTET_STR, RONLY, get_vorlanImgChkResultsTable, 5, {1, 1, 2, 1, 4}},
    {IMGCHK_MAGIC_CAPREQ, ASN_INTEGER, RONLY, get_vorlanImgChkResultsTable, 5, {1, 1, 2, 1, 5}},
    {IMGCHK_MAGIC_DESCR, ASN_OCTET_STR, RONLY, get_vorlanImgChkResultsTable, 5, {1, 1, 2, 1, 6}},
};

}  // extern "C"

// Summary table columns 1.1.3.1.{1,2,3,4,5}: rows of their own, so that the
// exported object table keeps its seven.
struct variable7 image_check_summary_variables[IMGCHK_SUMMARY_OBJECT_COUNT] = {
    {IMGCHK_MAGIC_STARTTIME, ASN_OCTET_STR, RONLY, get_vorlanImageCheckSummaryTable, 5, {1, 1, 3, 1, 1}},
    {IMGCHK_MAGIC_ENDTIME, ASN_OCTET_STR, RONLY, get_vorlanImageCheckSummaryTable, 5, {1, 1, 3, 1, 2}},
    {IMGCHK_MAGIC_STRICTCOUNT, ASN_GAUGE, RONLY, get_vorlanImageCheckSummaryTable, 5, {1, 1, 3, 1, 3}},
    {IMGCHK_MAGIC_LOOSECOUNT, ASN_GAUGE, RONLY, get_vorlanImageCheckSummaryTable, 5, {1, 1, 3, 1, 4}},
    {IMGCHK_MAGIC_FAILUREREASON, ASN_OCTET_STR, RONLY, get_vorlanImageCheckSummaryTable, 5, {1, 1, 3, 1, 5}},
};

namespace {

void register_summary_table() {
    if (register_mib(kModuleName, reinterpret_cast<struct variable *>(image_check_summary_variables),
                     sizeof(struct variable7), IMGCHK_SUMMARY_OBJECT_COUNT, image_check_variables_oid,
                     IMGCHK_REG_OID_LEN) != 0 &&
        snmp_get_do_debugging()) {
        debugmsgtoken("register_mib", "%s summary table registration failed\n", kModuleName);
        debugmsg("register_mib", "%s summary table registration failed\n", kModuleName);
    }
}

// The agent registered each row under its full OID: remove each of them.
template <size_t N>
void unregister_rows(const struct variable7 (&rows)[N]) {
    for (const struct variable7 &row : rows) {
        oid column[IMGCHK_REG_OID_LEN + 7];
        size_t length = 0;
        for (oid arc : image_check_variables_oid) column[length++] = arc;
        for (u_char i = 0; i < row.namelen; ++i) column[length++] = row.name[i];
        unregister_mib(column, length);
    }
}

}  // namespace

extern "C" {

void init_image_check(void) {
    image_check_out("DEBUG : ENTER %s \n", __func__);
    if (register_mib(kModuleName, reinterpret_cast<struct variable *>(image_check_variables),
                     sizeof(struct variable7), IMGCHK_OBJECT_COUNT, image_check_variables_oid,
                     IMGCHK_REG_OID_LEN) != 0 &&
        snmp_get_do_debugging()) {
        debugmsgtoken("trace", "%s(): %s, %d:\n", __func__, kRegisterTraceFile, kRegisterTraceLine);
        debugmsg("trace", "%s(): %s, %d:\n", __func__, kRegisterTraceFile, kRegisterTraceLine);
        debugmsgtoken("register_mib", "%s registration failed\n", kModuleName);
        debugmsg("register_mib", "%s registration failed\n", kModuleName);
    }
    register_summary_table();
    image_check_read_failure_attach();
    image_check_out("DEBUG : EXIT %s \n", __func__);
}

void deinit_image_check(void) {
    image_check_out("DEBUG : ENTER %s \n", __func__);
    unregister_mib(image_check_variables_oid, IMGCHK_REG_OID_LEN);
    unregister_rows(image_check_variables);
    unregister_rows(image_check_summary_variables);
    image_check_out("DEBUG : EXIT %s \n", __func__);
}

void set_image_check_set_methods(int32_t magic, WriteMethod **write_method) {
    switch (magic) {
    case IMGCHK_MAGIC_IMAGENAME:
        *write_method = set_vorlanImageCheckImageName;
        break;
    case IMGCHK_MAGIC_ENTRYSTATUS:
        *write_method = set_vorlanImageCheckEntryStatus;
        break;
    default:
        break;
    }
}

}  // extern "C"

namespace {

__attribute__((constructor)) void lib_init() {
    image_check_out("DEBUG : In %s \n", __func__);
    init_image_check();
}

__attribute__((destructor)) void lib_fini() {
    image_check_out("DEBUG : In %s \n", __func__);
    deinit_image_check();
    // The rows managers left pending would otherwise be lost with each
    // unload of the library.
    image_check_op_store_release();
    image_check_withdrawals_release();
}

}  // namespace
