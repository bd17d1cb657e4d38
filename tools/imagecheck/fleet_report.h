// Reports of a fleet run, over the outcomes of every agent (check_outcome.h):
// the summary table sorted worst first, one JSON document, one JSON object
// per agent (NDJSON), CSV, and the monitoring-plugins status line. Every
// agent given appears in every report, the unreachable ones included. Pure
// functions; the fleet command calls them.
//
// Worst first: interrupted, error, unreachable, failed, incompatible with
// strict findings, incompatible with loose ones only, compatible; then more
// strict findings, more loose ones, and the order of the input.
//
// Nagios mapping (exit code, state): CRITICAL 2 when an agent reports a
// strict finding (a capability must be disabled before the upgrade) or its
// check failed (the device cannot check the image: missing, unreadable,
// malformed); else UNKNOWN 3 when an agent could not be asked (no answer,
// refused, no final status in time, interrupted); else WARNING 1 when an
// agent reports loose findings only; else OK 0.
#ifndef TOOLS_IMAGECHECK_FLEET_REPORT_H
#define TOOLS_IMAGECHECK_FLEET_REPORT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "check_outcome.h"
#include "json_format.h"

namespace imagecheck {

struct FleetCounts {
    size_t agents = 0, compatible = 0, incompatible = 0, failed = 0, unreachable = 0, error = 0, interrupted = 0;
    size_t strict_agents = 0;      // agents with at least one strict finding
    size_t loose_only_agents = 0;  // incompatible agents with loose findings only
};

FleetCounts count_outcomes(const std::vector<AgentOutcome> &outcomes);
size_t strict_findings(const AgentOutcome &o);
size_t loose_findings(const AgentOutcome &o);

// The worst exit status of all (0 when there is no agent).
int fleet_exit_status(const std::vector<AgentOutcome> &outcomes);

// Indexes into `outcomes`, worst first.
std::vector<size_t> worst_first(const std::vector<AgentOutcome> &outcomes);

// AGENT, ADDRESS, STATUS, STRICT, LOOSE, ERROR and a last line of counts;
// lines of at most `width` (at least kMinWidth) columns.
std::string fleet_table(const std::vector<AgentOutcome> &outcomes, size_t width);

// One agent as a JSON object: agent, target, address, time, startTime,
// endTime, image, status, exitStatus, index, checkStatus, imagePath, strict,
// loose, findings, error, notes. `time` is the manager's clock when the agent
// was done; startTime and endTime are the check's own, as the agent reports
// them. What was not learnt is null: no session (address), no check created
// (index), no report read (checkStatus, imagePath, strict, loose, findings,
// the times), no summary table on the agent (the times), no problem (error).
Json agent_value(const AgentOutcome &o, const std::string &uri);
std::string agent_json(const AgentOutcome &o, const std::string &uri);
// {"image":..., "exitStatus":..., "counts":{...}, "agents":[...worst first]}
Json fleet_value(const std::vector<AgentOutcome> &outcomes, const std::string &uri);
std::string fleet_json(const std::vector<AgentOutcome> &outcomes, const std::string &uri);
// One agent's check: the fleet document of that one agent, and beside its
// members the check's report as `show --json` prints it (index, uri,
// imagePath, address, status, statusValue, findings; when it was read) and
// "error" (null or the words). A script written for fleets reads it as a
// fleet of one.
std::string single_check_json(const AgentOutcome &o, const std::string &uri);
// agent,target,address,image,status,strict,loose,index,time,error,startTime,
// endTime (the names of agent_value's members; the times last, so the older
// columns keep their places): RFC 4180 (CRLF, a cell with a comma, quote or
// line end quoted), the data unchanged; strict, loose and the times empty
// when not measured.
std::string fleet_csv(const std::vector<AgentOutcome> &outcomes, const std::string &uri);

// Text for the plugin's output: printable() of it, with '|' (which would
// start the performance data) as U+00A6.
std::string nagios_text(std::string_view text);

struct NagiosResult {
    int code = 3;      // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
    std::string line;  // "IMAGECHECK CRITICAL - ... | perfdata"
    std::vector<std::string> long_output;  // one line per agent that is not OK, worst first
};
NagiosResult nagios_result(const std::vector<AgentOutcome> &outcomes, const std::string &uri);

}  // namespace imagecheck

#endif
