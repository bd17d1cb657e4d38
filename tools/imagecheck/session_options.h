// net-snmp connection options per agent: what the command line gave before
// the agents (version, community or user, timeouts...), then the agent's own
// from an inventory (which may also name a net-snmp hosts/ entry that
// carries transport and credentials), parsed by net-snmp itself
// (snmp_parse_args) so every option means what it means for snmpget.
// Options that would print credentials (-d, -D) or end the run (-h, -H, -V)
// are refused per agent. Used by main and the fleet run, on one thread.
#ifndef TOOLS_IMAGECHECK_SESSION_OPTIONS_H
#define TOOLS_IMAGECHECK_SESSION_OPTIONS_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>
#include <vector>

#include "agent_error.h"
#include "agent_session.h"
#include "agent_target.h"

namespace imagecheck {

// snmp_parse_args over argv, with getopt stopping at the first operand
// (AGENT) so that the command's own words are never taken for net-snmp's.
int parse_connection_options(int argc, char **argv, netsnmp_session *session);

// snmp_parse_args leaves a copy of -c's community in the session it
// filled; the opened session holds its own: wipe this one and free it.
void forget_community(netsnmp_session *parsed);


class SessionOptions {
public:
    explicit SessionOptions(std::vector<std::string> command_line_options)
        : global_(std::move(command_line_options)) {}
    // Opens a session to `target` on `engine`.
    AgentError open(Engine &engine, const AgentTarget &target, AgentSession *session) const;

private:
    std::vector<std::string> global_;
};

}  // namespace imagecheck

#endif
