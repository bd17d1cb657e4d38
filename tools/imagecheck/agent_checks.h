// Checks on the agent, in the words of the image-check MIB: list them, read
// one's status, image path and findings, create one with createAndGo and its
// image name in one SET, remove one. Each call is a task of one or a few
// exchanges of agent_session; values of the wrong type or instance shape are
// refused with a message, never guessed at. Output pointers must stay valid
// until the task ends (the caller awaits it). Used by the command flows.
#ifndef TOOLS_IMAGECHECK_AGENT_CHECKS_H
#define TOOLS_IMAGECHECK_AGENT_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "agent_error.h"
#include "agent_session.h"
#include "check_report.h"
#include "task.h"

namespace imagecheck {

// Index, status, image path and summary (times and counts) of every listed
// check, by index: the operation table's columns, then the summary table's
// beside them.
Task<AgentError> list_checks(AgentSession &s, std::vector<ListedCheck> *checks);

// vorlanImageCheckStatus.i; `*exists` false when the agent has no such row.
Task<AgentError> read_status(AgentSession &s, uint32_t index, long *status, bool *exists);

// vorlanImageCheckImageName.i; empty when the agent has no such row.
Task<AgentError> read_image_path(AgentSession &s, uint32_t index, std::string *path);

// The rows of the results table whose first index is `index`, by feature and
// capability index.
Task<AgentError> read_findings(AgentSession &s, uint32_t index, std::vector<Finding> *findings);

// The summary row of check `index`, one GET; unread (no error) when the agent
// serves no summary table or no longer has the row.
Task<AgentError> read_summary(AgentSession &s, uint32_t index, CheckSummary *summary);

// Status, image path, findings and summary of check `index` into `report`
// (its uri is left as it is). `*exists` false when the agent has no such check.
Task<AgentError> read_report(AgentSession &s, uint32_t index, CheckReport *report, bool *exists);

// One SET: vorlanImageCheckEntryStatus.i = createAndGo, vorlanImageCheckImageName.i = uri.
Task<AgentError> create_check(AgentSession &s, uint32_t index, std::string uri);

// vorlanImageCheckEntryStatus.i = `row_status`, one SET.
Task<AgentError> set_row_status(AgentSession &s, uint32_t index, long row_status);

// Removes check `index`: destroy, and createAndWait then destroy when the
// agent keeps no row for it (check_removal.h).
Task<AgentError> remove_check(AgentSession &s, uint32_t index);

}  // namespace imagecheck

#endif
