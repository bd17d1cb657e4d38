// Fleet reports: worst first, every agent present, the worst exit status,
// CSV quoting, and which outcome maps to which Nagios state.
#include <gtest/gtest.h>

#include "fleet_report.h"
#include "mib_objects.h"

namespace imagecheck {
namespace {

AgentOutcome outcome(const std::string &agent, Verdict v, int exit_status, std::vector<long> requirements = {}) {
    AgentOutcome o;
    o.agent = agent;
    o.verdict = v;
    o.exit_status = exit_status;
    if (v == Verdict::compatible || v == Verdict::incompatible || v == Verdict::failed) {
        o.has_report = true;
        o.created = true;
        o.report.status = v == Verdict::compatible ? kStatusCompatible
                          : v == Verdict::incompatible ? kStatusIncompatible : kStatusFailed;
        for (long r : requirements) o.report.findings.push_back(Finding{1, 1, "f", "c", r, "d"});
    }
    if (v == Verdict::unreachable) o.error = "no answer from " + agent;
    return o;
}

const AgentOutcome kCompatible = outcome("ok1", Verdict::compatible, 0);
const AgentOutcome kLoose = outcome("loose1", Verdict::incompatible, 1, {2});
const AgentOutcome kStrict = outcome("strict1", Verdict::incompatible, 1, {1, 2});
const AgentOutcome kStrictMore = outcome("strict2", Verdict::incompatible, 1, {1, 1});
const AgentOutcome kFailed = outcome("bad-image", Verdict::failed, 2, {3});
const AgentOutcome kUnreachable = outcome("gone", Verdict::unreachable, 3);

TEST(FleetReport, WorstFirstAndTheWorstExitStatus) {
    const std::vector<AgentOutcome> all = {kCompatible, kLoose, kStrict, kUnreachable, kStrictMore, kFailed};
    std::vector<std::string> order;
    for (size_t i : worst_first(all)) order.push_back(all[i].agent);
    EXPECT_EQ(order, (std::vector<std::string>{"gone", "bad-image", "strict2", "strict1", "loose1", "ok1"}));
    EXPECT_EQ(fleet_exit_status(all), 3);
    EXPECT_EQ(fleet_exit_status({kCompatible, kLoose}), 1);

    const std::string table = fleet_table(all, 100);
    for (const AgentOutcome &o : all) EXPECT_NE(table.find(o.agent), std::string::npos) << o.agent;
    EXPECT_NE(table.find("6 agents: 1 compatible, 3 incompatible, 1 failed, 1 unreachable, 0 error"),
              std::string::npos) << table;
}

TEST(FleetReport, NagiosStates) {
    const struct {
        const char *name;
        std::vector<AgentOutcome> outcomes;
        int code;
        const char *state;
    } cases[] = {
        {"all compatible", {kCompatible, kCompatible}, 0, "IMAGECHECK OK - flash:n.img: all 2 agents compatible"},
        {"loose only", {kCompatible, kLoose}, 1, "IMAGECHECK WARNING - flash:n.img: 1 of 2 change behaviour (loose1)"},
        {"strict", {kLoose, kStrict}, 2, "IMAGECHECK CRITICAL - flash:n.img: 1 of 2 must disable"},
        {"a failed check is critical", {kCompatible, kFailed}, 2, "IMAGECHECK CRITICAL"},
        {"strict outweighs unknown", {kStrict, kUnreachable}, 2, "IMAGECHECK CRITICAL"},
        {"unknown outweighs loose", {kLoose, kUnreachable}, 3, "IMAGECHECK UNKNOWN - flash:n.img: 1 of 2 not checked"},
        {"no agent", {}, 3, "IMAGECHECK UNKNOWN - flash:n.img: no agent to check"},
    };
    for (const auto &c : cases) {
        const NagiosResult r = nagios_result(c.outcomes, "flash:n.img");
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.line.rfind(c.state, 0), 0u) << c.name << ": " << r.line;
        EXPECT_NE(r.line.find(" | agents="), std::string::npos) << c.name;
        EXPECT_EQ(r.line.find('\n'), std::string::npos) << c.name;
    }
}

TEST(FleetReport, CsvQuotesAndDisarmsFormulas) {
    AgentOutcome odd = outcome("=cmd|' /C calc'!A0", Verdict::unreachable, 3);
    odd.error = "said \"no\", twice\nthen left";
    const std::string csv = fleet_csv({odd});
    EXPECT_EQ(csv, "agent,status,strict,loose,index,time,error\r\n"
                   "'=cmd|' /C calc'!A0,unreachable,0,0,,,\"said \"\"no\"\", twice\\x0athen left\"\r\n");
}

TEST(FleetReport, AgentJsonNamesEverything) {
    const std::string json = agent_json(kUnreachable, "flash:n.img");
    for (const char *part : {"\"agent\":\"gone\"", "\"image\":\"flash:n.img\"", "\"status\":\"unreachable\"",
                             "\"exitStatus\":3", "\"index\":null", "\"error\":\"no answer from gone\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

}  // namespace
}  // namespace imagecheck
