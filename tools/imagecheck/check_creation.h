// Creation of a check's row on the agent: choose a free index, send
// createAndGo with the image name in one SET, and handle the agent's refusals.
//
// The agent keeps a destroyed row until its index is created again and
// refuses that first create once with inconsistentValue; the same SET is then
// sent once more on the same index. A second inconsistentValue means another
// manager took the index: the index is given up and the next free one tried,
// at most `max_indexes` of them. SNMPv1 reports inconsistentValue as
// badValue, which also means a bad image name, so there a second badValue
// is reported rather than skipped.
//
// The agent is reached through the two calls in CreationOps, so the policy is
// tested without one. Called by the check flow.
#ifndef TOOLS_IMAGECHECK_CHECK_CREATION_H
#define TOOLS_IMAGECHECK_CHECK_CREATION_H

#include <cstdint>
#include <functional>
#include <vector>

#include "agent_error.h"

namespace imagecheck {

struct CreationOps {
    // The indexes the agent lists in vorlanImageCheckStatus.
    std::function<AgentError(std::vector<uint32_t> *listed)> list_indexes;
    // One SET of createAndGo and the image name on `index`.
    std::function<AgentError(uint32_t index)> create;
    bool snmp_v1 = false;
};

struct CreationResult {
    AgentError error;    // ok() when the row was created
    uint32_t index = 0;  // the created row's index
};

constexpr int kDefaultMaxIndexes = 8;

CreationResult create_check_row(const CreationOps &ops, int max_indexes = kDefaultMaxIndexes);

}  // namespace imagecheck

#endif
