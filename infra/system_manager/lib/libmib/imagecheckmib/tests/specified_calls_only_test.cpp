// The module on a platform that offers only the calls the module needs: no
// history call that takes a format, no settings call, no container release.
// The trace statement then formats its history record itself (the level word
// and the line cut to the 512-byte text, stored with sdwrap_hist_event), the
// pending row store takes its built-in bounds, and the store's release at
// unload leaves the container alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "image_check_mib.h"
#include "image_check_trace.h"

namespace {

class SpecifiedCallsOnlyTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { image_check_op_store_release(); }
};

struct RecordCase {
    const char *name;
    std::string line;      // the statement's "%s" argument
    std::string recorded;  // the record's text
    uint32_t length;       // level word, text, NUL
};

std::ostream &operator<<(std::ostream &os, const RecordCase &c) { return os << c.name; }

class RecordedLineTest : public SpecifiedCallsOnlyTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordedLineTest, HistoryGetsTheRecordFormattedByTheStatement) {
    imageCheckTrace(IMGCHK_DBG_TRACE, "%s", GetParam().line.c_str());

    EXPECT_EQ(fake::state().calls,
              (std::vector<std::string>{"sdwrap_hist_event_subtype_check", "sdwrap_hist_event", "sdwrap_chk_int",
                                        "buginf"}));
    ASSERT_EQ(fake::state().history.size(), 1u);
    const fake::HistoryEvent &event = fake::state().history[0];
    EXPECT_EQ(event.event_class, IMGCHK_HIST_EVENT);
    EXPECT_EQ(event.level, IMGCHK_DBG_TRACE);
    EXPECT_EQ(event.text, GetParam().recorded);
    EXPECT_EQ(event.length, GetParam().length);
    ASSERT_EQ(fake::printed_lines().size(), 1u);
    EXPECT_EQ(fake::printed_lines()[0], GetParam().line);  // the print is never cut
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RecordedLineTest,
    ::testing::Values(RecordCase{"empty", "", "", 5}, RecordCase{"three", "abc", "abc", 8},
                      RecordCase{"fits", std::string(511, 'y'), std::string(511, 'y'), 516},
                      RecordCase{"cut", std::string(600, 'x'), std::string(511, 'x'), 516}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpecifiedCallsOnlyTest, RecordHoldsTheLineTheArgumentsMake) {
    imageCheckTrace(IMGCHK_DBG_ERROR, "index=%d name=%s req=%u%c\n", -5, "a%b", 4000000000u, '!');

    EXPECT_EQ(fake::history_lines(),
              (std::vector<std::pair<uint32_t, std::string>>{{100, "index=-5 name=a%b req=4000000000!\n"}}));
    EXPECT_EQ(fake::state().history[0].length, 4u + 34u + 1u);
}

TEST_F(SpecifiedCallsOnlyTest, HistoryOffStoresNothing) {
    fake::state().history_on = false;

    imageCheckTrace(IMGCHK_DBG_TRACE, "value=%d\n", 1);

    EXPECT_EQ(fake::state().calls, (std::vector<std::string>{"sdwrap_hist_event_subtype_check", "sdwrap_chk_int",
                                                             "buginf"}));
}

TEST_F(SpecifiedCallsOnlyTest, StoreTakesItsBuiltInLimit) {
    EXPECT_EQ(image_check_op_store_max_rows(), 4096u);
}

TEST_F(SpecifiedCallsOnlyTest, ReleaseWithoutTheContainersReleaseLeavesTheRowsHeld) {
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = 7;
    ASSERT_EQ(addImageCheckOpEntry(row), 0);

    image_check_op_store_release();

    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = 7;
    EXPECT_EQ(getImageCheckOpEntry(&key), 0);
    EXPECT_EQ(deleteImageCheckOpEntry(&key), 0);
}

}  // namespace
