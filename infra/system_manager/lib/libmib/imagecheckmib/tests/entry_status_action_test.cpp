// ACTION of the entry-status column for notInService and createAndWait,
// whatever status the pending row holds: only a row that holds createAndWait
// is accepted (with its "Setting the entry" line); any other stored status is
// a genErr with no line after "Entry present". Neither sends a request or
// changes the store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "image_check_mib.h"
#include "observed_output.h"

namespace {

using fake::observe;
using fake::Observed;

constexpr uint32_t kIndex = 7;

std::vector<oid> status_oid() { return {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990, 1, 1, 1, 1, 4, kIndex}; }

void remove_pending() {
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = kIndex;
    deleteImageCheckOpEntry(&key);
}

void make_pending(int32_t entry_status) {
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = kIndex;
    row->entryStatus = entry_status;
    ASSERT_EQ(addImageCheckOpEntry(row), 0);
}

int32_t stored_status() {
    ImageCheckOpEntry copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.index = kIndex;
    int32_t result = -1;
    observe([&] { result = getImageCheckOpEntry(&copy); });
    EXPECT_EQ(result, 0) << "the pending row is still there";
    return copy.entryStatus;
}

struct ActionCase {
    long value;     // the value of the variable in ACTION
    int32_t stored; // entryStatus of the pending row
};

TEST(EntryStatusActionTest, NotInServiceAndCreateAndWaitAcceptOnlyAStoredCreateAndWait) {
    const std::string present = "DEBUG set_vorlanImageCheckEntryStatus : Entering ACTION \n"
                                "DEBUG : set_vorlanImageCheckEntryStatus : Entry present  (index = 7)\n";
    const std::string setting = "DEBUG : set_vorlanImageCheckEntryStatus : Setting the entry to  5 (index = 7 )\n";
    std::vector<ActionCase> cases;
    for (long value : {IMGCHK_ROW_NOT_IN_SERVICE, IMGCHK_ROW_CREATE_AND_WAIT}) {
        for (int32_t stored : {0, 1, 2, 3, 4, 5, 6, 7, -5, 0x05000000}) cases.push_back({value, stored});
    }
    for (const ActionCase &c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.value) + ", stored " + std::to_string(c.stored));
        remove_pending();
        make_pending(c.stored);
        fake::reset();

        long value = c.value;
        std::vector<oid> name = status_oid();
        int result = -1;
        const Observed seen = observe([&] {
            result = set_vorlanImageCheckEntryStatus(ACTION, reinterpret_cast<u_char *>(&value), ASN_INTEGER,
                                                     sizeof(value), nullptr, name.data(), name.size());
        });

        const bool accepted = c.stored == IMGCHK_ROW_CREATE_AND_WAIT;
        EXPECT_EQ(result, accepted ? SNMP_ERR_NOERROR : SNMP_ERR_GENERR);
        EXPECT_EQ(seen.out, accepted ? present + setting : present);
        EXPECT_EQ(seen.err, "");
        ASSERT_FALSE(seen.trace.empty());
        EXPECT_EQ(seen.trace.back().second, "calling indxobj_find with index=7 \n") << "no trace after the lookup";
        EXPECT_TRUE(fake::state().requests.empty());
        EXPECT_EQ(stored_status(), c.stored);
    }
    remove_pending();
}

}  // namespace
