// The check command on one agent: the check job (check_job.h) run on the
// engine, with its progress on the error stream (progress.h) and its report
// as a table, or with --json the fleet report's document of this one agent
// with the check's report beside it (single_check_json, fleet_report.h), on
// the standard output. Returns the exit
// status (exit_status.h). Called by main with an open session.
#ifndef TOOLS_IMAGECHECK_CHECK_FLOW_H
#define TOOLS_IMAGECHECK_CHECK_FLOW_H

#include "agent_session.h"
#include "check_job.h"
#include "command_line.h"

namespace imagecheck {

int run_check(AgentSession &session, const CommandRequest &request);

}  // namespace imagecheck

#endif
