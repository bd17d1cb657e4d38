// The check command: create a check of one image on the agent, follow its
// status until it leaves inProgress (bounded by the request's timeout), print
// its findings as a table or one JSON object, and destroy it unless --keep
// (also after a timeout or an interrupt). Returns the exit status
// (exit_status.h). Called by main with an open session.
#ifndef TOOLS_IMAGECHECK_CHECK_FLOW_H
#define TOOLS_IMAGECHECK_CHECK_FLOW_H

#include "agent_session.h"
#include "command_line.h"

namespace imagecheck {

int run_check(AgentSession &session, const CommandRequest &request);

// The exit status a final (or still running) status stands for; shared with show.
int exit_status_for(long status);

}  // namespace imagecheck

#endif
