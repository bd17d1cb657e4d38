// Creation of a check's row on the agent: createAndGo with the image name in
// one SET, on a random index (index_choice), and what to do with the agent's
// refusals.
//
// inconsistentValue means the index is in use: the service holds a check
// there, or the agent keeps a row of it (another manager's createAndWait, or
// a destroyed row). The index is given up and a fresh one drawn, never the
// same one sent again: the agent's clean-up after a refused SET removes the
// row it keeps, so a repeat would take another manager's waiting row from
// it. At most `max_indexes` are tried. SNMPv1 reports inconsistentValue as
// badValue, which also means a bad image name, so there one fresh index is
// tried and a second badValue reported.
//
// A create that ends without an answer to use (no answer within the
// session's timeout and retries, or one that could not be read) may still
// have made the row: the agent can carry out a SET whose answer is lost or
// late. Such a create is followed by a destroy of its index.
//
// CreationPolicy only decides; whoever talks to the agent sends the SETs, so
// the blocking commands and the fleet engine share it and the policy is
// tested without an agent.
#ifndef TOOLS_IMAGECHECK_CHECK_CREATION_H
#define TOOLS_IMAGECHECK_CHECK_CREATION_H

#include <cstdint>
#include <functional>

#include "agent_error.h"
#include "index_choice.h"

namespace imagecheck {

constexpr int kDefaultMaxIndexes = 8;

struct CreationStep {
    bool done = false;   // true: `error` is the outcome (ok() when the row was created on `index`)
    uint32_t index = 0;  // the index to send the SET on (next one, or the created one)
    AgentError error;
};

class CreationPolicy {
public:
    CreationPolicy(IndexSource indexes, bool snmp_v1, int max_indexes = kDefaultMaxIndexes);
    // The first SET's index.
    uint32_t first();
    // The agent's answer to the SET on the current index.
    CreationStep after(const AgentError &answer);

private:
    IndexSource indexes_;
    bool snmp_v1_;
    long in_use_refusal_;
    int max_indexes_;
    int tried_ = 0;
    uint32_t current_ = 0;
};

// Whether the agent may hold the row after a create that ended with `answer`:
// it gave no usable answer, or the operator interrupted the command before
// it came. An answer with an error status, a refusal of the credentials, or
// success tell.
bool creation_outcome_unknown(const AgentError &answer);

struct CreationResult {
    AgentError error;    // ok() when the row was created
    uint32_t index = 0;  // the created row's index
};

// The policy run with a blocking SET.
CreationResult create_check_row(const std::function<AgentError(uint32_t index)> &create, IndexSource indexes,
                                bool snmp_v1, int max_indexes = kDefaultMaxIndexes);

}  // namespace imagecheck

#endif
