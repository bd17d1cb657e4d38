/*
 * A small synchronous SNMPv2c client for the load driver: one net-snmp
 * single session to one agent, and the three exchanges the driver needs
 * (SET, GET, GETNEXT of one or two variables). Every answer is copied into
 * plain structs before the PDU is freed, so callers never hold net-snmp
 * memory. Every exchange is bounded by the session's timeout (no retries).
 *
 * Single-threaded: one AgentLink per thread or process.
 */
#ifndef IMGCHK_LOAD_AGENT_LINK_H
#define IMGCHK_LOAD_AGENT_LINK_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>
#include <vector>

namespace imgchk_load {

using Oid = std::vector<oid>;

struct Value {
    Oid name;
    int type = 0;           // ASN type, or SNMP_NOSUCHOBJECT / SNMP_NOSUCHINSTANCE / SNMP_ENDOFMIBVIEW
    long integer = 0;       // INTEGER values
    std::string text;       // OCTET STRING values
};

// What one exchange came to. `answered` is false when no response came in
// time or the request could not be sent (`problem` says which); otherwise
// `error_status` is the agent's error-status (0 noError) and `values` the
// variables of the response.
struct Exchange {
    bool answered = false;
    long error_status = 0;
    std::string problem;
    std::vector<Value> values;
};

// A variable to SET: an INTEGER when `is_text` is false, an OCTET STRING
// otherwise.
struct SetVar {
    Oid name;
    bool is_text = false;
    long integer = 0;
    std::string text;
};

struct AgentLink {
    void *handle = nullptr;
    std::string peer;
};

// Opens a session to `peer` (e.g. "udp:127.0.0.1:1161"). Returns false and
// fills `problem` when the session cannot be opened.
bool link_open(AgentLink *link, const std::string &peer, const std::string &community, long timeout_ms,
               std::string *problem);
void link_close(AgentLink *link);

Exchange link_set(AgentLink &link, const std::vector<SetVar> &vars);
Exchange link_get(AgentLink &link, const Oid &name);
Exchange link_getnext(AgentLink &link, const Oid &name);

// "noError", "inconsistentValue", ... for an SNMP error-status.
const char *error_status_name(long status);

// Parses a dotted numeric OID ("1.3.6.1..." with or without a leading dot).
// Returns false on anything else (empty, non-digits, arcs above 2^32-1, more
// than MAX_OID_LEN arcs).
bool parse_oid(const std::string &text, Oid *out);
std::string oid_text(const Oid &name);

// True when `name` starts with every arc of `prefix`.
bool has_prefix(const Oid &name, const Oid &prefix);

}  // namespace imgchk_load

#endif
