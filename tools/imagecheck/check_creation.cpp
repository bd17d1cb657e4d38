// Index choice and createAndGo with the agent's refusals; see check_creation.h.
#include "check_creation.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <set>
#include <string>

#include "index_choice.h"

namespace imagecheck {

namespace {

bool refused_with(const AgentError &e, long status) {
    return e.kind == AgentErrorKind::refused && e.status == status;
}

}  // namespace

CreationResult create_check_row(const CreationOps &ops, int max_indexes) {
    const long kept_row_refusal = ops.snmp_v1 ? SNMP_ERR_BADVALUE : SNMP_ERR_INCONSISTENTVALUE;
    std::set<uint32_t> given_up;
    CreationResult result;
    for (int attempt = 0; attempt < max_indexes; ++attempt) {
        std::vector<uint32_t> listed;
        result.error = ops.list_indexes(&listed);
        if (!result.error.ok()) return result;
        result.index = lowest_free_index(listed, given_up);
        if (result.index == 0) {
            result.error = {AgentErrorKind::failed, 0, "the agent has no free operation index"};
            return result;
        }
        result.error = ops.create(result.index);
        if (!refused_with(result.error, kept_row_refusal)) return result;
        // the agent may have kept a destroyed row of this index: once more
        result.error = ops.create(result.index);
        if (ops.snmp_v1 || !refused_with(result.error, SNMP_ERR_INCONSISTENTVALUE)) return result;
        given_up.insert(result.index);
    }
    result.error = {AgentErrorKind::refused, SNMP_ERR_INCONSISTENTVALUE,
                    "gave up after " + std::to_string(max_indexes) +
                        " operation indexes: other managers took each one (inconsistentValue)"};
    result.index = 0;
    return result;
}

}  // namespace imagecheck
