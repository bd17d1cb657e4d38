// The SNMP session helper: one net-snmp session to the agent and the three
// exchanges the command needs (GET, SET, and a walk of one subtree), each
// giving plain Varbinds and an AgentError in words.
//
// Every exchange is bounded by the session's timeout and retries (-t, -r);
// a walk also stops after kMaxWalkVariables and when the agent does not move
// forward. No message names a credential: they hold the AGENT as given, the
// request and the variable, and net-snmp's words for its own errors.
// Single-threaded; used by agent_checks and main.
#ifndef TOOLS_IMAGECHECK_AGENT_SESSION_H
#define TOOLS_IMAGECHECK_AGENT_SESSION_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>
#include <vector>

#include "agent_error.h"
#include "varbind.h"

namespace imagecheck {

constexpr size_t kMaxWalkVariables = 100000;
constexpr size_t kMaxValueOctets = 65535;
constexpr long kBulkRepetitions = 16;

struct AgentSession {
    void *handle = nullptr;  // net-snmp single-session handle
    std::string peer;        // AGENT as the operator wrote it
    long version = SNMP_VERSION_2c;
};

// Opens a session with what snmp_parse_args filled into `parsed`.
AgentError agent_open(netsnmp_session *parsed, AgentSession *session);
void agent_close(AgentSession *session);

// One GET. A variable the agent lacks comes back as noSuchObject or
// noSuchInstance (SNMPv1's noSuchName on a single variable as noSuchInstance).
AgentError agent_get(AgentSession &session, const std::vector<Oid> &names, std::vector<Varbind> *values);

// One SET of all `values` together.
AgentError agent_set(AgentSession &session, const std::vector<Varbind> &values);

// Every variable below `prefix`, in order (GETBULK; GETNEXT for SNMPv1).
AgentError agent_walk(AgentSession &session, const Oid &prefix, std::vector<Varbind> *values);

}  // namespace imagecheck

#endif
