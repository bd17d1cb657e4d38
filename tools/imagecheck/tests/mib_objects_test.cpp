// OIDs of the subtree under the build's enterprise number, and their names in
// messages.
#include <gtest/gtest.h>

#include "mib_objects.h"

namespace imagecheck {
namespace {

// Checks how object identifiers are built under the configured enterprise number, and how they are
// turned back into names for messages. The builders append a column and a check index to the
// subtree root kR; object_name goes the other way. The enum tests cover the words shown for
// numeric values.
const std::string kR = "1.3.6.1.4.1." + std::to_string(IMGCHK_ENTERPRISE_NUMBER) + ".9.99990";

TEST(MibObjects, OidsOfTheSubtree) {
    EXPECT_EQ(dotted(registration_oid()), kR);
    EXPECT_EQ(dotted(op_instance(kColImageName, 3)), kR + ".1.1.1.1.2.3");
    EXPECT_EQ(dotted(op_instance(kColEntryStatus, 4294967295u)), kR + ".1.1.1.1.4.4294967295");
    // A results prefix ends at the check index. One row's instance needs two more numbers, the
    // feature and capability indexes, which the name test below appends as 1002 and 3.
    EXPECT_EQ(dotted(results_of(kColDescr, 7)), kR + ".1.1.2.1.6.7");
    EXPECT_EQ(dotted(summary_instance(kColStartTime, 7)), kR + ".1.1.3.1.1.7");
    EXPECT_EQ(dotted(summary_instance(kColFailureReason, 4294967295u)), kR + ".1.1.3.1.5.4294967295");
}

struct NameCase {
    Oid name;
    std::string expected;
};

// A known column gives its name followed by whatever index numbers remain, or the bare name if
// none do. An unknown column inside the subtree and an OID outside it both fall back to dotted
// numbers.
TEST(MibObjects, ObjectNames) {
    Oid beside = registration_oid();
    beside.insert(beside.end(), {1, 1, 1, 1, 9, 1});  // no such column
    const NameCase cases[] = {
        {op_instance(kColImageName, 3), "vorlanImageCheckImageName.3"},
        {op_instance(kColStatus, 12), "vorlanImageCheckStatus.12"},
        {op_column(kColEntryStatus), "vorlanImageCheckEntryStatus"},
        {[] { Oid o = results_of(kColCapReq, 2); o.insert(o.end(), {1002, 3}); return o; }(),
         "vorlanImgChkCapReq.2.1002.3"},
        {summary_instance(kColEndTime, 9), "vorlanImageCheckEndTime.9"},
        {summary_column(kColLooseCount), "vorlanImageCheckLooseCount"},
        {beside, kR + ".1.1.1.1.9.1"},
        {{1, 3, 6, 1, 2, 1, 1, 3, 0}, "1.3.6.1.2.1.1.3.0"},
    };
    for (const NameCase &c : cases) EXPECT_EQ(object_name(c.name), c.expected);
}

TEST(MibObjects, SuffixAfter) {
    EXPECT_EQ(suffix_after({1, 2}, {1, 2, 3, 4}), (Oid{3, 4}));
    // An OID equal to the prefix matches with an empty suffix, which is a different result from no
    // match.
    EXPECT_EQ(suffix_after({1, 2}, {1, 2}), Oid{});
    // The 2 occurs later, but the prefix has to match position by position from the start.
    EXPECT_FALSE(suffix_after({1, 2}, {1, 3, 2}));
    EXPECT_FALSE(suffix_after({1, 2, 3}, {1, 2}));
}

TEST(MibObjects, EnumNames) {
    EXPECT_EQ(status_name(1), "inProgress");
    EXPECT_EQ(status_name(4), "failed");
    // Values on either side of the named range 1 to 4 keep their number in the text.
    EXPECT_EQ(status_name(0), "unknown(0)");
    EXPECT_EQ(status_name(5), "unknown(5)");
    EXPECT_EQ(requirement_name(1), "strict");
    EXPECT_EQ(requirement_name(3), "none");
    EXPECT_EQ(requirement_name(-1), "unknown(-1)");
    EXPECT_EQ(row_status_name(4), "createAndGo");
    EXPECT_EQ(row_status_name(6), "destroy");
}

}  // namespace
}  // namespace imagecheck
