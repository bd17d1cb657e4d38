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

// Indexes 101, 102, ... in turn, so each SET shows which draw it used.
IndexSource counting_from(uint32_t first) {
    return [next = first]() mutable { return next++; };
}

struct CreationCase {
    const char *name;
    bool v1;
    std::vector<AgentError> answers;
    std::vector<uint32_t> expected_sets;
    AgentErrorKind expected_kind;
    long expected_status;
    uint32_t expected_index;
};

const CreationCase kCreationCases[] = {
    {"created on the first index", false, {kOk}, {101}, AgentErrorKind::none, 0, 101},
    // a kept or another manager's row: never the same index again, a fresh one
    {"in use: a fresh index", false, {refused(SNMP_ERR_INCONSISTENTVALUE), kOk}, {101, 102}, AgentErrorKind::none,
     0, 102},
    {"in use twice", false,
     {refused(SNMP_ERR_INCONSISTENTVALUE), refused(SNMP_ERR_INCONSISTENTVALUE), kOk}, {101, 102, 103},
     AgentErrorKind::none, 0, 103},
    {"bad image name is not retried", false, {refused(SNMP_ERR_WRONGVALUE)}, {101}, AgentErrorKind::refused,
     SNMP_ERR_WRONGVALUE, 0},
    {"genErr is not retried", false, {refused(SNMP_ERR_GENERR)}, {101}, AgentErrorKind::refused, SNMP_ERR_GENERR,
     0},
    {"no answer is not retried", false, {AgentError{AgentErrorKind::no_answer, 0, "no answer"}}, {101},
     AgentErrorKind::no_answer, 0, 0},
    {"SNMPv1: badValue once, then created on a fresh index", true, {refused(SNMP_ERR_BADVALUE), kOk}, {101, 102},
     AgentErrorKind::none, 0, 102},
    {"SNMPv1: badValue twice is reported", true, {refused(SNMP_ERR_BADVALUE), refused(SNMP_ERR_BADVALUE)},
     {101, 102}, AgentErrorKind::refused, SNMP_ERR_BADVALUE, 0},
};

TEST(CreateCheckRow, Refusals) {
    for (const CreationCase &c : kCreationCases) {
        std::deque<AgentError> answers(c.answers.begin(), c.answers.end());
        std::vector<uint32_t> sets;
        const CreationResult r = create_check_row(
            [&](uint32_t index) {
                sets.push_back(index);
                AgentError e = answers.empty() ? kOk : answers.front();
                if (!answers.empty()) answers.pop_front();
                return e;
            },
            counting_from(101), c.v1);
        EXPECT_EQ(sets, c.expected_sets) << c.name;
        EXPECT_EQ(r.error.kind, c.expected_kind) << c.name;
        EXPECT_EQ(r.error.status, c.expected_status) << c.name;
        EXPECT_EQ(r.index, c.expected_index) << c.name;
        if (!c.v1 && c.expected_status == SNMP_ERR_WRONGVALUE) {
            EXPECT_EQ(r.error.message, "refused") << c.name;
        }
    }
}

TEST(CreateCheckRow, GivesUpAfterBoundedIndexes) {
    std::vector<uint32_t> sets;
    const CreationResult r = create_check_row(
        [&](uint32_t index) {
            sets.push_back(index);
            return refused(SNMP_ERR_INCONSISTENTVALUE);
        },
        counting_from(1), false, 3);
    EXPECT_EQ(sets, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(r.error.kind, AgentErrorKind::refused);
    EXPECT_EQ(r.index, 0u);
    EXPECT_NE(r.error.message.find("gave up after 3"), std::string::npos) << r.error.message;
}

// A create that ends without an answer to use may have made the row (the
// caller then destroys its index); an answer of the agent tells.
TEST(CreationOutcomeUnknown, OnlyWithoutAUsableAnswer) {
    const struct {
        AgentError answer;
        bool unknown;
    } cases[] = {
        {kOk, false},
        {refused(SNMP_ERR_INCONSISTENTVALUE), false},
        {refused(SNMP_ERR_GENERR), false},
        {AgentError{AgentErrorKind::refused, 0, "refused the SET: Authentication failure"}, false},
        {AgentError{AgentErrorKind::no_answer, 0, "no answer from a"}, true},
        {AgentError{AgentErrorKind::failed, 0, "could not send the SET to a: unknown error"}, true},
        {AgentError{AgentErrorKind::interrupted, 0, "interrupted before the agent answered"}, true},
    };
    for (const auto &c : cases) EXPECT_EQ(creation_outcome_unknown(c.answer), c.unknown) << c.answer.message;
}

}  // namespace
}  // namespace imagecheck
