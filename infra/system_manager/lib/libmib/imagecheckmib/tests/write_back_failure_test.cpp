// The write handlers when the pending row store refuses a write-back that
// follows a successful lookup or insertion: the row is gone by the time the
// handler copies it back (failing_container.h makes the store's second
// lookup miss). RESERVE1 of the entry-status column reports it, removes the
// row it made for createAndGo and createAndWait and leaves the row otherwise;
// RESERVE2 of the image name answers genErr and never success.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "failing_container.h"
#include "fake_platform.h"
#include "image_check_mib.h"
#include "observed_output.h"

namespace {

using fake::observe;
using fake::Observed;

constexpr uint32_t kIndex = 7;
const char kStoredName[] = "/flash/images/stored.bin";

std::vector<oid> column_oid(oid column) {
    return {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990, 1, 1, 1, 1, column, kIndex};
}

void make_pending(int32_t entry_status) {
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = kIndex;
    row->entryStatus = entry_status;
    std::strcpy(row->imageName, kStoredName);
    ASSERT_EQ(addImageCheckOpEntry(row), 0);
}

std::optional<ImageCheckOpEntry> pending_row() {
    ImageCheckOpEntry copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.index = kIndex;
    int32_t result = 0;
    observe([&] { result = getImageCheckOpEntry(&copy); });
    if (result != 0) return std::nullopt;
    return copy;
}

void remove_pending() {
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = kIndex;
    deleteImageCheckOpEntry(&key);
}

int write_entry_status(int action, long value) {
    std::vector<oid> name = column_oid(4);
    return set_vorlanImageCheckEntryStatus(action, reinterpret_cast<u_char *>(&value), ASN_INTEGER, sizeof(value),
                                           nullptr, name.data(), name.size());
}

int write_image_name(int action, const std::string &uri) {
    std::vector<oid> name = column_oid(2);
    std::vector<u_char> value(uri.begin(), uri.end());
    return set_vorlanImageCheckImageName(action, value.data(), ASN_OCTET_STR, value.size(), nullptr, name.data(),
                                         name.size());
}

class WriteBackFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::miss_lookups_from(0);
        remove_pending();
        fake::reset();
    }
    void TearDown() override {
        fake::miss_lookups_from(0);
        remove_pending();
    }
};

struct Reserve1Case {
    const char *name;
    std::optional<int32_t> pending_before;  // entryStatus of the pending row, if any
    long value;
    bool row_kept;  // after RESERVE1, before the FREE that follows
};

TEST_F(WriteBackFailureTest, Reserve1ReportsItAndRemovesOnlyTheRowsOfCreates) {
    const std::string failed_line = "ERROR  set_vorlanImageCheckEntryStatus : Setting a new entry (index = 7) failed\n";
    const std::vector<Reserve1Case> cases = {
        {"createAndGo, new row", {}, IMGCHK_ROW_CREATE_AND_GO, false},
        {"createAndWait, new row", {}, IMGCHK_ROW_CREATE_AND_WAIT, false},
        {"active, new row", {}, IMGCHK_ROW_ACTIVE, true},
        {"notInService, new row", {}, IMGCHK_ROW_NOT_IN_SERVICE, true},
        {"active, pending row", IMGCHK_ROW_CREATE_AND_WAIT, IMGCHK_ROW_ACTIVE, true},
        {"notInService, pending row", IMGCHK_ROW_ACTIVE, IMGCHK_ROW_NOT_IN_SERVICE, true},
        {"destroy, pending row", IMGCHK_ROW_ACTIVE, IMGCHK_ROW_DESTROY, true},
    };
    for (const Reserve1Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_pending();
        if (c.pending_before) make_pending(*c.pending_before);
        fake::reset();

        // The handler's copy-out (a lookup that may miss for a new row) is
        // the first lookup; the write-back's is the second.
        fake::miss_lookups_from(2);
        int result = -1;
        const Observed seen = observe([&] { result = write_entry_status(RESERVE1, c.value); });
        EXPECT_EQ(fake::lookups_seen(), 2) << "the miss hit the write-back";
        fake::miss_lookups_from(0);

        EXPECT_EQ(result, SNMP_ERR_GENERR);
        EXPECT_TRUE(seen.out.ends_with(failed_line)) << seen.out;
        EXPECT_EQ(seen.err, "");
        const std::optional<ImageCheckOpEntry> row = pending_row();
        EXPECT_EQ(row.has_value(), c.row_kept);
        if (row && c.pending_before) {
            EXPECT_EQ(row->entryStatus, *c.pending_before) << "the failed write-back changed nothing";
            EXPECT_STREQ(row->imageName, kStoredName);
        }
        EXPECT_TRUE(fake::state().requests.empty());

        // The agent's FREE after the failed RESERVE1 removes what was kept.
        observe([&] { write_entry_status(FREE, c.value); });
        EXPECT_FALSE(pending_row().has_value());
    }
}

TEST_F(WriteBackFailureTest, ImageNameCopyBackFailureIsGenErrAndLeavesTheStoredName) {
    make_pending(IMGCHK_ROW_CREATE_AND_WAIT);
    fake::reset();
    fake::state().uri_path = "/flash/images/new.bin";
    const std::string uri = "flash:/images/new.bin";
    ASSERT_EQ(write_image_name(RESERVE1, uri), SNMP_ERR_NOERROR);

    fake::miss_lookups_from(2);  // the copy-out finds the row, the copy-back does not
    int result = -1;
    const Observed seen = observe([&] { result = write_image_name(RESERVE2, uri); });
    EXPECT_EQ(fake::lookups_seen(), 2) << "the miss hit the copy-back";
    fake::miss_lookups_from(0);

    EXPECT_EQ(result, SNMP_ERR_GENERR);
    ASSERT_FALSE(seen.trace.empty());
    EXPECT_EQ(seen.trace.back(),
              (fake::TraceLine{100, "setImageCheckOpEntry FAILED, returning GENERR from RESERVE2 of "
                                    "set_vorlanImageCheckImageName.\n"}));
    EXPECT_EQ(fake::state().uris_given, std::vector<std::string>{uri}) << "the conversion ran before the copy-back";
    const std::optional<ImageCheckOpEntry> row = pending_row();
    ASSERT_TRUE(row.has_value());
    EXPECT_STREQ(row->imageName, kStoredName);
    EXPECT_EQ(row->entryStatus, IMGCHK_ROW_CREATE_AND_WAIT);
}

}  // namespace
