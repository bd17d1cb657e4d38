// One check on one agent; see check_job.h.
//
// The status is polled with a growing pause (kFirstPause doubling up to
// kLongestPause) so a quick check ends quickly and a long one costs few
// requests; the observer is told every kRedrawPause in between.
#include "check_job.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "agent_checks.h"
#include "check_creation.h"
#include "exit_status.h"
#include "index_choice.h"
#include "interruption.h"
#include "mib_objects.h"
#include "snmp_error_text.h"

namespace imagecheck {

namespace {

constexpr double kFirstPause = 0.05;
constexpr double kLongestPause = 1.0;
constexpr double kRedrawPause = 0.1;
// A read the agent answers with nothing may be its service being slow, not
// a check that is gone: asked again this often, this far apart.
constexpr size_t kVanishedRetries = 2;
constexpr double kVanishedPause = 0.5;

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    struct tm parts;
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

Verdict verdict_of(const AgentError &e) {
    if (e.kind == AgentErrorKind::interrupted) return Verdict::interrupted;
    return e.kind == AgentErrorKind::no_answer ? Verdict::unreachable : Verdict::error;
}

int exit_status_of(const AgentError &e) {
    return e.kind == AgentErrorKind::interrupted ? kExitInterrupted : kExitAgent;
}

// What a refused create means, for the operator.
std::string creation_error(const AgentSession &s, const std::string &uri, const AgentError &e) {
    if (e.kind == AgentErrorKind::interrupted) return "interrupted while creating a check of " + quoted_text(uri);
    std::string out = "could not create a check of " + quoted_text(uri) + ": " + e.message;
    if (e.kind == AgentErrorKind::refused) out += create_refusal_hint(e.status, s.peer);
    return out;
}

struct Following {
    enum How { final_status, timed_out, vanished, interrupted, deadline, agent_error } how = final_status;
    long status = kStatusInProgress;
    AgentError error;
};

Task<Following> follow_status(AgentSession &s, const CheckOptions &o, uint32_t index, CheckObserver &observer) {
    const double start = Engine::now();
    Following result;
    double pause = kFirstPause;
    std::string outcome;
    for (;;) {
        if (interrupted()) {
            result.how = Following::interrupted;
            outcome = "interrupted";
            break;
        }
        if (Engine::now() >= o.stop_at) {
            result.how = Following::deadline;
            outcome = "stopped at the deadline";
            break;
        }
        bool exists = false;
        result.error = co_await read_status(s, index, &result.status, &exists);
        // a check the service does not list yet (an agent of an earlier version also answers nothing
        // when its service did not answer in time): ask again
        for (size_t again = 0; result.error.ok() && !exists && again < kVanishedRetries; ++again) {
            co_await s.engine->sleep(kVanishedPause);
            result.error = co_await read_status(s, index, &result.status, &exists);
        }
        if (result.error.kind == AgentErrorKind::interrupted) {
            result.how = Following::interrupted;
            outcome = "interrupted";
            break;
        }
        if (!result.error.ok()) {
            result.how = Following::agent_error;
            outcome = "no status";
            break;
        }
        if (!exists) {
            result.how = Following::vanished;
            outcome = "gone from the agent";
            break;
        }
        if (result.status != kStatusInProgress) {
            outcome = status_name(result.status);
            break;
        }
        const double elapsed = Engine::now() - start;
        if (elapsed >= o.timeout_seconds) {
            result.how = Following::timed_out;
            outcome = "no final status within " + seconds_text(o.timeout_seconds) + " s";
            break;
        }
        const double next_poll = std::min(elapsed + pause, o.timeout_seconds);
        for (double now = elapsed; now < next_poll && !interrupted() && start + now < o.stop_at;
             now = Engine::now() - start) {
            observer.running(now);
            co_await s.engine->sleep(std::min(kRedrawPause, next_poll - now));
        }
        pause = std::min(pause * 2, kLongestPause);
    }
    observer.ended(outcome, Engine::now() - start);
    co_return result;
}

// Removes the check unless kept; notes what happened to it.
Task<bool> finish_row(AgentSession &s, const CheckOptions &o, uint32_t index, AgentOutcome *out) {
    const std::string i = std::to_string(index);
    if (o.keep) {
        out->notes.push_back("kept check " + i + " on " + s.peer + ": see it with 'show " + i +
                             "', remove it with 'delete " + i + "'");
        co_return true;
    }
    const AgentError e = co_await remove_check(s, index);
    if (e.ok()) co_return true;
    // without an answer the destroy may have been carried out
    const char *stays = e.kind == AgentErrorKind::refused ? "; it stays on " : "; it may stay on ";
    out->notes.push_back("could not remove check " + i + ": " + e.message + stays + s.peer + " until 'delete " + i +
                         "' or 'cleanup' removes it");
    out->left_behind = true;
    co_return false;
}

// A create without a usable answer may have made the check: it is removed
// (with --keep too, since nobody follows it), and the report names it.
Task<bool> remove_unanswered_create(AgentSession &s, uint32_t index, const AgentError &create, AgentOutcome *out) {
    const std::string i = std::to_string(index);
    out->created = true;
    out->report.index = index;
    const std::string asked = create.kind == AgentErrorKind::no_answer     ? "the agent did not answer"
                              : create.kind == AgentErrorKind::interrupted ? "interrupted before the agent answered"
                                                                           : "the agent gave no usable answer to";
    const std::string what = asked + " the create of check " + i + ", which it may have made";
    const AgentError e = co_await remove_check(s, index);
    if (e.ok()) {
        out->notes.push_back(what + ": removed it");
        co_return true;
    }
    out->notes.push_back(what + ", and could not remove it: " + e.message + "; if it exists, it stays on " + s.peer +
                         " until 'delete " + i + "' or 'cleanup' removes it");
    out->left_behind = true;
    co_return false;
}

void set_verdict(AgentOutcome *out, Verdict v, int exit_status) {
    out->verdict = v;
    out->exit_status = exit_status;
}

// Creates the check, on random indexes with the agent's refusals; *index is
// the last one asked. False when no check was made (or one may have been and
// was removed): the outcome says why.
Task<bool> create_row(AgentSession &s, const CheckOptions &o, uint32_t *index, AgentOutcome *out) {
    CreationPolicy policy(random_index_source(), s.version == SNMP_VERSION_1);
    *index = policy.first();
    AgentError created;
    for (;;) {
        const CreationStep step = policy.after(co_await create_check(s, *index, o.uri));
        *index = step.index;
        if (step.done) {
            created = step.error;
            break;
        }
    }
    if (!created.ok()) {
        set_verdict(out, verdict_of(created), exit_status_of(created));
        out->error = creation_error(s, o.uri, created);
        if (creation_outcome_unknown(created)) co_await remove_unanswered_create(s, *index, created, out);
        co_return false;
    }
    out->created = true;
    out->report.index = *index;
    co_return true;
}

// Follows the check's status. True when its findings are to be read (a final
// status, or the timeout: the read tells which); false when the check ended
// otherwise, removed unless kept where that is still possible.
Task<bool> follow_row(AgentSession &s, const CheckOptions &o, uint32_t index, CheckObserver &observer,
                      AgentOutcome *out) {
    const std::string i = std::to_string(index);
    const Following followed = co_await follow_status(s, o, index, observer);
    bool fetch = true;
    switch (followed.how) {
    case Following::interrupted:
        co_await finish_row(s, o, index, out);
        set_verdict(out, Verdict::interrupted, kExitInterrupted);
        out->error = "interrupted while check " + i + " was in progress";
        fetch = false;
        break;
    case Following::deadline:
        co_await finish_row(s, o, index, out);
        set_verdict(out, Verdict::error, kExitAgent);
        out->error = o.deadline_words + " came while check " + i + " was in progress";
        fetch = false;
        break;
    case Following::agent_error:
        set_verdict(out, verdict_of(followed.error), kExitAgent);
        out->error = "could not read the status of check " + i + ": " + followed.error.message;
        co_await finish_row(s, o, index, out);
        fetch = false;
        break;
    case Following::vanished:
        set_verdict(out, Verdict::failed, kExitCheckFailed);
        out->error = "check " + i + " is no longer listed by the agent before a final status (did another manager "
                     "delete it, or can the agent not reach its check service?)";
        fetch = false;
        break;
    case Following::timed_out:
    case Following::final_status:
        break;
    }
    if (!fetch && out->left_behind)
        out->exit_status =
            std::max(out->exit_status, out->verdict == Verdict::interrupted ? kExitInterrupted : kExitAgent);
    co_return fetch;
}

// Reads the check's findings into out->report, again a few times while the
// agent does not list the row. False when they could not be read: the
// outcome says why, and the row is removed unless kept where it may still be.
Task<bool> read_findings(AgentSession &s, const CheckOptions &o, uint32_t index, AgentOutcome *out) {
    const std::string i = std::to_string(index);
    bool exists = false;
    AgentError read = co_await read_report(s, index, &out->report, &exists);
    for (size_t again = 0; read.ok() && !exists && again < kVanishedRetries; ++again) {
        co_await s.engine->sleep(kVanishedPause);
        read = co_await read_report(s, index, &out->report, &exists);
    }
    if (!read.ok()) {
        set_verdict(out, verdict_of(read), exit_status_of(read));
        out->error = "check " + i + ": " + read.message;
        co_await finish_row(s, o, index, out);
        co_return false;
    }
    if (!exists) {  // gone between the status and the findings
        set_verdict(out, Verdict::failed, kExitCheckFailed);
        out->error = "check " + i + " is no longer listed by the agent before its findings were read (did another "
                     "manager delete it, or can the agent not reach its check service?)";
        co_return false;
    }
    out->has_report = true;
    co_return true;
}

// The verdict of the findings read; `removed`: whether the check was
// removed (or kept) as asked.
void set_report_verdict(const CheckOptions &o, uint32_t index, bool removed, AgentOutcome *out) {
    const std::string i = std::to_string(index);
    switch (out->report.status) {
    case kStatusCompatible: set_verdict(out, Verdict::compatible, kExitCompatible); break;
    case kStatusIncompatible: set_verdict(out, Verdict::incompatible, kExitIncompatible); break;
    case kStatusFailed:
        set_verdict(out, Verdict::failed, kExitCheckFailed);
        out->error = "check " + i + " failed: the image could not be checked";
        break;
    case kStatusInProgress:  // timed out, and still running when read again
        set_verdict(out, Verdict::failed, kExitCheckFailed);
        out->error = "check " + i + " had no final status within " + seconds_text(o.timeout_seconds) + " s";
        break;
    default:
        set_verdict(out, Verdict::error, kExitAgent);
        out->error = "the agent reports status " + std::to_string(out->report.status) +
                     ", which this command does not know";
        break;
    }
    if (!removed) out->exit_status = std::max(out->exit_status, kExitAgent);
}

}  // namespace

Task<AgentOutcome> check_on_agent(AgentSession &s, CheckOptions o, CheckObserver *observer_or_null) {
    CheckObserver quiet;
    CheckObserver &observer = observer_or_null != nullptr ? *observer_or_null : quiet;
    AgentOutcome out;
    out.agent = s.peer;
    out.target = s.peer;
    out.address = s.address;
    out.report.uri = o.uri;
    out.report.address = s.address;

    uint32_t index = 0;
    if (co_await create_row(s, o, &index, &out)) {
        observer.started(index);
        if (co_await follow_row(s, o, index, observer, &out) && co_await read_findings(s, o, index, &out)) {
            const bool removed = co_await finish_row(s, o, index, &out);
            set_report_verdict(o, index, removed, &out);
        }
    }
    out.finished_at = utc_now();
    co_return out;
}

}  // namespace imagecheck
