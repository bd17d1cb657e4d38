// Reports of a fleet run; see fleet_report.h.
#include "fleet_report.h"

#include <algorithm>

#include "date_and_time.h"
#include "json_format.h"
#include "log_line.h"
#include "mib_objects.h"
#include "text_format.h"
#include "utf8_text.h"

namespace imagecheck {

namespace {

// Turns the outcomes of a fleet run into a table, JSON, CSV or a monitoring plugin's result. The
// fleet formats take their order from worst_first, which returns indexes and leaves the outcomes
// where they are, and their totals, where they print them, from count_outcomes, so they agree with
// each other. Findings are told apart by their requirement, one of the two values here. Nothing is
// kept between calls. An agent without a report has unknown findings, not zero, and each format
// shows that difference.
constexpr long kStrict = 1;
constexpr long kLoose = 2;

// Gives 0 without a report, which is right for sorting and group tests. Code that prints the
// number must look at has_report itself, or an unknown count would read as a measured zero.
size_t count_requirement(const AgentOutcome &o, long requirement) {
    if (!o.has_report) return 0;
    return static_cast<size_t>(std::count_if(o.report.findings.begin(), o.report.findings.end(),
                                             [&](const Finding &f) { return f.requirement == requirement; }));
}

// A higher rank is worse and comes earlier in the reports. It is separate from the exit status and
// serves only the order.
int rank(const AgentOutcome &o) {
    switch (o.verdict) {
    case Verdict::interrupted: return 7;
    case Verdict::error: return 6;
    case Verdict::unreachable: return 5;
    case Verdict::failed: return 4;
    // Strict findings put an agent at 3, above one with only loose findings at 2.
    case Verdict::incompatible: return strict_findings(o) > 0 ? 3 : 2;
    // A compatible agent with a non-zero exit status shares rank 2 with the loose-only ones, so it
    // isn't lost among those at 1.
    case Verdict::compatible: return o.exit_status != 0 ? 2 : 1;  // e.g. compatible but left behind
    }
    // Reached only by a value outside the enumeration, which is then ranked like an error.
    return 6;
}

// Measures in display columns, not bytes: an accented letter may take two bytes but one column.
// Text that is already wide enough comes back whole, so a fixed column needs cut first.
std::string pad(const std::string &text, size_t width) {
    const size_t used = display_width(text);
    return used >= width ? text : text + std::string(width - used, ' ');
}

std::string cut(const std::string &text, size_t width) { return text.substr(0, fitting_prefix(text, width)); }

// The table uses this both to measure the column and to fill it, so the width matches what is
// printed.
std::string address_cell(const AgentOutcome &o) { return o.address.empty() ? "-" : printable(o.address); }

// The one-line words of an outcome's problem, notes included.
std::string problem_text(const AgentOutcome &o) {
    // The error comes first and the notes follow, joined by "; ": an error "no answer" with a note
    // "left behind" gives "no answer; left behind". It is empty when there is neither.
    std::string out = o.error;
    for (const std::string &note : o.notes) {
        if (note.rfind("kept check", 0) == 0) continue;  // not a problem
        out += (out.empty() ? "" : "; ") + note;
    }
    return out;
}

// RFC 4180: quoted when it holds a comma, a quote or a line end; the data as it is.
std::string csv_cell(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    // Inner quotes are doubled, so a"b becomes "a""b" with the outer quotes.
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Interrupted agents are named only when there are some.
std::string counts_text(const FleetCounts &c) {
    return std::to_string(c.agents) + (c.agents == 1 ? " agent: " : " agents: ") + std::to_string(c.compatible) +
           " compatible, " + std::to_string(c.incompatible) + " incompatible, " + std::to_string(c.failed) +
           " failed, " + std::to_string(c.unreachable) + " unreachable, " + std::to_string(c.error) + " error" +
           (c.interrupted != 0 ? ", " + std::to_string(c.interrupted) + " interrupted" : "");
}

// Agent names for a status line: the first few, then "and N more".
std::string some_agents(const std::vector<AgentOutcome> &outcomes, const std::vector<size_t> &order,
                        bool (*pick)(const AgentOutcome &)) {
    // Follows the given order, so the worst agents are the ones named. Counting goes on after the
    // fifth: seven matches give five names "and 2 more".
    constexpr size_t kNamed = 5;
    std::vector<std::string> names;
    size_t total = 0;
    for (size_t i : order) {
        if (!pick(outcomes[i])) continue;
        if (names.size() < kNamed) names.push_back(printable(outcomes[i].agent));
        ++total;
    }
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    if (total > names.size()) out += " and " + std::to_string(total - names.size()) + " more";
    return out;
}

// Looks at the findings and not at the verdict, so an agent whose check ended badly still counts
// here if its report holds strict findings. This and the next tests are plain functions because
// nagios_result passes them as pointers.
bool has_strict(const AgentOutcome &o) { return strict_findings(o) > 0; }
// A failed verdict has two meanings. Here the agent itself reported that the check failed; a
// failed verdict without such a report falls to not_asked.
bool check_failed(const AgentOutcome &o) { return o.verdict == Verdict::failed && o.has_report &&
                                                  o.report.status == kStatusFailed; }
// The agents that gave no answer about the image. Together with check_failed this covers each
// failed outcome exactly once.
bool not_asked(const AgentOutcome &o) {
    return o.verdict == Verdict::unreachable || o.verdict == Verdict::error || o.verdict == Verdict::interrupted ||
           (o.verdict == Verdict::failed && !check_failed(o));
}
bool loose_only(const AgentOutcome &o) { return o.verdict == Verdict::incompatible && !has_strict(o); }

// "feature/capability" of each finding of one requirement, comma-separated.
std::string capabilities(const AgentOutcome &o, long requirement) {
    // Reads the findings directly, so callers test has_report first. A feature without a name is
    // written by its index, as in "#12/" before the capability.
    std::string out;
    for (const Finding &f : o.report.findings) {
        if (f.requirement != requirement) continue;
        const std::string feature = f.feature_name.empty() ? "#" + std::to_string(f.feature_index) : f.feature_name;
        out += (out.empty() ? "" : ", ") + feature + "/" + f.cap_text;
    }
    return out;
}

// One line of the plugin's long output: an agent that is not OK, why, and
// what blocks its upgrade.
std::string agent_line(const AgentOutcome &o) {
    std::string out = o.agent;
    // The address is added only when it tells more than the name does.
    if (!o.address.empty() && o.address != o.agent) out += " (" + o.address + ")";
    out += std::string(": ") + verdict_name(o.verdict);
    // The text is put together raw; nagios_result passes the whole line through nagios_text before
    // it goes out.
    const std::string strict = o.has_report ? capabilities(o, kStrict) : "";
    const std::string loose = o.has_report ? capabilities(o, kLoose) : "";
    if (!strict.empty()) out += "; disable before the upgrade: " + strict;
    if (!loose.empty()) out += "; behave differently: " + loose;
    const std::string problem = problem_text(o);
    if (!problem.empty()) out += "; " + problem;
    return out;
}

}  // namespace

size_t strict_findings(const AgentOutcome &o) { return count_requirement(o, kStrict); }
size_t loose_findings(const AgentOutcome &o) { return count_requirement(o, kLoose); }

// Each outcome adds to one verdict count, so those add up to the number of agents. The strict and
// loose-only counts are a second grouping by findings and overlap with the verdicts.
FleetCounts count_outcomes(const std::vector<AgentOutcome> &outcomes) {
    FleetCounts c;
    c.agents = outcomes.size();
    for (const AgentOutcome &o : outcomes) {
        switch (o.verdict) {
        case Verdict::compatible: ++c.compatible; break;
        case Verdict::incompatible: ++c.incompatible; break;
        case Verdict::failed: ++c.failed; break;
        case Verdict::unreachable: ++c.unreachable; break;
        case Verdict::error: ++c.error; break;
        case Verdict::interrupted: ++c.interrupted; break;
        }
        // The else keeps an agent with both kinds of findings out of the loose-only count.
        if (has_strict(o)) ++c.strict_agents;
        else if (loose_only(o)) ++c.loose_only_agents;
    }
    return c;
}

// The worst status is the highest number: 0, 1 and 3 give 3, and an interrupted run's 130 exceeds
// the other codes. No outcomes give 0.
int fleet_exit_status(const std::vector<AgentOutcome> &outcomes) {
    int worst = 0;
    for (const AgentOutcome &o : outcomes) worst = std::max(worst, o.exit_status);
    return worst;
}

// Returns positions in `outcomes`. With ranks 1, 5 and 3 the result is 1, 2, 0.
std::vector<size_t> worst_first(const std::vector<AgentOutcome> &outcomes) {
    std::vector<size_t> order(outcomes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort, so agents that tie on all three keys keep the order in which they were given
    // and repeated runs list them alike.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const AgentOutcome &x = outcomes[a], &y = outcomes[b];
        if (rank(x) != rank(y)) return rank(x) > rank(y);
        if (strict_findings(x) != strict_findings(y)) return strict_findings(x) > strict_findings(y);
        return loose_findings(x) > loose_findings(y);
    });
    return order;
}

std::string fleet_table(const std::vector<AgentOutcome> &outcomes, size_t width) {
    // The width is raised before any column is derived from it.
    width = std::max(width, kMinWidth);
    const std::vector<size_t> order = worst_first(outcomes);
    // The starting widths are those of the header words, so a column is never narrower than its
    // heading unless a quarter of the width is less.
    size_t agent_width = 5, address_width = 7;  // AGENT, ADDRESS
    for (const AgentOutcome &o : outcomes) {
        agent_width = std::max(agent_width, display_width(printable(o.agent)));
        address_width = std::max(address_width, display_width(address_cell(o)));
    }
    // The two name columns get at most a quarter of the width each, so one long name can't push
    // the rest off the line.
    agent_width = std::min(agent_width, width / 4);
    address_width = std::min(address_width, width / 4);
    constexpr size_t kStatusWidth = 12, kCountWidth = 6;
    // The column where the error text starts: the five columns before it and two spaces after
    // each. At width 120 with both names at 30 this is 94, which leaves 26 for the error.
    const size_t error_at = agent_width + 2 + address_width + 2 + kStatusWidth + 2 + kCountWidth + 2 + kCountWidth + 2;
    // The error keeps at least 10 columns, even if the row then goes past the width.
    const size_t error_width = width > error_at + 10 ? width - error_at : 10;
    std::string out = pad("AGENT", agent_width) + "  " + pad("ADDRESS", address_width) + "  " +
                      pad("STATUS", kStatusWidth) + "  " + pad("STRICT", kCountWidth) + "  " +
                      pad("LOOSE", kCountWidth) + "  ERROR\n";
    for (size_t i : order) {
        const AgentOutcome &o = outcomes[i];
        const std::string strict = o.has_report ? std::to_string(strict_findings(o)) : "-";
        const std::string loose = o.has_report ? std::to_string(loose_findings(o)) : "-";
        // Wrapped after printable, so the text is measured as it will be shown. The row reads
        // error[0] without a test, so wrap_text must give at least one line, also for empty text.
        const std::vector<std::string> error = wrap_text(printable(problem_text(o)), error_width);
        // Names are cut before they are padded, so each cell has exactly its column's width.
        // Spaces left at the end by an empty error are removed below.
        std::string line = pad(cut(printable(o.agent), agent_width), agent_width) + "  " +
                           pad(cut(address_cell(o), address_width), address_width) + "  " +
                           pad(verdict_name(o.verdict), kStatusWidth) + "  " + pad(strict, kCountWidth) + "  " +
                           pad(loose, kCountWidth) + "  " + error[0];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        // Further lines of the error are indented to the error column.
        for (size_t k = 1; k < error.size(); ++k) out += std::string(error_at, ' ') + error[k] + "\n";
    }
    return out + counts_text(count_outcomes(outcomes)) + "\n";
}

// Sets the same keys for every agent, with null where nothing is known, so a reader needn't test
// whether a key exists.
Json agent_value(const AgentOutcome &o, const std::string &uri) {
    const auto text_or_null = [](const std::string &t) { return t.empty() ? Json(nullptr) : Json(t); };
    // Null for an agent without a report, as a 0 would claim that no findings were made.
    const auto measured = [&](size_t n) { return o.has_report ? Json(n) : Json(nullptr); };
    Json out = Json::object();
    out["agent"] = o.agent;
    out["target"] = text_or_null(o.target);
    out["address"] = text_or_null(o.address);
    out["time"] = o.finished_at;
    out["startTime"] = o.has_report ? time_value(o.report.summary.start_ms) : Json(nullptr);
    out["endTime"] = o.has_report ? time_value(o.report.summary.end_ms) : Json(nullptr);
    out["image"] = uri;
    out["status"] = verdict_name(o.verdict);
    out["exitStatus"] = o.exit_status;
    // Depends on `created`, not on has_report: a check that was created but gave no report still
    // shows its index, which helps to find it on the agent.
    out["index"] = o.created ? Json(o.report.index) : Json(nullptr);
    out["checkStatus"] = o.has_report ? Json(status_name(o.report.status)) : Json(nullptr);
    out["imagePath"] = o.has_report ? Json(o.report.image_path) : Json(nullptr);
    out["strict"] = measured(strict_findings(o));
    out["loose"] = measured(loose_findings(o));
    out["findings"] = o.has_report ? findings_value(o.report.findings) : Json(nullptr);
    out["error"] = text_or_null(o.error);
    out["notes"] = o.notes;
    return out;
}

std::string agent_json(const AgentOutcome &o, const std::string &uri) { return json_text(agent_value(o, uri)); }

Json fleet_value(const std::vector<AgentOutcome> &outcomes, const std::string &uri) {
    const FleetCounts c = count_outcomes(outcomes);
    Json counts = Json::object();
    counts["agents"] = c.agents;
    counts["compatible"] = c.compatible;
    counts["incompatible"] = c.incompatible;
    counts["failed"] = c.failed;
    counts["unreachable"] = c.unreachable;
    counts["error"] = c.error;
    counts["interrupted"] = c.interrupted;
    Json agents = Json::array();
    // The agents are listed worst first, like the table's rows.
    for (size_t i : worst_first(outcomes)) agents.push_back(agent_value(outcomes[i], uri));
    Json out = Json::object();
    out["image"] = uri;
    out["exitStatus"] = fleet_exit_status(outcomes);
    out["counts"] = std::move(counts);
    out["agents"] = std::move(agents);
    return out;
}

std::string fleet_json(const std::vector<AgentOutcome> &outcomes, const std::string &uri) {
    return json_text(fleet_value(outcomes, uri));
}

// Gives one agent the fleet's object, with the fields of its report added at the top level. A
// reader of fleet output can thus read a single check too.
std::string single_check_json(const AgentOutcome &o, const std::string &uri) {
    Json out = fleet_value(std::vector<AgentOutcome>(1, o), uri);
    if (o.has_report) {
        const Json report = report_value(o.report);
        // A report field replaces a fleet field of the same name.
        for (auto it = report.begin(); it != report.end(); ++it) out[it.key()] = *it;
    }
    // Set after the copy, so the outcome's own error stands whatever the report holds.
    out["error"] = o.error.empty() ? Json(nullptr) : Json(o.error);
    return json_text(out);
}

std::string fleet_csv(const std::vector<AgentOutcome> &outcomes, const std::string &uri) {
    // The cells below follow this order, so a new column must be added in both places.
    std::string out = "agent,target,address,image,status,strict,loose,index,time,error,startTime,endTime\r\n";
    // Empty without a report, and also when the report has no such time, as for the end of a check
    // still running.
    const auto time_of = [](const AgentOutcome &o, const std::optional<int64_t> &t) {
        return o.has_report && t ? iso8601_utc(*t) : std::string();
    };
    const auto measured = [](const AgentOutcome &o, size_t n) { return o.has_report ? std::to_string(n) : ""; };
    for (size_t i : worst_first(outcomes)) {
        const AgentOutcome &o = outcomes[i];
        // Names, addresses, the URI and the problem may hold commas or quotes and go through
        // csv_cell; the numbers are written as they are.
        out += csv_cell(o.agent) + "," + csv_cell(o.target) + "," + csv_cell(o.address) + "," + csv_cell(uri) + "," +
               verdict_name(o.verdict) + "," + measured(o, strict_findings(o)) + "," + measured(o, loose_findings(o)) +
               "," + (o.created ? std::to_string(o.report.index) : "") + "," + o.finished_at + "," +
               csv_cell(problem_text(o)) + "," + time_of(o, o.report.summary.start_ms) + "," +
               time_of(o, o.report.summary.end_ms) + "\r\n";
    }
    return out;
}

// In plugin output a '|' starts the performance data, so one inside a text would cut it short. It
// is replaced by the broken bar, two bytes in UTF-8, after printable has treated the rest.
std::string nagios_text(std::string_view text) {
    std::string out;
    for (const char c : printable(text)) out += c == '|' ? std::string("\xc2\xa6") : std::string(1, c);
    return out;
}

// Builds the status line, the code and the long output. The groups in the line come from the tests
// above and not straight from the verdicts, because a failed verdict may mean a bad image or a
// check that never ended.
NagiosResult nagios_result(const std::vector<AgentOutcome> &outcomes, const std::string &uri) {
    const FleetCounts c = count_outcomes(outcomes);
    const std::vector<size_t> order = worst_first(outcomes);
    NagiosResult r;
    std::string what;
    const std::string of = " of " + std::to_string(c.agents);
    size_t failed_checks = 0, not_asked_count = 0;
    const AgentOutcome *first_not_asked = nullptr;
    for (size_t i : order) {
        const AgentOutcome &o = outcomes[i];
        failed_checks += check_failed(o) ? 1 : 0;
        // The walk is worst first, so the agent remembered here is the worst one not checked, and
        // its problem explains the group.
        if (not_asked(o)) {
            ++not_asked_count;
            if (first_not_asked == nullptr) first_not_asked = &o;
        }
    }
    // Adds one group, such as "2 of 40 change behaviour (a, b)", and nothing for an empty one. For
    // not_asked a count above zero means first_not_asked is set, so it can be read without a test.
    auto add = [&](size_t n, const std::string &words, bool (*pick)(const AgentOutcome &)) {
        if (n == 0) return;
        what += (what.empty() ? "" : "; ") + std::to_string(n) + of + " " + words + " (";
        if (pick == not_asked) {  // why, in the first one's words
            // A single agent is named once, with its reason; the list of names comes first only
            // when there are several.
            if (n > 1) what += some_agents(outcomes, order, pick) + "; ";
            what += printable(first_not_asked->agent) + ": " + printable(problem_text(*first_not_asked));
        } else {
            what += some_agents(outcomes, order, pick);
        }
        what += ")";
    };
    // The order of these calls is the order of the words in the line, with what blocks an upgrade
    // first.
    add(c.strict_agents, "must disable capabilities first", has_strict);
    add(failed_checks, "could not check the image", check_failed);
    add(not_asked_count, "not checked", not_asked);
    add(c.loose_only_agents, "change behaviour", loose_only);
    // The first case that fits sets the code, not the highest number: one agent with strict
    // findings and one unreachable give 2, as a known problem outweighs an unknown. An empty fleet
    // is UNKNOWN, so it can't pass for a good result.
    if (c.agents == 0) {
        r.code = 3;
        what = "no agent to check";
    } else if (c.strict_agents + failed_checks > 0) {
        r.code = 2;
    } else if (not_asked_count > 0) {
        r.code = 3;
    } else if (c.loose_only_agents > 0) {
        r.code = 1;
    } else {
        // No group had members, so `what` is still empty and gets its only words here.
        r.code = 0;
        what = "all " + std::to_string(c.agents) + (c.agents == 1 ? " agent" : " agents") + " compatible";
    }
    static const char *const kStates[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    // One value in the plugin format: the warning and critical limits are left empty and the
    // minimum is 0, as in "agents=3;;;0".
    auto perf = [](const char *label, size_t n) { return std::string(label) + "=" + std::to_string(n) + ";;;0"; };
    // Only the words pass through nagios_text. The bar before the performance data must stay a
    // real '|', so the line can't be treated as a whole.
    r.line = std::string("IMAGECHECK ") + kStates[r.code] + " - " + nagios_text(printable(uri) + ": " + what) +
             " | " + perf("agents", c.agents) + " " + perf("compatible", c.compatible) + " " +
             perf("incompatible", c.incompatible) + " " + perf("strict_agents", c.strict_agents) + " " +
             perf("failed", c.failed) + " " + perf("unreachable", c.unreachable) + " " + perf("error", c.error);
    for (size_t i : order) {
        const AgentOutcome &o = outcomes[i];
        // A compatible agent is left out only when its exit status is 0; one with a problem of its
        // own is still listed, though it doesn't raise the code.
        if (o.verdict == Verdict::compatible && o.exit_status == 0) continue;
        r.long_output.push_back(nagios_text(agent_line(o)));
    }
    return r;
}

}  // namespace imagecheck
