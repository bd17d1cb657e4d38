// destroy, and createAndWait then destroy when the agent keeps no row; see
// check_removal.h.
#include "check_removal.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace imagecheck {

namespace {

// Decides from the answer to each SET whether the removal has ended or which SET comes next. The
// longest path is destroy, createAndWait, destroy. stage_ holds which SET the answer belongs to,
// so after() needs one answer per SET, in order, and a policy object serves a single removal.
RemovalStep finished(AgentError error) {
    RemovalStep step;
    step.done = true;
    step.error = std::move(error);
    return step;
}

RemovalStep send(RemovalSet next) {
    RemovalStep step;
    step.next = next;
    return step;
}

}  // namespace

RemovalStep RemovalPolicy::after(const AgentError &answer) {
    switch (stage_) {
    case Stage::first_destroy:
        // Only a genErr refusal leads on to createAndWait; success, a lost answer or another
        // refusal is the outcome as it stands.
        if (answer.kind != AgentErrorKind::refused || answer.status != SNMP_ERR_GENERR) return finished(answer);
        stage_ = Stage::create_and_wait;
        return send(RemovalSet::create_and_wait);
    case Stage::create_and_wait:
        if (!answer.ok()) {
            AgentError e = answer;
            e.message = "destroy answered genErr, and the createAndWait that would give the agent a row to "
                        "destroy failed: " + answer.message;
            return finished(e);
        }
        stage_ = Stage::second_destroy;
        return send(RemovalSet::destroy);
    case Stage::second_destroy:
        if (!answer.ok()) {
            // The copy keeps the answer's kind and status and changes only the message. A second
            // genErr also ends here, so the policy cannot loop.
            AgentError e = answer;
            e.message = "destroy failed even after createAndWait: " + answer.message;
            return finished(e);
        }
        return finished(answer);
    }
    return finished(answer);
}

AgentError remove_check_row(const std::function<AgentError(RemovalSet set)> &send_set) {
    RemovalPolicy policy;
    RemovalSet next = policy.first();
    for (;;) {
        const RemovalStep step = policy.after(send_set(next));
        if (step.done) return step.error;
        next = step.next;
    }
}

}  // namespace imagecheck
