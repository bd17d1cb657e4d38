// The SNMP session helper: one net-snmp session to one agent and the three
// exchanges the command needs (GET, SET, and a walk of one subtree), each a
// task on the engine (agent_engine.h) giving plain Varbinds and an
// AgentError in words.
//
// Every exchange is bounded by the session's timeout and retries (-t, -r);
// a walk also stops after kMaxWalkVariables and when the agent does not move
// forward. No message names a credential: they hold the agent as given, the
// request and the variable, and net-snmp's words for its own errors.
// Used by agent_checks and the command flows, on the engine's thread.
#ifndef TOOLS_IMAGECHECK_AGENT_SESSION_H
#define TOOLS_IMAGECHECK_AGENT_SESSION_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>
#include <vector>

#include "agent_engine.h"
#include "agent_error.h"
#include "task.h"
#include "varbind.h"

namespace imagecheck {

constexpr size_t kMaxWalkVariables = 100000;
constexpr long kBulkRepetitions = 16;

struct AgentSession {
    Engine *engine = nullptr;
    void *handle = nullptr;  // net-snmp single-session handle
    std::string peer;        // the agent as the operator wrote it
    std::string address;     // the address net-snmp sends to, e.g. udp:10.0.0.1:161 (once open)
    long version = SNMP_VERSION_2c;
};

// Opens a session with what snmp_parse_args filled into `parsed`. (SNMPv3
// sessions learn the agent's engine ID here, which net-snmp does blocking.)
AgentError agent_open(Engine &engine, netsnmp_session *parsed, const std::string &peer, AgentSession *session);
void agent_close(AgentSession *session);

// One GET. A variable the agent lacks comes back as noSuchObject or
// noSuchInstance (SNMPv1's noSuchName on a single variable as noSuchInstance).
Task<Exchanged> agent_get(AgentSession &session, std::vector<Oid> names);

// One SET of all `values` together.
Task<AgentError> agent_set(AgentSession &session, std::vector<Varbind> values);

// Every variable below `prefix`, in order (GETBULK; GETNEXT for SNMPv1).
Task<Exchanged> agent_walk(AgentSession &session, Oid prefix);

}  // namespace imagecheck

#endif
