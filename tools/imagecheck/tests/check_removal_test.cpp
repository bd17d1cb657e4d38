// The removal policy against a scripted agent: destroy, and createAndWait
// then destroy when destroy answers genErr.
#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <deque>

#include "check_removal.h"

namespace imagecheck {
namespace {

// The message is a fixed word without "createAndWait", so finding that name in a result later
// shows that the removal code put it there.
AgentError refused(long status) { return {AgentErrorKind::refused, status, "refused"}; }
const AgentError kOk{};
const AgentError kNoAnswer{AgentErrorKind::no_answer, 0, "no answer"};
constexpr RemovalSet D = RemovalSet::destroy;
constexpr RemovalSet W = RemovalSet::create_and_wait;

// One scripted run: answers are handed out in order, one per SET, and the rest is what must come
// of it.
struct RemovalCase {
    const char *name;
    std::vector<AgentError> answers;
    std::vector<RemovalSet> expected_sets;
    AgentErrorKind expected_kind;
    long expected_status;
};

// Only genErr on the first destroy leads to a second SET. In the third case the last destroy's
// genErr is final, so the sequence D, W, D isn't started again.
const RemovalCase kRemovalCases[] = {
    {"destroy removes it", {kOk}, {D}, AgentErrorKind::none, 0},
    {"no row kept: createAndWait, then destroy", {refused(SNMP_ERR_GENERR), kOk, kOk}, {D, W, D},
     AgentErrorKind::none, 0},
    {"the service refuses the DELETE too", {refused(SNMP_ERR_GENERR), kOk, refused(SNMP_ERR_GENERR)}, {D, W, D},
     AgentErrorKind::refused, SNMP_ERR_GENERR},
    {"createAndWait refused", {refused(SNMP_ERR_GENERR), refused(SNMP_ERR_INCONSISTENTVALUE)}, {D, W},
     AgentErrorKind::refused, SNMP_ERR_INCONSISTENTVALUE},
    {"no answer is not followed up", {kNoAnswer}, {D}, AgentErrorKind::no_answer, 0},
    {"another refusal is not followed up", {refused(SNMP_ERR_NOACCESS)}, {D}, AgentErrorKind::refused,
     SNMP_ERR_NOACCESS},
};

TEST(RemoveCheckRow, Fallbacks) {
    for (const RemovalCase &c : kRemovalCases) {
        std::deque<AgentError> answers(c.answers.begin(), c.answers.end());
        std::vector<RemovalSet> sets;
        const AgentError e = remove_check_row([&](RemovalSet set) {
            sets.push_back(set);
            // A SET beyond the script is answered with success, so one too many shows as a
            // difference in the recorded sets instead of reading an empty deque.
            AgentError a = answers.empty() ? kOk : answers.front();
            if (!answers.empty()) answers.pop_front();
            return a;
        });
        EXPECT_EQ(sets, c.expected_sets) << c.name;
        EXPECT_EQ(e.kind, c.expected_kind) << c.name;
        EXPECT_EQ(e.status, c.expected_status) << c.name;
        // Once the fallback has begun, an error must name createAndWait, as the operator asked
        // only for a removal. This covers both the refused createAndWait and the refused second
        // destroy.
        if (sets.size() > 1 && !e.ok()) {
            EXPECT_NE(e.message.find("createAndWait"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace imagecheck
