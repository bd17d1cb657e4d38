// Removal of a check's row from the agent. destroy(6) needs the row that the
// agent keeps for the index; after an snmpd restart, or after another
// manager's refused create made the agent drop it, destroy answers genErr
// although the service still holds the check. The agent then has to be
// given a row first: createAndWait(5) makes one without touching the
// service's check, and a second destroy removes both.
//
// RemovalPolicy only decides which SET comes next; whoever talks to the
// agent sends it, so the blocking commands and the fleet engine share it.
// A removal that still fails is reported as failed: the callers exit
// non-zero, since a check left behind counts against the service's limit.
#ifndef TOOLS_IMAGECHECK_CHECK_REMOVAL_H
#define TOOLS_IMAGECHECK_CHECK_REMOVAL_H

#include <cstdint>
#include <functional>

#include "agent_error.h"

namespace imagecheck {

enum class RemovalSet { destroy, create_and_wait };

struct RemovalStep {
    bool done = false;  // true: `error` is the outcome (ok() when the check is gone)
    RemovalSet next = RemovalSet::destroy;
    AgentError error;
};

class RemovalPolicy {
public:
    RemovalSet first() const { return RemovalSet::destroy; }
    // The agent's answer to the SET the policy asked for last.
    RemovalStep after(const AgentError &answer);

private:
    enum class Stage { first_destroy, create_and_wait, second_destroy } stage_ = Stage::first_destroy;
};

// The policy run with a blocking SET of vorlanImageCheckEntryStatus.
AgentError remove_check_row(const std::function<AgentError(RemovalSet set)> &send);

}  // namespace imagecheck

#endif
