// What became of a check on one agent, as plain data: the verdict, the
// exit status it stands for, the report read, and the words for the
// operator. Made by the check job (check_job.h), read by the command flows
// and the fleet reports. Pure.
#ifndef TOOLS_IMAGECHECK_CHECK_OUTCOME_H
#define TOOLS_IMAGECHECK_CHECK_OUTCOME_H

#include <string>
#include <vector>

#include "check_report.h"

namespace imagecheck {

// What became of the check on one agent.
enum class Verdict {
    compatible,    // exit 0
    incompatible,  // exit 1
    failed,        // exit 2: status failed, or no final status in time
    unreachable,   // exit 3: no answer from the agent
    error,         // exit 3: the agent refused a request, or answered outside the MIB
    interrupted,   // exit 130
};

struct AgentOutcome {
    std::string agent;    // as given (the host name of an inventory, or the AGENT)
    std::string target;   // net-snmp's AGENT it was asked at (a hosts/ name, [transport:]host[:port])
    std::string address;  // the transport address the session sent to; empty when none was opened
    Verdict verdict = Verdict::error;
    int exit_status = 3;
    bool created = false;   // a row was created, or may have been (report.index holds it)
    bool left_behind = false;  // created, not kept, and could not be removed
    bool has_report = false;  // report holds the status and findings read at the end
    CheckReport report;
    std::string error;      // the main problem in words, empty for a verdict on the image
    std::vector<std::string> notes;  // further lines for the operator (kept check, removal trouble)
    std::string finished_at;  // UTC, ISO 8601
};

// The exit status a final (or still running) status stands for; shared with show.
int exit_status_for(long status);

// "compatible", ..., "unreachable", "error", "interrupted".
const char *verdict_name(Verdict v);

}  // namespace imagecheck

#endif
