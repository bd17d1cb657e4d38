// Reports of a fleet run; see fleet_report.h.
#include "fleet_report.h"

#include <algorithm>

#include "json_format.h"
#include "log_line.h"
#include "mib_objects.h"
#include "text_format.h"

namespace imagecheck {

namespace {

constexpr long kStrict = 1;
constexpr long kLoose = 2;

size_t count_requirement(const AgentOutcome &o, long requirement) {
    if (!o.has_report) return 0;
    return static_cast<size_t>(std::count_if(o.report.findings.begin(), o.report.findings.end(),
                                             [&](const Finding &f) { return f.requirement == requirement; }));
}

int rank(const AgentOutcome &o) {
    switch (o.verdict) {
    case Verdict::interrupted: return 7;
    case Verdict::error: return 6;
    case Verdict::unreachable: return 5;
    case Verdict::failed: return 4;
    case Verdict::incompatible: return strict_findings(o) > 0 ? 3 : 2;
    case Verdict::compatible: return o.exit_status != 0 ? 2 : 1;  // e.g. compatible but left behind
    }
    return 6;
}

std::string pad(const std::string &text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The one-line words of an outcome's problem, notes included.
std::string problem_text(const AgentOutcome &o) {
    std::string out = o.error;
    for (const std::string &note : o.notes) {
        if (note.rfind("kept check", 0) == 0) continue;  // not a problem
        out += (out.empty() ? "" : "; ") + note;
    }
    return out;
}

std::string csv_cell(std::string text) {
    text = escaped_line(text);
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) text = "'" + text;
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string counts_text(const FleetCounts &c) {
    return std::to_string(c.agents) + (c.agents == 1 ? " agent: " : " agents: ") + std::to_string(c.compatible) +
           " compatible, " + std::to_string(c.incompatible) + " incompatible, " + std::to_string(c.failed) +
           " failed, " + std::to_string(c.unreachable) + " unreachable, " + std::to_string(c.error) + " error" +
           (c.interrupted != 0 ? ", " + std::to_string(c.interrupted) + " interrupted" : "");
}

// Agent names for a status line: the first few, then "and N more".
std::string some_agents(const std::vector<AgentOutcome> &outcomes, const std::vector<size_t> &order,
                        bool (*pick)(const AgentOutcome &)) {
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

bool has_strict(const AgentOutcome &o) { return strict_findings(o) > 0; }
bool check_failed(const AgentOutcome &o) { return o.verdict == Verdict::failed && o.has_report &&
                                                  o.report.status == kStatusFailed; }
bool not_asked(const AgentOutcome &o) {
    return o.verdict == Verdict::unreachable || o.verdict == Verdict::error || o.verdict == Verdict::interrupted ||
           (o.verdict == Verdict::failed && !check_failed(o));
}
bool loose_only(const AgentOutcome &o) { return o.verdict == Verdict::incompatible && !has_strict(o); }

}  // namespace

size_t strict_findings(const AgentOutcome &o) { return count_requirement(o, kStrict); }
size_t loose_findings(const AgentOutcome &o) { return count_requirement(o, kLoose); }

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
        if (has_strict(o)) ++c.strict_agents;
        else if (loose_only(o)) ++c.loose_only_agents;
    }
    return c;
}

int fleet_exit_status(const std::vector<AgentOutcome> &outcomes) {
    int worst = 0;
    for (const AgentOutcome &o : outcomes) worst = std::max(worst, o.exit_status);
    return worst;
}

std::vector<size_t> worst_first(const std::vector<AgentOutcome> &outcomes) {
    std::vector<size_t> order(outcomes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const AgentOutcome &x = outcomes[a], &y = outcomes[b];
        if (rank(x) != rank(y)) return rank(x) > rank(y);
        if (strict_findings(x) != strict_findings(y)) return strict_findings(x) > strict_findings(y);
        return loose_findings(x) > loose_findings(y);
    });
    return order;
}

std::string fleet_table(const std::vector<AgentOutcome> &outcomes, size_t width) {
    width = std::max(width, kMinWidth);
    const std::vector<size_t> order = worst_first(outcomes);
    size_t agent_width = 5;  // AGENT
    for (const AgentOutcome &o : outcomes) agent_width = std::max(agent_width, printable(o.agent).size());
    agent_width = std::min(agent_width, width / 3);
    constexpr size_t kStatusWidth = 12, kCountWidth = 6;
    const size_t error_at = agent_width + 2 + kStatusWidth + 2 + kCountWidth + 2 + kCountWidth + 2;
    const size_t error_width = width > error_at + 10 ? width - error_at : 10;
    std::string out = pad("AGENT", agent_width) + "  " + pad("STATUS", kStatusWidth) + "  " +
                      pad("STRICT", kCountWidth) + "  " + pad("LOOSE", kCountWidth) + "  ERROR\n";
    for (size_t i : order) {
        const AgentOutcome &o = outcomes[i];
        const std::string agent = printable(o.agent).substr(0, agent_width);
        const std::string strict = o.has_report ? std::to_string(strict_findings(o)) : "-";
        const std::string loose = o.has_report ? std::to_string(loose_findings(o)) : "-";
        const std::vector<std::string> error = wrap_text(printable(problem_text(o)), error_width);
        std::string line = pad(agent, agent_width) + "  " + pad(verdict_name(o.verdict), kStatusWidth) + "  " +
                           pad(strict, kCountWidth) + "  " + pad(loose, kCountWidth) + "  " + error[0];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        for (size_t k = 1; k < error.size(); ++k) out += std::string(error_at, ' ') + error[k] + "\n";
    }
    return out + counts_text(count_outcomes(outcomes)) + "\n";
}

std::string agent_json(const AgentOutcome &o, const std::string &uri) {
    std::string notes;
    for (const std::string &n : o.notes) notes += (notes.empty() ? "" : ",") + json_string(n);
    const bool indexed = o.created;
    return "{\"agent\":" + json_string(o.agent) + ",\"time\":" + json_string(o.finished_at) +
           ",\"image\":" + json_string(uri) + ",\"status\":" + json_string(verdict_name(o.verdict)) +
           ",\"exitStatus\":" + std::to_string(o.exit_status) +
           ",\"index\":" + (indexed ? std::to_string(o.report.index) : std::string("null")) +
           ",\"imagePath\":" + (o.has_report ? json_string(o.report.image_path) : std::string("null")) +
           ",\"strict\":" + std::to_string(strict_findings(o)) + ",\"loose\":" + std::to_string(loose_findings(o)) +
           ",\"findings\":" + (o.has_report ? findings_json(o.report.findings) : std::string("[]")) +
           ",\"error\":" + (o.error.empty() ? std::string("null") : json_string(o.error)) +
           ",\"notes\":[" + notes + "]}";
}

std::string fleet_json(const std::vector<AgentOutcome> &outcomes, const std::string &uri) {
    const FleetCounts c = count_outcomes(outcomes);
    std::string agents;
    for (size_t i : worst_first(outcomes)) agents += (agents.empty() ? "" : ",") + agent_json(outcomes[i], uri);
    return "{\"image\":" + json_string(uri) + ",\"exitStatus\":" + std::to_string(fleet_exit_status(outcomes)) +
           ",\"counts\":{\"agents\":" + std::to_string(c.agents) + ",\"compatible\":" + std::to_string(c.compatible) +
           ",\"incompatible\":" + std::to_string(c.incompatible) + ",\"failed\":" + std::to_string(c.failed) +
           ",\"unreachable\":" + std::to_string(c.unreachable) + ",\"error\":" + std::to_string(c.error) +
           ",\"interrupted\":" + std::to_string(c.interrupted) + "},\"agents\":[" + agents + "]}";
}

std::string fleet_csv(const std::vector<AgentOutcome> &outcomes) {
    std::string out = "agent,status,strict,loose,index,time,error\r\n";
    for (size_t i : worst_first(outcomes)) {
        const AgentOutcome &o = outcomes[i];
        out += csv_cell(o.agent) + "," + verdict_name(o.verdict) + "," + std::to_string(strict_findings(o)) + "," +
               std::to_string(loose_findings(o)) + "," + (o.created ? std::to_string(o.report.index) : "") + "," +
               o.finished_at + "," + csv_cell(problem_text(o)) + "\r\n";
    }
    return out;
}

NagiosResult nagios_result(const std::vector<AgentOutcome> &outcomes, const std::string &uri) {
    const FleetCounts c = count_outcomes(outcomes);
    const std::vector<size_t> order = worst_first(outcomes);
    NagiosResult r;
    std::string what;
    const std::string of = " of " + std::to_string(c.agents);
    size_t failed_checks = 0, not_asked_count = 0;
    for (const AgentOutcome &o : outcomes) {
        failed_checks += check_failed(o) ? 1 : 0;
        not_asked_count += not_asked(o) ? 1 : 0;
    }
    auto add = [&](size_t n, const std::string &words, bool (*pick)(const AgentOutcome &)) {
        if (n == 0) return;
        what += (what.empty() ? "" : "; ") + std::to_string(n) + of + " " + words + " (" +
                some_agents(outcomes, order, pick) + ")";
    };
    add(c.strict_agents, "must disable capabilities first", has_strict);
    add(failed_checks, "could not check the image", check_failed);
    add(not_asked_count, "not checked", not_asked);
    add(c.loose_only_agents, "change behaviour", loose_only);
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
        r.code = 0;
        what = "all " + std::to_string(c.agents) + (c.agents == 1 ? " agent" : " agents") + " compatible";
    }
    static const char *const kStates[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    auto perf = [](const char *label, size_t n) { return std::string(label) + "=" + std::to_string(n) + ";;;0"; };
    r.line = std::string("IMAGECHECK ") + kStates[r.code] + " - " + printable(uri) + ": " + what + " | " +
             perf("agents", c.agents) + " " + perf("compatible", c.compatible) + " " +
             perf("incompatible", c.incompatible) + " " + perf("strict_agents", c.strict_agents) + " " +
             perf("failed", c.failed) + " " + perf("unreachable", c.unreachable) + " " + perf("error", c.error);
    return r;
}

}  // namespace imagecheck
