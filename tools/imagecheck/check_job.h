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
#include <limits>
#include <string>
#include <vector>

#include "agent_session.h"
#include "check_outcome.h"
#include "check_report.h"
#include "task.h"

namespace imagecheck {

struct CheckOptions {
    std::string uri;
    bool keep = false;
    double timeout_seconds = 60;
    // Engine::now() from which the check stops as if interrupted, is removed
    // and reported as not finished by the deadline (an error, exit 3).
    double stop_at = std::numeric_limits<double>::infinity();
    std::string deadline_words;  // "the --deadline of 10 s", for the report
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

}  // namespace imagecheck

#endif
