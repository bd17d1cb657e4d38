// A read the check service did not answer: the mark and the agent handler
// that answers such a read with genErr (image_check_read_failure.h).
//
// The agent registers each object row on its own (one registration per row,
// under the column's full OID) with its old-API helper as the handler. The
// read-failure handler is injected at the head of each row's handler chain
// and passes every variable on, one at a time, so that a failure is charged
// to the variable whose read set the mark. Unregistering a row frees its
// handler chain, the injected handler with it, so nothing of the module is
// left in the agent after an unload.
#include "image_check_read_failure.h"

#include "image_check_mib.h"
#include "imagecheckd_result.h"

namespace {

constexpr const char *kHandlerName = "image_check_read_failure";

bool read_failed_mark;

bool is_read_mode(int mode) { return mode == MODE_GET || mode == MODE_GETNEXT || mode == MODE_GETBULK; }

int answer_failed_reads(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                        netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    // SET phases go through as one call, exactly as before.
    if (!is_read_mode(reqinfo->mode)) return netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);

    int status = SNMP_ERR_NOERROR;
    for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
        image_check_read_mark_clear();
        const int one = netsnmp_call_next_handler_one_request(handler, reginfo, reqinfo, request);
        if (status == SNMP_ERR_NOERROR) status = one;
        if (image_check_read_failed()) netsnmp_request_set_error(request, SNMP_ERR_GENERR);
    }
    image_check_read_mark_clear();
    return status;
}

// The registration of one object row, or null when the row is not
// registered by this module (the agent refused it).
netsnmp_handler_registration *row_registration(const struct variable7 &row) {
    oid column[IMGCHK_REG_OID_LEN + 7];
    size_t length = 0;
    for (oid arc : image_check_variables_oid) column[length++] = arc;
    for (u_char i = 0; i < row.namelen; ++i) column[length++] = row.name[i];

    netsnmp_subtree *subtree = netsnmp_subtree_find(column, length, nullptr, "");
    if (subtree == nullptr || subtree->reginfo == nullptr) return nullptr;
    netsnmp_handler_registration *reginfo = subtree->reginfo;
    if (snmp_oid_compare(reginfo->rootoid, reginfo->rootoid_len, column, length) != 0) return nullptr;
    if (netsnmp_find_handler_by_name(reginfo, OLD_API_NAME) == nullptr) return nullptr;
    return reginfo;
}

}  // namespace

void image_check_read_outcome(int result, const void *reply) {
    if (result == 0 && reply != nullptr) return;
    if (result == static_cast<int>(IMGCHKD_ERR_NOT_FOUND)) return;
    read_failed_mark = true;
}

bool image_check_read_failed(void) { return read_failed_mark; }

void image_check_read_mark_clear(void) { read_failed_mark = false; }

namespace {

// Attaches the handler to each registered row of `rows`.
template <size_t N>
void attach_to_rows(const struct variable7 (&rows)[N]) {
    for (const struct variable7 &row : rows) {
        netsnmp_handler_registration *reginfo = row_registration(row);
        if (reginfo == nullptr || netsnmp_find_handler_by_name(reginfo, kHandlerName) != nullptr) continue;
        netsnmp_mib_handler *handler = netsnmp_create_handler(kHandlerName, answer_failed_reads);
        if (handler == nullptr || netsnmp_inject_handler(reginfo, handler) != SNMPERR_SUCCESS) {
            if (handler != nullptr) netsnmp_handler_free(handler);
            snmp_log(LOG_ERR, "image_check: a failed read of %s cannot be answered with genErr\n",
                     reginfo->handlerName);
        }
    }
}

}  // namespace

void image_check_read_failure_attach(void) {
    attach_to_rows(image_check_variables);
    attach_to_rows(image_check_summary_variables);
}
