// The trace statement: which channel is called under which guard, what the
// event history receives (the level word, the line cut to the record, its
// length) and what the debug print receives (the statement's own format and
// arguments, and its fixed leading arguments).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "image_check_trace.h"

namespace {

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

struct GuardCase {
    bool history_on;
    bool print_on;
    std::vector<std::string> calls;
};

std::ostream &operator<<(std::ostream &os, const GuardCase &c) {
    return os << "history " << (c.history_on ? "on" : "off") << ", print " << (c.print_on ? "on" : "off");
}

class TraceGuardTest : public TraceTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(TraceGuardTest, CallsOnlyTheChannelsWhoseGuardIsOn) {
    fake::state().history_on = GetParam().history_on;
    fake::state().print_on = GetParam().print_on;

    imageCheckTrace(IMGCHK_DBG_ERROR, "value=%d\n", 42);

    EXPECT_EQ(fake::state().calls, GetParam().calls);
    // Both guards are asked, each with the statement's level and the fixed
    // arguments.
    const std::vector<std::vector<uint32_t>> guards = {{IMGCHK_HIST_EVENT, 100}, {100, 0, 0, 1}};
    EXPECT_EQ(fake::state().guard_calls, guards);
}

INSTANTIATE_TEST_SUITE_P(
    OnOff, TraceGuardTest,
    ::testing::Values(
        GuardCase{true, true, {"sdwrap_hist_event_subtype_check", "sdwrap_hist_event_vformat", "sdwrap_chk_int", "buginf"}},
        GuardCase{true, false, {"sdwrap_hist_event_subtype_check", "sdwrap_hist_event_vformat", "sdwrap_chk_int"}},
        GuardCase{false, true, {"sdwrap_hist_event_subtype_check", "sdwrap_chk_int", "buginf"}},
        GuardCase{false, false, {"sdwrap_hist_event_subtype_check", "sdwrap_chk_int"}}));

TEST_F(TraceTest, HistoryRecordHoldsClassLevelAndLineWithItsNul) {
    imageCheckTrace(IMGCHK_DBG_TRACE, "%s", "abc");

    ASSERT_EQ(fake::state().history.size(), 1u);
    const fake::HistoryEvent &event = fake::state().history[0];
    EXPECT_EQ(event.event_class, IMGCHK_HIST_EVENT);
    EXPECT_EQ(event.level, IMGCHK_DBG_TRACE);
    EXPECT_EQ(event.text, "abc");
    EXPECT_EQ(event.length, 8u);  // level word, 3 characters, NUL
}

TEST_F(TraceTest, LongLineIsCutInTheHistoryAndPrintedWhole) {
    const std::string line(600, 'x');

    imageCheckTrace(IMGCHK_DBG_TRACE, "%s", line.c_str());

    ASSERT_EQ(fake::state().history.size(), 1u);
    EXPECT_EQ(fake::state().history[0].length, 516u);
    EXPECT_EQ(fake::state().history[0].text, std::string(511, 'x'));
    ASSERT_EQ(fake::state().prints.size(), 1u);
    EXPECT_EQ(fake::state().prints[0].text, line);
}

TEST_F(TraceTest, DebugPrintGetsFixedArgumentsAndTheStatementsOwnFormat) {
    imageCheckTrace(IMGCHK_DBG_TRACE, "index=%d name=%s\n", -5, "a%b");

    ASSERT_EQ(fake::state().prints.size(), 1u);
    const fake::DebugPrint &print = fake::state().prints[0];
    EXPECT_EQ(print.flags, 1u);
    EXPECT_EQ(print.modname, &sdwrap_dbg_modname);
    EXPECT_EQ(print.unused, 0u);
    EXPECT_EQ(print.format, "index=%d name=%s\n");
    EXPECT_EQ(print.text, "index=-5 name=a%b\n");
    EXPECT_EQ(fake::history_lines(), (std::vector<std::pair<uint32_t, std::string>>{{101, "index=-5 name=a%b\n"}}));
}

}  // namespace
