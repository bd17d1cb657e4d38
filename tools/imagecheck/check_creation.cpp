// createAndGo on random indexes with the agent's refusals; see check_creation.h.
#include "check_creation.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>
#include <utility>

namespace imagecheck {

// Draws row indexes from a source and decides, after each answer to a create, whether to draw
// another or stop. create_check_row alternates its blocking callback with after(); first() must
// run before that, since it sets the count and current index that after() reads. With SNMPv1,
// badValue is the refusal that leads to a fresh index, and a max_indexes of 8 is cut to 2.
CreationPolicy::CreationPolicy(IndexSource indexes, bool snmp_v1, int max_indexes)
    : indexes_(std::move(indexes)),
      snmp_v1_(snmp_v1),
      in_use_refusal_(snmp_v1 ? SNMP_ERR_BADVALUE : SNMP_ERR_INCONSISTENTVALUE),
      max_indexes_(snmp_v1 ? std::min(max_indexes, 2) : max_indexes) {}

uint32_t CreationPolicy::first() {
    tried_ = 1;
    current_ = indexes_();
    return current_;
}

CreationStep CreationPolicy::after(const AgentError &answer) {
    CreationStep step;
    step.index = current_;
    const bool in_use = answer.kind == AgentErrorKind::refused && answer.status == in_use_refusal_;
    // Success, a lost answer and other refusals end here too, with step.index still naming the
    // index just asked, so the caller knows which row may exist.
    if (!in_use || tried_ >= max_indexes_) {
        step.done = true;
        step.error = answer;
        if (in_use && !snmp_v1_)
            step.error.message = "gave up after " + std::to_string(tried_) +
                                 " operation indexes, each in use on the agent (inconsistentValue)";
        return step;
    }
    ++tried_;
    current_ = indexes_();
    step.index = current_;
    return step;
}

bool creation_outcome_unknown(const AgentError &answer) {
    return answer.kind == AgentErrorKind::no_answer || answer.kind == AgentErrorKind::failed ||
           answer.kind == AgentErrorKind::interrupted;
}

CreationResult create_check_row(const std::function<AgentError(uint32_t index)> &create, IndexSource indexes,
                                bool snmp_v1, int max_indexes) {
    CreationPolicy policy(std::move(indexes), snmp_v1, max_indexes);
    uint32_t index = policy.first();
    for (;;) {
        const CreationStep step = policy.after(create(index));
        if (step.done) return {step.error, step.error.ok() ? step.index : 0};
        index = step.index;
    }
}

}  // namespace imagecheck
