// The outcome of one exchange with the agent, as plain data: whether the
// agent answered, whether it refused (and with which SNMP error status), and
// the words to show the operator. Produced by agent_session; read by the
// command flows, which turn it into an exit status. The message never holds
// a credential.
#ifndef TOOLS_IMAGECHECK_AGENT_ERROR_H
#define TOOLS_IMAGECHECK_AGENT_ERROR_H

#include <string>

namespace imagecheck {

enum class AgentErrorKind {
    none,       // the request succeeded
    no_answer,  // no response within the session's timeout and retries
    refused,    // the agent answered with an error status (`status`)
    failed,     // anything else: authentication, encoding, bad response
    interrupted,  // the operator interrupted the command while the request was out
};

struct AgentError {
    AgentErrorKind kind = AgentErrorKind::none;
    long status = 0;  // SNMP error status when kind == refused
    std::string message;

    bool ok() const { return kind == AgentErrorKind::none; }
};

}  // namespace imagecheck

#endif
