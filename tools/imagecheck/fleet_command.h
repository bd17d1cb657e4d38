// The check command on a fleet: gathers the agents (command line, plain
// inventories, Ansible inventories with the groups asked for), runs the
// check on all of them (fleet_run.h), shows progress on a terminal, and
// prints one report (fleet_report.h) in the format asked for. Returns the
// worst exit status of all agents, or with --nagios the plugin's code.
//
// --deadline SECONDS bounds the whole run from its start: at three quarters
// of it no agent is started (reported "not checked") and running checks
// stop and are removed (reported as errors); at SECONDS the report is
// printed with whatever is still busy named as such, and the process ends.
#ifndef TOOLS_IMAGECHECK_FLEET_COMMAND_H
#define TOOLS_IMAGECHECK_FLEET_COMMAND_H

#include "agent_engine.h"
#include "command_line.h"
#include "session_options.h"

namespace imagecheck {

int run_fleet_check(Engine &engine, const CommandRequest &request, const SessionOptions &options);

}  // namespace imagecheck

#endif
