// The commands on checks the agent already holds: list, show INDEX and
// delete INDEX. Each returns the exit status (exit_status.h): show exits as
// check would for the status it shows (0, 1, 2; 2 also while in progress);
// a check the agent does not hold is a refusal (3). Called by main.
#ifndef TOOLS_IMAGECHECK_LISTED_CHECK_COMMANDS_H
#define TOOLS_IMAGECHECK_LISTED_CHECK_COMMANDS_H

#include "agent_session.h"
#include "command_line.h"

namespace imagecheck {

int run_list(AgentSession &session, const CommandRequest &request);
int run_show(AgentSession &session, const CommandRequest &request);
int run_delete(AgentSession &session, const CommandRequest &request);

}  // namespace imagecheck

#endif
