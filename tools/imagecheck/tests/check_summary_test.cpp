// The summary columns as agents answer them: a whole row, a check in
// progress, an agent of an earlier version (no summary table), values of the
// wrong type or no DateAndTime, and listings walked column by column.
#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "check_summary.h"
#include "mib_objects.h"

namespace imagecheck {
namespace {

// Built from lists of single bytes, so the zeros at the end stay in the string. The cast is needed
// because 0xea doesn't fit a signed char and would be a narrowing error.
const std::string kStart = {0x07, static_cast<char>(0xea), 12, 25, 16, 44, 56, 7, '+', 0, 0};
const std::string kEnd = {0x07, static_cast<char>(0xea), 12, 25, 16, 44, 57, 2, '+', 0, 0};
// The two times differ by 500 ms: 56 s and 7 tenths against 57 s and 2 tenths, so a reader that
// dropped the tenths would fail both.
constexpr int64_t kStartMs = 1798217096700, kEndMs = 1798217097200;

Varbind value(oid column, uint32_t index, unsigned char type, long integer, std::string text = "") {
    return Varbind{summary_instance(column, index), type, integer, std::move(text)};
}

// Tests replace columns by position: 0 is the start time, 1 the end time, 2 and 3 the strict and
// loose counts, 4 the failure reason. A new order here must be followed in those indexes.
std::vector<Varbind> row(uint32_t index, std::string end, long strict, long loose, std::string reason) {
    return {value(kColStartTime, index, ASN_OCTET_STR, 0, kStart),
            value(kColEndTime, index, ASN_OCTET_STR, 0, std::move(end)),
            value(kColStrictCount, index, ASN_GAUGE, strict), value(kColLooseCount, index, ASN_GAUGE, loose),
            value(kColFailureReason, index, ASN_OCTET_STR, 0, std::move(reason))};
}

TEST(SummaryRow, ReadsWhatTheAgentAnswers) {
    CheckSummary s;
    ASSERT_EQ(summary_from_row(row(7, kEnd, 3, 2, ""), &s), "");
    EXPECT_TRUE(s.read);
    EXPECT_EQ(s.start_ms, kStartMs);
    EXPECT_EQ(s.end_ms, kEndMs);
    EXPECT_EQ(s.strict, 3u);
    EXPECT_EQ(s.loose, 2u);

    // The same object is filled again on purpose: the empty end time must clear the one left by
    // the row before.
    ASSERT_EQ(summary_from_row(row(7, "", 0, 0, ""), &s), "");  // in progress
    EXPECT_TRUE(s.read);
    EXPECT_EQ(s.start_ms, kStartMs);
    EXPECT_FALSE(s.end_ms);

    // The largest 32-bit unsigned value, which would turn into -1 if it passed through a signed
    // 32-bit integer.
    ASSERT_EQ(summary_from_row(row(7, kEnd, 4294967295L, 0, "unreadable image"), &s), "");
    EXPECT_EQ(s.strict, 4294967295u) << "a Gauge32 above 2^31";
    EXPECT_EQ(s.reason, "unreadable image");
}

// An SNMPv2 exception stands in the type of a varbind and isn't an error here: the result is "" as
// for success, and only the read flag tells that there is no summary.
TEST(SummaryRow, AnExceptionLeavesItUnread) {
    for (const unsigned char exception : {SNMP_NOSUCHOBJECT, SNMP_NOSUCHINSTANCE}) {
        std::vector<Varbind> values = row(7, kEnd, 1, 1, "");
        CheckSummary s;
        s.read = true;  // from an earlier read: cleared
        for (Varbind &v : values) v = Varbind{v.name, exception, 0, ""};
        EXPECT_EQ(summary_from_row(values, &s), "");
        EXPECT_FALSE(s.read);
        EXPECT_FALSE(s.start_ms);
        values = row(7, kEnd, 1, 1, "");
        // Four good columns and one exception must give the same as five exceptions.
        values[4] = Varbind{values[4].name, exception, 0, ""};  // one column only
        EXPECT_EQ(summary_from_row(values, &s), "");
        EXPECT_FALSE(s.read) << "a part of a row is no summary";
    }
}

// Each case swaps one column of a good row and compares the whole message. The last time has 13 as
// its month; its string is given a length of 8 because the literal contains zero bytes.
TEST(SummaryRow, RefusesWhatIsNoSummary) {
    const struct {
        const char *name;
        size_t at;
        Varbind replacement;
        const char *error;
    } cases[] = {
        {"a count as an INTEGER", 2, value(kColStrictCount, 7, ASN_INTEGER, 3),
         "an INTEGER for vorlanImageCheckStrictCount.7, not a Gauge32"},
        {"a time as a Gauge32", 0, value(kColStartTime, 7, ASN_GAUGE, 3),
         "a Gauge32 for vorlanImageCheckStartTime.7, not an OCTET STRING"},
        {"a time out of range", 1,
         value(kColEndTime, 7, ASN_OCTET_STR, 0, std::string("\x07\xea\x0d\x01\x00\x00\x00\x00", 8)),
         "vorlanImageCheckEndTime.7 = 07 ea 0d 01 00 00 00 00, which is no DateAndTime"},
    };
    for (const auto &c : cases) {
        std::vector<Varbind> values = row(7, kEnd, 1, 1, "");
        values[c.at] = c.replacement;
        CheckSummary s;
        EXPECT_EQ(summary_from_row(values, &s), c.error) << c.name;
        EXPECT_FALSE(s.read) << c.name;
    }
}

TEST(SummaryWalk, OnlyRowsWithEveryColumnGetASummary) {
    std::map<uint32_t, ListedCheck> checks;
    // Three listed checks for three outcomes: 1 gets every column, 2 lacks one, 3 gets none.
    for (uint32_t i : {1u, 2u, 3u}) checks[i] = ListedCheck{i, 2, "/a", {}};
    SummaryWalk walk;
    // Column outside, index inside, which is the order a walk delivers, so a row is complete only
    // after the last column.
    for (oid column : summary_list_columns()) {
        for (uint32_t i : {1u, 2u}) {
            if (i == 2 && column == kColLooseCount) continue;  // row 2 went away during the walks
            const bool count = column == kColStrictCount || column == kColLooseCount;
            const Varbind v = count ? value(column, i, ASN_GAUGE, i)
                                    : value(column, i, ASN_OCTET_STR, 0, column == kColEndTime ? kEnd : kStart);
            ASSERT_EQ(walk.add(column, i, v), "");
        }
    }
    // Summaries reach the listed checks here, when it's known which rows have every column.
    walk.finish(&checks);
    EXPECT_TRUE(checks[1].summary.read);
    EXPECT_EQ(checks[1].summary.end_ms, kEndMs);
    EXPECT_EQ(checks[1].summary.strict, 1u);
    EXPECT_FALSE(checks[2].summary.read);
    EXPECT_FALSE(checks[2].summary.start_ms) << "no part of an incomplete row is shown";
    EXPECT_FALSE(checks[3].summary.read) << "no summary table, or a row made after the walks";
    // A time column answered as an INTEGER is refused at once, with a text that isn't empty.
    EXPECT_NE(walk.add(kColStartTime, 1, value(kColStartTime, 1, ASN_INTEGER, 0)), "");
}

}  // namespace
}  // namespace imagecheck
