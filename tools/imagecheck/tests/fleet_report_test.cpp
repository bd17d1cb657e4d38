// Fleet reports: worst first, every agent present, the worst exit status,
// CSV as RFC 4180 with the data unchanged, null for what was not measured,
// UTF-8 kept, and the Nagios states, reasons and escaping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
        {"unknown outweighs loose and says why", {kLoose, kUnreachable}, 3,
         "IMAGECHECK UNKNOWN - flash:n.img: 1 of 2 not checked (gone: no answer from gone)"},
        {"several unknown: their names and the first one's reason", {kUnreachable, kUnreachable}, 3,
         "IMAGECHECK UNKNOWN - flash:n.img: 2 of 2 not checked (gone, gone; gone: no answer from gone)"},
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

TEST(FleetReport, NagiosLongOutputNamesWhatBlocksTheUpgrade) {
    AgentOutcome strict = kStrict;
    strict.report.findings = {Finding{1, 1, "bgp", "flowspec", 1, "d"}, Finding{2, 1, "ospf", "bfd", 2, "d"}};
    strict.address = "udp:10.0.0.1:161";
    const NagiosResult r = nagios_result({kCompatible, strict, kUnreachable}, "flash:n.img");
    EXPECT_EQ(r.long_output, (std::vector<std::string>{
                                 "gone: unreachable; no answer from gone",
                                 "strict1 (udp:10.0.0.1:161): incompatible; disable before the upgrade: bgp/flowspec; "
                                 "behave differently: ospf/bfd"}));
}

// A '|' or a line end in what the agent or the operator wrote must not start
// the performance data or a new line; UTF-8 stays as it is.
TEST(FleetReport, NagiosTextCannotBreakTheOutput) {
    AgentOutcome odd = outcome("z\xc3\xbcrich|r1\nx", Verdict::unreachable, 3);
    odd.error = "no answer | from\r\nthere \xc2\x9b" "2J";
    const NagiosResult r = nagios_result({odd}, "flash:a|b.img");
    EXPECT_EQ(r.line.find('|'), r.line.find(" | agents=") + 1) << r.line;
    EXPECT_EQ(r.line.find('\n'), std::string::npos);
    EXPECT_NE(r.line.find("flash:a\xc2\xa6" "b.img"), std::string::npos) << r.line;
    EXPECT_NE(r.line.find("z\xc3\xbcrich\xc2\xa6r1 x"), std::string::npos) << r.line;
    ASSERT_EQ(r.long_output.size(), 1u);
    EXPECT_EQ(r.long_output[0], "z\xc3\xbcrich\xc2\xa6r1 x: unreachable; no answer \xc2\xa6 from  there ?2J");
}

TEST(FleetReport, CsvIsRfc4180WithTheDataUnchanged) {
    AgentOutcome odd = outcome("=cmd|' /C calc'!A0", Verdict::unreachable, 3);
    odd.target = "udp:10.0.0.9";
    odd.error = "said \"no\", twice\nthen left";
    AgentOutcome checked = outcome("-r1", Verdict::incompatible, 1, {1, 2, 2});
    checked.report.index = 7;
    checked.address = "udp:10.0.0.1:161";
    checked.finished_at = "2026-01-02T03:04:05Z";
    checked.report.summary = {true, 1767323044000, 1767323045300, 1, 2, ""};
    AgentOutcome older = outcome("r2", Verdict::compatible, 0);  // an agent without the summary table
    const std::string csv = fleet_csv({checked, odd, older}, "flash:a,b.img");
    EXPECT_EQ(csv,
              "agent,target,address,image,status,strict,loose,index,time,error,startTime,endTime\r\n"
              "=cmd|' /C calc'!A0,udp:10.0.0.9,,\"flash:a,b.img\",unreachable,,,,,"
              "\"said \"\"no\"\", twice\nthen left\",,\r\n"
              "-r1,,udp:10.0.0.1:161,\"flash:a,b.img\",incompatible,1,2,7,2026-01-02T03:04:05Z,,"
              "2026-01-02T03:04:04.0Z,2026-01-02T03:04:05.3Z\r\n"
              "r2,,,\"flash:a,b.img\",compatible,0,0,0,,,,\r\n");
}

TEST(FleetReport, AgentJsonNamesEverything) {
    const std::string json = agent_json(kUnreachable, "flash:n.img");
    for (const char *part : {"\"agent\":\"gone\"", "\"image\":\"flash:n.img\"", "\"status\":\"unreachable\"",
                             "\"exitStatus\":3", "\"index\":null", "\"error\":\"no answer from gone\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

// What was not measured is null, never a count of 0; a fleet of one agent
// is the same document as a fleet of many.
TEST(FleetReport, JsonHasNullForWhatWasNotMeasured) {
    AgentOutcome reached = kLoose;
    reached.address = "udp:127.0.0.1:1161";
    const nlohmann::json doc = nlohmann::json::parse(fleet_json({kUnreachable, reached}, "flash:n.img"));
    const nlohmann::json &gone = doc.at("agents").at(0), &loose = doc.at("agents").at(1);
    for (const char *key :
         {"address", "index", "checkStatus", "imagePath", "strict", "loose", "findings", "startTime", "endTime"})
        EXPECT_TRUE(gone.at(key).is_null()) << key << " in " << gone.dump();
    EXPECT_TRUE(loose.at("startTime").is_null()) << "an agent without the summary table";
    EXPECT_EQ(loose.at("address"), "udp:127.0.0.1:1161");
    EXPECT_EQ(loose.at("strict"), 0);
    EXPECT_EQ(loose.at("loose"), 1);
    EXPECT_EQ(loose.at("checkStatus"), "incompatible");
    const nlohmann::json one = nlohmann::json::parse(fleet_json({reached}, "flash:n.img"));
    EXPECT_EQ(one.at("agents").at(0), loose);
    EXPECT_EQ(one.at("counts").at("agents"), 1);
}

// The check's own times as the agent reports them, beside the manager's time.
TEST(FleetReport, JsonCarriesTheCheckTimes) {
    AgentOutcome done = kStrict;
    done.finished_at = "2026-12-25T16:45:00Z";
    done.report.summary = {true, 1798217096700, 1798217097200, 1, 1, ""};
    AgentOutcome running = kFailed;  // no final status in time: no end time
    running.report.summary = {true, 1798217096700, std::nullopt, 0, 0, ""};
    const nlohmann::json doc = nlohmann::json::parse(fleet_json({done, running}, "flash:n.img"));
    const nlohmann::json &first = doc.at("agents").at(0), &second = doc.at("agents").at(1);
    EXPECT_EQ(second.at("agent"), "strict1");
    EXPECT_EQ(second.at("time"), "2026-12-25T16:45:00Z");
    EXPECT_EQ(second.at("startTime"), "2026-12-25T16:44:56.7Z");
    EXPECT_EQ(second.at("endTime"), "2026-12-25T16:44:57.2Z");
    EXPECT_EQ(first.at("startTime"), "2026-12-25T16:44:56.7Z");
    EXPECT_TRUE(first.at("endTime").is_null());
    const nlohmann::json single = nlohmann::json::parse(single_check_json(done, "flash:n.img"));
    EXPECT_EQ(single.at("agents").at(0).at("endTime"), "2026-12-25T16:44:57.2Z");
    EXPECT_EQ(single.at("endTime"), "2026-12-25T16:44:57.2Z") << "the report beside the fleet members";
    EXPECT_EQ(single.at("strictCount"), 1);
}

TEST(FleetReport, TableKeepsUtf8AlignedAndShowsTheAddress) {
    AgentOutcome zurich = outcome("z\xc3\xbcrich", Verdict::compatible, 0);
    zurich.address = "udp:10.0.0.1:161";
    const AgentOutcome plain = outcome("bern-1", Verdict::unreachable, 3);
    const std::string table = fleet_table({zurich, plain}, 200);
    EXPECT_NE(table.find("\nz\xc3\xbcrich  udp:10.0.0.1:161  compatible"), std::string::npos) << table;
    EXPECT_NE(table.find("\nbern-1  -                 unreachable"), std::string::npos) << table;
}

}  // namespace
}  // namespace imagecheck
