// Many agents on one engine; see fleet_run.h.
#include "fleet_run.h"

#include <algorithm>
#include <ctime>
#include <list>
#include <memory>

#include "exit_status.h"
#include "interruption.h"

namespace imagecheck {

namespace {

// Checks many agents from one predicate handed to the engine, which ends the run once it returns
// true. A pass first collects finished tasks, then fills the free slots from the input, then ticks
// the observer and looks at the end time. Every outcome goes through finish, which stores it under
// its agent's input index, so the result keeps the input order whichever check ends first. Agents
// that get no check of their own receive an outcome built by without_check.
struct Running {
    size_t input = 0;
    std::unique_ptr<AgentSession> session;
    // Declared after the session so that it is destroyed before it: the task was given a reference
    // to *session.
    Task<AgentOutcome> task;
};

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    struct tm parts;
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

AgentOutcome without_check(const AgentTarget &agent, Verdict verdict, int exit_status, std::string error) {
    AgentOutcome o;
    o.agent = agent.name;
    o.verdict = verdict;
    o.exit_status = exit_status;
    o.error = std::move(error);
    o.finished_at = utc_now();
    return o;
}

}  // namespace

std::vector<AgentOutcome> run_fleet(Engine &engine, const std::vector<AgentTarget> &agents,
                                    const SessionOptions &options, const CheckOptions &check, size_t jobs,
                                    FleetObserver *observer_or_null, double end_at) {
    FleetObserver quiet;
    FleetObserver &observer = observer_or_null != nullptr ? *observer_or_null : quiet;
    // With 0 jobs the start loop would never take an agent and the run would not end, so 0 becomes
    // 1.
    jobs = std::clamp<size_t>(jobs, 1, kMaxJobs);
    std::vector<AgentOutcome> outcomes(agents.size());
    std::list<Running> running;
    size_t next = 0, done = 0;

    auto finish = [&](size_t input, AgentOutcome outcome) {
        // Name and target are set here for every outcome, so without_check need not fill in the
        // target.
        outcome.agent = agents[input].name;
        outcome.target = agents[input].address;
        outcomes[input] = std::move(outcome);
        ++done;
        observer.finished(outcomes[input], done, agents.size());
    };

    engine.run_until([&] {
        for (auto it = running.begin(); it != running.end();) {
            if (!it->task.done()) {
                ++it;
                continue;
            }
            // The result is moved out first, because erasing the entry destroys the task that
            // holds it.
            AgentOutcome outcome = std::move(it->task.result());
            const size_t input = it->input;
            agent_close(it->session.get());
            it = running.erase(it);
            finish(input, std::move(outcome));
        }
        // Agents settled without a check take no slot, so after an interrupt one pass gives all
        // the remaining ones their outcome.
        while (running.size() < jobs && next < agents.size()) {
            const size_t input = next++;
            if (interrupted()) {
                finish(input, without_check(agents[input], Verdict::interrupted, kExitInterrupted,
                                            "not checked: interrupted before its turn"));
                continue;
            }
            if (Engine::now() >= check.stop_at) {
                finish(input, without_check(agents[input], Verdict::error, kExitAgent,
                                            "not checked: " + check.deadline_words + " came before its turn"));
                continue;
            }
            auto session = std::make_unique<AgentSession>();
            const AgentError opened = options.open(engine, agents[input], session.get());
            if (!opened.ok()) {
                finish(input, without_check(agents[input],
                                            opened.kind == AgentErrorKind::no_answer ? Verdict::unreachable
                                                                                     : Verdict::error,
                                            kExitAgent, opened.message));
                continue;
            }
            Running r;
            r.input = input;
            r.session = std::move(session);
            r.task = check_on_agent(*r.session, check, nullptr);
            running.push_back(std::move(r));
            running.back().task.start();
        }
        observer.tick();
        if (!running.empty() && Engine::now() >= end_at) {
            // Left as they are: their sessions stay open and their tasks
            // suspended until the process ends, which it does next.
            for (const Running &r : running)
                finish(r.input, without_check(agents[r.input], Verdict::error, kExitAgent,
                                              "still busy when " + check.deadline_words +
                                                  " ended the run: a check it created may stay on the agent"));
            static auto *const abandoned = new std::list<Running>;
            // Splicing hands over the list nodes without destroying or moving a Running, and the
            // list is never deleted, so no destructor touches a suspended task even at exit. It
            // also empties `running`, which lets the predicate return true.
            abandoned->splice(abandoned->end(), running);
        }
        return running.empty() && next >= agents.size();
    });
    return outcomes;
}

}  // namespace imagecheck
