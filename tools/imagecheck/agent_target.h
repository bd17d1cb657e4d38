// One agent of a fleet as the command line or an inventory gives it: the
// name reports use, net-snmp's AGENT, and the agent's own net-snmp options
// (session_options.h turns it into a session). Plain data.
#ifndef TOOLS_IMAGECHECK_AGENT_TARGET_H
#define TOOLS_IMAGECHECK_AGENT_TARGET_H

#include <string>
#include <vector>

namespace imagecheck {

struct AgentTarget {
    std::string name;                  // how reports name it (host name, or the address)
    std::string address;               // net-snmp's AGENT: [transport:]host[:port], or a hosts/ name
    std::vector<std::string> options;  // its own net-snmp options
};

}  // namespace imagecheck

#endif
