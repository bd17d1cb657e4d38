// list, show, delete and cleanup; see listed_check_commands.h.
#include "listed_check_commands.h"

#include <cstdio>
#include <string>

#include "agent_checks.h"
#include "check_job.h"
#include "cleanup_choice.h"
#include "date_and_time.h"
#include "exit_status.h"
#include "json_format.h"
#include "log_line.h"
#include "mib_objects.h"
#include "output_width.h"
#include "text_format.h"

namespace imagecheck {

namespace {

// The error on the error stream, and with --json as the one object on the output.
int refused(const CommandRequest &r, const std::string &message) {
    if (r.json) std::fputs((failure_json(message) + "\n").c_str(), stdout);
    print_message(message);
    return kExitAgent;
}

int agent_failure(const CommandRequest &r, const std::string &what, const AgentError &e) {
    return refused(r, "could not " + what + ": " + e.message);
}

int no_such_check(const CommandRequest &r, const AgentSession &s, uint32_t index) {
    return refused(r, s.peer + " holds no check " + std::to_string(index));
}

}  // namespace

int run_list(AgentSession &s, const CommandRequest &r) {
    std::vector<ListedCheck> checks;
    const AgentError e = s.engine->run(list_checks(s, &checks));
    // On an error the list is not printed at all, so a partial walk is never shown as the complete
    // list.
    if (!e.ok()) return refused(r, e.message);
    const std::string out = r.json ? list_json(checks) + "\n" : list_text(checks);
    std::fputs(out.c_str(), stdout);
    // The note goes to the error stream, so with --json the output still holds just the object
    // with an empty checks array, and the exit status stays that of a success.
    if (checks.empty())
        print_message("an empty list also comes from an agent of an earlier version that cannot reach its check "
                      "service (this version answers genErr then). To tell the two apart, run a check: its create "
                      "answers genErr when the service is not reachable (or look at imagecheckd on " + s.peer + ")");
    return kExitCompatible;
}

int run_show(AgentSession &s, const CommandRequest &r) {
    CheckReport report;
    bool exists = false;
    const AgentError e = s.engine->run(read_report(s, r.index, &report, &exists));
    if (!e.ok()) return refused(r, "check " + std::to_string(r.index) + ": " + e.message);
    // A read can succeed and still find no such row, so existence is tested separately, and only
    // after the error.
    if (!exists) return no_such_check(r, s, r.index);
    const std::string out = r.json ? report_json(report) + "\n" : report_text(report, output_width());
    std::fputs(out.c_str(), stdout);
    if (report.status == kStatusInProgress)
        print_message("check " + std::to_string(r.index) + " has no final status yet");
    // The exit status follows what the check found, not whether reading it worked.
    return exit_status_for(report.status);
}

int run_delete(AgentSession &s, const CommandRequest &r) {
    long status = 0;
    bool exists = false;
    // Reading first gives a missing index its own refusal and sends no removal for it. The status
    // itself is not tested, so a check still in progress is deleted too.
    AgentError e = s.engine->run(read_status(s, r.index, &status, &exists));
    if (!e.ok()) return agent_failure(r, "read check " + std::to_string(r.index), e);
    if (!exists) return no_such_check(r, s, r.index);
    e = s.engine->run(remove_check(s, r.index));
    if (!e.ok()) return agent_failure(r, "delete check " + std::to_string(r.index), e);
    // Written by hand because the one value is an unsigned number, which needs no JSON escaping.
    if (r.json) std::printf("{\"deleted\":%u}\n", r.index);
    else std::printf("Deleted check %u.\n", r.index);
    return kExitCompatible;
}

// Lists the checks once, then decides on and removes them one at a time. A failed removal is
// counted and the loop goes on; only a failed listing ends the command early. Checks created after
// the listing are not touched.
int run_cleanup(AgentSession &s, const CommandRequest &r) {
    std::vector<ListedCheck> checks;
    const AgentError e = s.engine->run(list_checks(s, &checks));
    if (!e.ok()) return refused(r, e.message);
    // The clock is read once, so every check is measured against the same moment and the cutoff
    // printed at the end is the one used. With an age of 3600000 ms that cutoff is one hour before
    // now_ms.
    const CleanupRule rule{r.all, r.older_than_ms, wall_clock_ms()};
    std::string removed_json, failed_json, out;
    size_t removed = 0, failed = 0, running = 0, newer = 0, undated = 0;
    bool any_summary = false;
    for (const ListedCheck &c : checks) {
        // Noted before the switch, because checks that are kept leave the iteration there and
        // would otherwise not count.
        any_summary = any_summary || c.summary.read;
        // In the kept cases continue moves on to the next check of the for loop, while break
        // leaves only the switch and falls through to the removal.
        switch (cleanup_pick(c, rule)) {
        case CleanupPick::in_progress: ++running; continue;
        case CleanupPick::newer: ++newer; continue;
        case CleanupPick::undated: ++undated; continue;
        case CleanupPick::remove: break;
        }
        const std::string i = std::to_string(c.index);
        const AgentError gone = s.engine->run(remove_check(s, c.index));
        if (gone.ok()) {
            ++removed;
            out += "Removed check " + i + " (" + status_name(c.status) + "): " + printable(c.image_path) + "\n";
            // The comma goes before every entry but the first, giving {...},{...}. Text values
            // pass through json_string or json_text, which keeps the hand-joined object valid
            // JSON.
            removed_json += std::string(removed_json.empty() ? "" : ",") + "{\"index\":" + i +
                            ",\"status\":" + json_string(status_name(c.status)) +
                            ",\"endTime\":" + json_text(time_value(c.summary.end_ms)) + "}";
        } else {
            ++failed;
            // Reported as it happens and in both output modes; the error stream does not disturb
            // the JSON.
            print_message("could not remove check " + i + ": " + gone.message);
            failed_json += std::string(failed_json.empty() ? "" : ",") + "{\"index\":" + i +
                           ",\"error\":" + json_string(gone.message) + "}";
        }
    }
    // Explains an --older-than run that could not date anything. If even one listed check had a
    // summary, the undated count in the result has to suffice.
    if (r.older_than_ms && undated != 0 && !any_summary)
        print_message(s.peer +
                      " tells no check's end time (its module serves no summary table): --older-than "
                      "removed none of its " +
                      std::to_string(undated) + " finished checks");
    if (r.json) {
        // Assigned, not appended: this drops the text lines the loop gathered in out.
        out = "{\"removed\":[" + removed_json + "],\"failed\":[" + failed_json +
              "],\"inProgressLeft\":" + std::to_string(running) + ",\"newerLeft\":" + std::to_string(newer) +
              ",\"undatedLeft\":" + std::to_string(undated) + "}\n";
    } else {
        const auto checks_of = [](size_t n) { return std::to_string(n) + (n == 1 ? " check" : " checks"); };
        out += "Removed " + checks_of(removed);
        if (failed != 0) out += ", " + std::to_string(failed) + " could not be removed";
        // Dereferencing older_than_ms relies on cleanup_pick answering newer only when an age was
        // given.
        if (newer != 0)
            out += "; left " + checks_of(newer) + " that ended since " + iso8601_utc(rule.now_ms - *r.older_than_ms);
        if (undated != 0) out += "; left " + checks_of(undated) + " whose end time the agent does not tell";
        if (running != 0)
            out += "; left " + std::to_string(running) + " in progress" +
                   (r.older_than_ms ? "" : " (cleanup --all removes those too)");
        out += ".\n";
    }
    std::fputs(out.c_str(), stdout);
    // One failed removal is enough for the agent exit status, though the full result has been
    // printed by then.
    return failed == 0 ? kExitCompatible : kExitAgent;
}

}  // namespace imagecheck
