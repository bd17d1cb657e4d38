// A fleet run: the check job (check_job.h) on many agents at once, at most
// `jobs` in flight, all on one engine in one thread. Each agent gets its own
// session (session_options.h) opened when its turn comes and closed when its
// check is done, its own timeouts (its options' -t and -r, and the check's
// --timeout), and exactly one outcome, in the order of the input, whatever
// happens: an agent whose session cannot be opened, or whose turn never
// came because the operator interrupted, has an outcome that says so. After
// an interrupt no new agent is started, and every running job removes the
// check it created before the run returns. From check.stop_at no agent is
// started and running checks stop (check_job.h); at `end_at` the run returns
// whatever is still running, its agents reported as busy, their checks
// perhaps left on the agents: the caller must then end the process.
#ifndef TOOLS_IMAGECHECK_FLEET_RUN_H
#define TOOLS_IMAGECHECK_FLEET_RUN_H

#include <cstddef>
#include <limits>
#include <vector>

#include "agent_engine.h"
#include "check_job.h"
#include "session_options.h"

namespace imagecheck {

constexpr size_t kDefaultJobs = 32;
constexpr size_t kMaxJobs = 512;  // sessions in flight stay well inside select's FD_SETSIZE

// Told of each finished agent, and regularly while the run goes on.
class FleetObserver {
public:
    virtual ~FleetObserver() = default;
    virtual void finished(const AgentOutcome & /*outcome*/, size_t /*done*/, size_t /*total*/) {}
    virtual void tick() {}
};

std::vector<AgentOutcome> run_fleet(Engine &engine, const std::vector<AgentTarget> &agents,
                                    const SessionOptions &options, const CheckOptions &check, size_t jobs,
                                    FleetObserver *observer,
                                    double end_at = std::numeric_limits<double>::infinity());

}  // namespace imagecheck

#endif
