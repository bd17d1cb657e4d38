// The check command: creation, following, output, removal; see check_flow.h.
//
// The status is polled with a growing pause (kFirstPause doubling up to
// kLongestPause) so a quick check ends quickly and a long one costs few
// requests; the progress line is redrawn every kRedrawPause in between.
// Progress goes to the error stream, the result to the standard output.
#include "check_flow.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "agent_checks.h"
#include "check_creation.h"
#include "exit_status.h"
#include "interruption.h"
#include "json_format.h"
#include "log_line.h"
#include "mib_objects.h"
#include "output_width.h"
#include "progress.h"
#include "snmp_error_text.h"
#include "text_format.h"

namespace imagecheck {

namespace {

constexpr double kFirstPause = 0.05;
constexpr double kLongestPause = 1.0;
constexpr double kRedrawPause = 0.1;  // spinner steps between polls

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

void complain(const std::string &message) { print_message(message); }

// Removes the check unless the operator keeps it, and says what happened to
// it. False when the check could not be removed.
bool finish_row(AgentSession &s, const CommandRequest &r, uint32_t index) {
    const std::string i = std::to_string(index);
    if (r.keep) {
        complain("kept check " + i + " on " + s.peer + ": see it with 'show " + i + "', remove it with 'delete " +
                 i + "'");
        return true;
    }
    const AgentError e = remove_check(s, index);
    if (e.ok()) return true;
    complain("could not remove check " + i + ": " + e.message + "; it stays on " + s.peer +
             " until 'delete " + i + "' or 'cleanup' removes it");
    return false;
}

// The exit status of a run whose check could not be removed: never success.
int unless_left_behind(bool removed, int status) {
    return removed || status == kExitInterrupted ? status : std::max(status, kExitAgent);
}

enum class Followed { final_status, timed_out, vanished, interrupted, agent_error };

struct FollowResult {
    Followed how = Followed::final_status;
    long status = kStatusInProgress;
    AgentError error;
};

FollowResult follow_status(AgentSession &s, const CommandRequest &r, uint32_t index) {
    const Clock::time_point start = Clock::now();
    Progress progress = progress_start(stderr, stream_is_terminal(stderr), index, r.uri);
    FollowResult result;
    double pause = kFirstPause;
    std::string outcome;
    for (;;) {
        if (interrupted()) {
            result.how = Followed::interrupted;
            outcome = "interrupted";
            break;
        }
        bool exists = false;
        result.error = read_status(s, index, &result.status, &exists);
        if (!result.error.ok()) {
            result.how = Followed::agent_error;
            outcome = "no status";
            break;
        }
        if (!exists) {
            result.how = Followed::vanished;
            outcome = "gone from the agent";
            break;
        }
        if (result.status != kStatusInProgress) {
            outcome = status_name(result.status);
            break;
        }
        const double elapsed = seconds_since(start);
        if (elapsed >= r.timeout_seconds) {
            result.how = Followed::timed_out;
            outcome = "no final status within " + seconds_text(r.timeout_seconds) + " s";
            break;
        }
        // wait for the next poll, redrawing the progress line meanwhile
        const double next_poll = std::min(elapsed + pause, r.timeout_seconds);
        for (double now = elapsed; now < next_poll && !interrupted(); now = seconds_since(start)) {
            progress_tick(progress, now);
            sleep_unless_interrupted(std::min(kRedrawPause, next_poll - now));
        }
        pause = std::min(pause * 2, kLongestPause);
    }
    progress_end(progress, outcome, seconds_since(start));
    return result;
}

}  // namespace

int exit_status_for(long status) {
    switch (status) {
    case kStatusCompatible: return kExitCompatible;
    case kStatusIncompatible: return kExitIncompatible;
    case kStatusFailed:
    case kStatusInProgress: return kExitCheckFailed;
    default: return kExitAgent;
    }
}

int run_check(AgentSession &s, const CommandRequest &r) {
    const CreationResult created = create_check_row([&](uint32_t index) { return create_check(s, index, r.uri); },
                                                    random_index_source(), s.version == SNMP_VERSION_1);
    if (!created.error.ok()) {
        complain("could not create a check of " + quoted_text(r.uri) + ": " + created.error.message);
        return kExitAgent;
    }
    const uint32_t index = created.index;

    const FollowResult followed = follow_status(s, r, index);
    switch (followed.how) {
    case Followed::interrupted: {
        const bool removed = finish_row(s, r, index);
        complain("interrupted while check " + std::to_string(index) + " was in progress");
        return unless_left_behind(removed, kExitInterrupted);
    }
    case Followed::agent_error:
        complain("could not read the status of check " + std::to_string(index) + ": " + followed.error.message);
        finish_row(s, r, index);
        return kExitAgent;
    case Followed::vanished:
        complain("check " + std::to_string(index) +
                 " is gone from the agent before a final status (did another manager delete it?)");
        return kExitCheckFailed;
    case Followed::timed_out:
    case Followed::final_status:
        break;
    }

    CheckReport report;
    report.uri = r.uri;
    bool exists = false;
    const AgentError read = read_report(s, index, &report, &exists);
    if (!read.ok()) {
        complain("could not read the findings of check " + std::to_string(index) + ": " + read.message);
        finish_row(s, r, index);
        return kExitAgent;
    }
    if (!exists) {  // gone between the status and the findings
        complain("check " + std::to_string(index) + " is gone from the agent before its findings were read");
        return kExitCheckFailed;
    }
    const std::string out = r.json ? report_json(report) + "\n" : report_text(report, output_width());
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    const bool removed = finish_row(s, r, index);

    if (report.status == kStatusInProgress) {  // timed out, and still running when read again
        complain("check " + std::to_string(index) + " had no final status within " +
                 seconds_text(r.timeout_seconds) + " s");
        return unless_left_behind(removed, kExitCheckFailed);
    }
    if (report.status == kStatusFailed)
        complain("check " + std::to_string(index) + " failed: the image could not be checked");
    if (exit_status_for(report.status) == kExitAgent)
        complain("the agent reports status " + std::to_string(report.status) + ", which this command does not know");
    return unless_left_behind(removed, exit_status_for(report.status));
}

}  // namespace imagecheck
