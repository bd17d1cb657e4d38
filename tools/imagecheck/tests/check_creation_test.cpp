// The creation policy against a scripted agent: which SETs it sends, on which
// index, and what it reports, for the refusals the agent really gives.
#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <deque>

#include "check_creation.h"

namespace imagecheck {
namespace {

AgentError refused(long status) { return {AgentErrorKind::refused, status, "refused"}; }
const AgentError kOk{};

// An agent that lists `listed` and answers the SETs from `answers` in turn.
struct ScriptedAgent {
    std::vector<uint32_t> listed;
    std::deque<AgentError> answers;
    std::vector<uint32_t> sets;  // index of each SET received
    int lists = 0;

    CreationOps ops(bool v1 = false) {
        CreationOps o;
        o.list_indexes = [this](std::vector<uint32_t> *out) {
            ++lists;
            *out = listed;
            return kOk;
        };
        o.create = [this](uint32_t index) {
            sets.push_back(index);
            AgentError e = answers.empty() ? kOk : answers.front();
            if (!answers.empty()) answers.pop_front();
            return e;
        };
        o.snmp_v1 = v1;
        return o;
    }
};

struct CreationCase {
    const char *name;
    bool v1;
    std::vector<uint32_t> listed;
    std::vector<AgentError> answers;
    std::vector<uint32_t> expected_sets;
    AgentErrorKind expected_kind;
    long expected_status;
    uint32_t expected_index;
};

const CreationCase kCreationCases[] = {
    {"fresh index", false, {1, 2}, {kOk}, {3}, AgentErrorKind::none, 0, 3},
    {"kept row refused once, then created", false, {}, {refused(SNMP_ERR_INCONSISTENTVALUE), kOk}, {1, 1},
     AgentErrorKind::none, 0, 1},
    {"taken by another manager: next index", false, {},
     {refused(SNMP_ERR_INCONSISTENTVALUE), refused(SNMP_ERR_INCONSISTENTVALUE), kOk}, {1, 1, 2},
     AgentErrorKind::none, 0, 2},
    {"bad image name after the kept row", false, {},
     {refused(SNMP_ERR_INCONSISTENTVALUE), refused(SNMP_ERR_WRONGVALUE)}, {1, 1}, AgentErrorKind::refused,
     SNMP_ERR_WRONGVALUE, 1},
    {"bad image name is not retried", false, {}, {refused(SNMP_ERR_WRONGVALUE)}, {1}, AgentErrorKind::refused,
     SNMP_ERR_WRONGVALUE, 1},
    {"no answer is not retried", false, {}, {AgentError{AgentErrorKind::no_answer, 0, "no answer"}}, {1},
     AgentErrorKind::no_answer, 0, 1},
    {"SNMPv1: badValue once, then created", true, {}, {refused(SNMP_ERR_BADVALUE), kOk}, {1, 1},
     AgentErrorKind::none, 0, 1},
    {"SNMPv1: badValue twice is reported", true, {},
     {refused(SNMP_ERR_BADVALUE), refused(SNMP_ERR_BADVALUE)}, {1, 1}, AgentErrorKind::refused,
     SNMP_ERR_BADVALUE, 1},
};

TEST(CreateCheckRow, Refusals) {
    for (const CreationCase &c : kCreationCases) {
        ScriptedAgent agent;
        agent.listed = c.listed;
        agent.answers.assign(c.answers.begin(), c.answers.end());
        const CreationResult r = create_check_row(agent.ops(c.v1));
        EXPECT_EQ(agent.sets, c.expected_sets) << c.name;
        EXPECT_EQ(r.error.kind, c.expected_kind) << c.name;
        EXPECT_EQ(r.error.status, c.expected_status) << c.name;
        EXPECT_EQ(r.index, c.expected_index) << c.name;
    }
}

TEST(CreateCheckRow, GivesUpAfterBoundedIndexes) {
    ScriptedAgent agent;
    for (int i = 0; i < 100; ++i) agent.answers.push_back(refused(SNMP_ERR_INCONSISTENTVALUE));
    const CreationResult r = create_check_row(agent.ops(), 3);
    EXPECT_EQ(agent.sets, (std::vector<uint32_t>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(r.error.kind, AgentErrorKind::refused);
    EXPECT_NE(r.error.message.find("gave up after 3"), std::string::npos) << r.error.message;
}

TEST(CreateCheckRow, ListsAgainBeforeEachNewIndex) {
    // another manager's check appears at 2 while 1 is refused: 3 is next
    ScriptedAgent agent;
    agent.answers = {refused(SNMP_ERR_INCONSISTENTVALUE), refused(SNMP_ERR_INCONSISTENTVALUE), kOk};
    CreationOps ops = agent.ops();
    auto inner = ops.list_indexes;
    ops.list_indexes = [&](std::vector<uint32_t> *out) {
        AgentError e = inner(out);
        if (agent.lists > 1) out->push_back(2);
        return e;
    };
    const CreationResult r = create_check_row(ops);
    EXPECT_TRUE(r.error.ok());
    EXPECT_EQ(r.index, 3u);
    EXPECT_EQ(agent.lists, 2);
}

TEST(CreateCheckRow, ListFailureStops) {
    CreationOps ops;
    int sets = 0;
    ops.list_indexes = [](std::vector<uint32_t> *) { return AgentError{AgentErrorKind::no_answer, 0, "no answer"}; };
    ops.create = [&](uint32_t) {
        ++sets;
        return kOk;
    };
    EXPECT_EQ(create_check_row(ops).error.kind, AgentErrorKind::no_answer);
    EXPECT_EQ(sets, 0);
}

}  // namespace
}  // namespace imagecheck
