// The commands on checks the agent already holds: list, show INDEX,
// delete INDEX and cleanup (every finished check, with --all every check,
// with --older-than the finished checks that ended before then:
// cleanup_choice.h; the agent tells no check's owner). Each returns the exit
// status (exit_status.h): show exits as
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
// Exit 0 when every chosen check was removed, 3 when one could not be.
int run_cleanup(AgentSession &session, const CommandRequest &request);

}  // namespace imagecheck

#endif
