// Bounds of the pending row store: its limit of rows and the ageing of rows
// that wait (not active), over the platform's real container, with the
// settings answered by the fake platform and a clock the test moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "observed_output.h"
#include "image_check_mib.h"
#include "image_check_trace.h"

namespace {

using fake::Observed;
using fake::observe;
using fake::Trace;

constexpr uint64_t kSecond = 1000;
uint64_t now_ms = 0;
uint64_t test_clock() { return now_ms; }

ImageCheckOpEntry key_of(uint32_t index) {
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = index;
    return key;
}

class OpStoreBoundsTest : public testing::Test {
protected:
    // A store of at most `max_rows` rows whose waiting rows age after
    // `max_age_s`, read from the settings at its first use.
    void bound(int64_t max_rows, int64_t max_age_s) {
        fake::state().settings = {{"module.pending_rows.max", max_rows},
                                  {"module.pending_rows.max_age_s", max_age_s}};
        image_check_op_store_release();
    }

    void SetUp() override {
        fake::reset();
        now_ms = 1000 * kSecond;
        image_check_op_store_use_clock(test_clock);
        bound(3, 10);
    }

    // The next test reads the settings afresh.
    void TearDown() override {
        image_check_op_store_release();
        image_check_op_store_use_clock(nullptr);
    }

    // Inserts a row for `index` and gives it `entry_status` by copy-in, as
    // the entry-status handler does.
    static int32_t insert(uint32_t index, int32_t entry_status) {
        ImageCheckOpEntry *row = createImageCheckOpEntry();
        EXPECT_NE(row, nullptr);
        row->index = index;
        int32_t result = 0;
        observe([&] { result = addImageCheckOpEntry(row); });
        if (result != 0) {
            imageCheckOpEntry_free(row);
            return result;
        }
        row->entryStatus = entry_status;
        EXPECT_EQ(setImageCheckOpEntry(row), 0);
        return 0;
    }

    static void set_status(uint32_t index, int32_t entry_status) {
        ImageCheckOpEntry record = key_of(index);
        int32_t result = 0;
        observe([&] { result = getImageCheckOpEntry(&record); });
        ASSERT_EQ(result, 0) << index;
        record.entryStatus = entry_status;
        ASSERT_EQ(setImageCheckOpEntry(&record), 0);
    }

    static bool held(uint32_t index) {
        ImageCheckOpEntry record = key_of(index);
        int32_t result = 0;
        observe([&] { result = getImageCheckOpEntry(&record); });
        return result == 0;
    }
};

TEST_F(OpStoreBoundsTest, SettingsAreReadOnceWithTheirDefaults) {
    fake::state().settings.clear();
    image_check_op_store_release();
    fake::state().settings_asked.clear();
    EXPECT_EQ(image_check_op_store_max_rows(), 4096u);
    ASSERT_EQ(insert(1, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    EXPECT_TRUE(held(1));
    EXPECT_EQ(fake::state().settings_asked,
              (std::vector<std::string>{"module.pending_rows.max", "module.pending_rows.max_age_s"}));

    now_ms += 300 * kSecond - 1;
    EXPECT_TRUE(held(1)) << "a waiting row stays for 5 minutes by default";
    now_ms += 1;
    EXPECT_FALSE(held(1));
}

// A store full of rows being created (none settled) refuses the next one.
TEST_F(OpStoreBoundsTest, InsertionBeyondTheLimitIsRefusedWithNoLine) {
    for (uint32_t index : {1u, 2u, 3u}) ASSERT_EQ(insert(index, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = 4;
    int32_t result = 0;
    const Observed seen = observe([&] { result = addImageCheckOpEntry(row); });
    EXPECT_EQ(result, static_cast<int32_t>(IMGCHK_ERR_FULL));
    EXPECT_EQ(seen.out, "");
    EXPECT_EQ(seen.trace, Trace{});
    EXPECT_FALSE(held(4));

    // the row is still the caller's, and a removal makes room again
    ImageCheckOpEntry key = key_of(2);
    ASSERT_EQ(deleteImageCheckOpEntry(&key), 0);
    EXPECT_EQ(addImageCheckOpEntry(row), 0);
    EXPECT_TRUE(held(4));
}

// Which rows a touch drops once their time is up: rows created and not
// activated, rows kept after a destroy, rows between insertion and their
// status write; never an active one.
TEST_F(OpStoreBoundsTest, WaitingRowsAreDroppedAtTheNextTouchAndActiveRowsStay) {
    bound(10, 10);
    struct Case {
        uint32_t index;
        int32_t entry_status;
        bool ages;
    };
    const Case cases[] = {
        {1, IMGCHK_ROW_CREATE_AND_WAIT, true}, {2, IMGCHK_ROW_ACTIVE, false}, {3, IMGCHK_ROW_CREATE_AND_GO, false},
        {4, IMGCHK_ROW_DESTROY, true},         {5, 0, true},                  {6, IMGCHK_ROW_NOT_IN_SERVICE, true},
    };
    for (const Case &c : cases) ASSERT_EQ(insert(c.index, c.entry_status), 0);

    now_ms += 10 * kSecond - 1;
    for (const Case &c : cases) EXPECT_TRUE(held(c.index)) << c.index;

    now_ms += 1;
    ImageCheckOpEntry record = key_of(2);
    const Observed seen = observe([&] { EXPECT_EQ(getImageCheckOpEntry(&record), 0); });
    EXPECT_EQ(seen.trace,
              (Trace{{IMGCHK_DBG_TRACE, "imgCheckOpTable: dropped 4 pending rows not activated within 10 s\n"},
                     {IMGCHK_DBG_TRACE, "Entering getImageCheckOpEntry..\n"},
                     {IMGCHK_DBG_TRACE, "calling indxobj_find with index=2 \n"}}));
    EXPECT_EQ(seen.out, "");
    for (const Case &c : cases) EXPECT_EQ(held(c.index), !c.ages) << c.index;

    now_ms += 1000 * kSecond;
    EXPECT_TRUE(held(2) && held(3)) << "active rows never age";
}

// A row waits from its creation, or from the status change that made it wait
// again (a destroy after an activation). Writing its image name, which
// leaves the status alone, does not restart the time.
TEST_F(OpStoreBoundsTest, WaitingStartsAtCreationOrAtTheChangeToAWaitingStatus) {
    ASSERT_EQ(insert(1, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    ASSERT_EQ(insert(2, IMGCHK_ROW_CREATE_AND_WAIT), 0);

    now_ms += 8 * kSecond;
    ImageCheckOpEntry named = key_of(1);
    observe([&] { ASSERT_EQ(getImageCheckOpEntry(&named), 0); });
    std::strcpy(named.imageName, "/flash/images/a.img");
    ASSERT_EQ(setImageCheckOpEntry(&named), 0);
    set_status(2, IMGCHK_ROW_ACTIVE);

    now_ms += 1 * kSecond;
    set_status(2, IMGCHK_ROW_DESTROY);

    now_ms += 1 * kSecond;  // 10 s after creation, 1 s after the destroy
    EXPECT_FALSE(held(1));
    now_ms += 9 * kSecond - 1;
    EXPECT_TRUE(held(2));
    now_ms += 1;
    EXPECT_FALSE(held(2));
}

TEST_F(OpStoreBoundsTest, AgedRowsAreDroppedBeforeTheLimitIsTested) {
    bound(2, 10);
    ASSERT_EQ(insert(1, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    now_ms += 5 * kSecond;
    ASSERT_EQ(insert(2, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    EXPECT_EQ(insert(3, IMGCHK_ROW_CREATE_AND_WAIT), static_cast<int32_t>(IMGCHK_ERR_FULL));

    now_ms += 5 * kSecond;  // row 1 has waited 10 s, row 2 only 5
    EXPECT_EQ(insert(3, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    EXPECT_FALSE(held(1));
    EXPECT_TRUE(held(2) && held(3));
}

// A caller that copies out into the stored row itself still holds that row:
// a touch never releases it under the caller, and the next touch drops it.
TEST_F(OpStoreBoundsTest, TheRowACallerPassesIsNotReleasedUnderIt) {
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = 7;
    row->entryStatus = IMGCHK_ROW_CREATE_AND_WAIT;
    observe([&] { ASSERT_EQ(addImageCheckOpEntry(row), 0); });
    now_ms += 10 * kSecond;
    int32_t result = -1;
    observe([&] { result = getImageCheckOpEntry(row); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(row->index, 7u);
    EXPECT_FALSE(held(7));
}

// Removal, release and re-insertion leave no stale note behind: an index
// removed and inserted again waits from its new insertion.
TEST_F(OpStoreBoundsTest, AnIndexRemovedAndInsertedAgainWaitsAfresh) {
    ASSERT_EQ(insert(1, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    now_ms += 9 * kSecond;
    ImageCheckOpEntry key = key_of(1);
    ASSERT_EQ(deleteImageCheckOpEntry(&key), 0);
    ASSERT_EQ(insert(1, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    now_ms += 9 * kSecond;
    EXPECT_TRUE(held(1));

    image_check_op_store_release();
    ASSERT_EQ(insert(1, IMGCHK_ROW_CREATE_AND_WAIT), 0);
    now_ms += 9 * kSecond;
    EXPECT_TRUE(held(1));
}

}  // namespace
