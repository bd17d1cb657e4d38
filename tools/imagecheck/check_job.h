// One check of one image on one agent, as a task on the engine: create the
// row (check_creation's policy on random indexes), follow its status until
// it leaves inProgress (bounded by the timeout), read its findings, and
// remove it unless kept (check_removal's policy; also after a timeout or an
// interrupt). The single-agent `check` and the fleet run both run this task:
// one for the agent given, or one per agent of the fleet.
//
// The job prints nothing: it tells its observer when the check starts and
// how it goes, and gives back everything else as an AgentOutcome (the
// report, the exit status, and the notes a person must read).
#ifndef TOOLS_IMAGECHECK_CHECK_JOB_H
#define TOOLS_IMAGECHECK_CHECK_JOB_H

#include <cstdint>
#include <string>
#include <vector>

#include "agent_session.h"
#include "check_report.h"
#include "task.h"

namespace imagecheck {

struct CheckOptions {
    std::string uri;
    bool keep = false;
    double timeout_seconds = 60;
};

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
    std::string agent;  // as given
    Verdict verdict = Verdict::error;
    int exit_status = 3;
    bool created = false;   // a row was created (report.index holds it)
    bool left_behind = false;  // created, not kept, and could not be removed
    bool has_report = false;  // report holds the status and findings read at the end
    CheckReport report;
    std::string error;      // the main problem in words, empty for a verdict on the image
    std::vector<std::string> notes;  // further lines for the operator (kept check, removal trouble)
    std::string finished_at;  // UTC, ISO 8601
};

// Receives the job's progress; the default does nothing.
class CheckObserver {
public:
    virtual ~CheckObserver() = default;
    virtual void started(uint32_t /*index*/) {}
    virtual void running(double /*elapsed_seconds*/) {}
    virtual void ended(const std::string & /*outcome*/, double /*elapsed_seconds*/) {}
};

// `session` and `observer` must outlive the task.
Task<AgentOutcome> check_on_agent(AgentSession &session, CheckOptions options, CheckObserver *observer);

// The exit status a final (or still running) status stands for; shared with show.
int exit_status_for(long status);

// "compatible", ..., "unreachable", "error", "interrupted".
const char *verdict_name(Verdict v);

}  // namespace imagecheck

#endif
