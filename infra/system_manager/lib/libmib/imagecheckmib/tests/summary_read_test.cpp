// Reads of the summary table against the scripted fake channel: the request
// each read sends, how the answer OID is built from the reply, what each
// column answers (times as DateAndTime or nothing, counts as Gauge32, the
// reason within the column's size), and the reads that answer nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "cmi_channel.h"
#include "fake_platform.h"
#include "host_glue.h"
#include "image_check_mib.h"
#include "image_check_read_failure.h"
#include "imagecheckd_result.h"
#include "read_call.h"

namespace {

using fake::Arcs;
using fake::kUntouched;
using fake::Read;
using fake::operator+;

// The first argument picks the table: 3 is the summary table here, while the results table case
// further down uses 2.
Arcs column(oid c) { return fake::column_oid(3, c); }

// Holds only while the summary magics are consecutive and in column order from the start time:
// that one gives 1, the strict count 3 and the failure reason 5.
oid column_of(u_char magic) { return static_cast<oid>(magic - IMGCHK_MAGIC_STARTTIME + 1); }

// A summary as the service sends it; every number word in network order.
struct SummaryRow {
    // The tests fill this struct by position, as in {9, 3, kStarted, kEnded, ...}, so reordering
    // the fields would change what those rows mean.
    uint32_t index = 0;
    int32_t status = 0;
    // Zero stands for no time, in the start as in the end; the column then answers an empty value.
    uint64_t started_ms = 0;
    uint64_t ended_ms = 0;
    uint32_t strict = 0;
    uint32_t loose = 0;
    std::string reason;  // 255 bytes fill the field with no NUL
};

// Builds the record in a zeroed struct, so a reason shorter than its field ends in a NUL and
// whatever the row does not set goes out as zero.
std::vector<uint8_t> wire(const SummaryRow &row) {
    ImgChkSummaryEntry e;
    std::memset(&e, 0, sizeof(e));
    e.index = htonl(row.index);
    e.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(row.status)));
    // Each 64-bit time travels as two 32-bit words, each swapped on its own. kStarted,
    // 1798218245678, gives 418 in the high word and 2921915950 in the low one, so a reader that
    // drops the high word gets a wrong date.
    e.startedMsHigh = htonl(static_cast<uint32_t>(row.started_ms >> 32));
    e.startedMsLow = htonl(static_cast<uint32_t>(row.started_ms));
    e.endedMsHigh = htonl(static_cast<uint32_t>(row.ended_ms >> 32));
    e.endedMsLow = htonl(static_cast<uint32_t>(row.ended_ms));
    e.strictCount = htonl(row.strict);
    e.looseCount = htonl(row.loose);
    // The smaller of the two sizes bounds the copy: a longer reason is cut at the field, and one
    // of 255 bytes fills it and is followed directly by the byte set below.
    std::memcpy(e.reason, row.reason.data(), std::min(row.reason.size(), sizeof(e.reason)));
    e.unused[0] = 'Z';  // text after the field would show up in an unbounded read
    const auto *p = reinterpret_cast<const uint8_t *>(&e);
    return std::vector<uint8_t>(p, p + sizeof(e));
}

// A summary of `index` with nothing else set.
SummaryRow row_at(uint32_t index) {
    SummaryRow row;
    row.index = index;
    return row;
}

// Queues a successful reply: return code 0, a buffer handed over, and the bytes in it. It must run
// before the read it is meant for; with several reads, each takes its own reply in turn.
void answer_with(const SummaryRow &row) { fake::state().replies.push_back({0, true, wire(row)}); }

// The column's own OID comes from the magic while the requested OID is passed separately, so a
// getnext can start from another column or table than the one that answers.
Read read_summary(u_char magic, const Arcs &request, bool exact) {
    return fake::call_read(get_vorlanImageCheckSummaryTable, magic, column(column_of(magic)), request, exact,
                           nullptr);
}

// 2026-12-25 17:04:05.678 UTC and 2026-12-25 17:04:09.001 UTC.
constexpr uint64_t kStarted = 1798218245678ull;
constexpr uint64_t kEnded = 1798218249001ull;
// 2026 is 0x07ea, sent as two bytes, and 678 ms becomes 6 tenths of a second, cut and not rounded;
// the last three bytes are the zero offset from UTC. The braces list single characters because a
// string literal would end at the first zero byte.
const std::string kStartedValue = {'\x07', '\xea', 12, 25, 17, 4, 5, 6, '+', 0, 0};
const std::string kEndedValue = {'\x07', '\xea', 12, 25, 17, 4, 9, 0, '+', 0, 0};

// The raw bytes of an unsigned long in host order, so that a count can be compared as text like
// the other columns.
std::string gauge_bytes(u_long v) { return std::string(reinterpret_cast<const char *>(&v), sizeof(v)); }

class SummaryReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        // The failure mark belongs to the module and not to the fake platform, so it is cleared
        // separately; otherwise a failed read in one test would still show in the next.
        image_check_read_mark_clear();
    }
    // Runs after each test of the derived fixtures too, so the failure cases also check that a
    // refused or short reply gives its buffer back.
    void TearDown() override { EXPECT_EQ(fake::live_reply_buffers(), 0) << "a reply buffer was not released"; }
};

// --- the request ------------------------------------------------------------------

TEST_F(SummaryReadTest, RequestCarriesOnlyTheIndexInNetworkOrder) {
    // Every field is set, so anything the handler keeps from this first reply would show up as a
    // nonzero byte in the second request.
    SummaryRow previous{3, 4, kStarted, kEnded, 2, 1, "no such file"};
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "get" : "getnext");
        fake::reset();
        answer_with(previous);
        read_summary(IMGCHK_MAGIC_STRICTCOUNT, column(3) + Arcs{3}, true);
        answer_with(row_at(7));
        // The index has its top and bottom bytes set and differing, so a missing swap shows:
        // network order is 80 00 00 05, a little-endian host holds 05 00 00 80.
        read_summary(IMGCHK_MAGIC_STRICTCOUNT, column(3) + Arcs{0x80000005u}, exact);

        ASSERT_EQ(fake::state().requests.size(), 2u);
        const fake::Request &request = fake::state().requests[1];
        EXPECT_EQ(request.opcode, 7979u);
        EXPECT_EQ(request.msg_type, exact ? 1u : 2u);
        EXPECT_EQ(request.length_in, 288u);
        std::vector<uint8_t> expected(288, 0);  // nothing of the previous reply goes out again
        expected[0] = 0x80;
        expected[3] = 5;
        EXPECT_EQ(request.payload, expected);
        EXPECT_TRUE(request.reply_wanted);
        EXPECT_EQ(std::vector<uint32_t>(request.args, request.args + 5),
                  (std::vector<uint32_t>{0, 0, 956, mts_response_q, 5}));
    }
}

// --- the answer OID ---------------------------------------------------------------------

struct OidCase {
    const char *what;
    bool exact;
    Arcs request;
    // The index expected in the request. For a getnext it differs from reply_index, which proves
    // that the answer OID is built from the reply and not from the request.
    uint32_t index_sent;
    uint32_t reply_index;
    Arcs answer;
};

std::ostream &operator<<(std::ostream &os, const OidCase &c) { return os << c.what; }

class SummaryOidTest : public SummaryReadTest, public ::testing::WithParamInterface<OidCase> {};

TEST_P(SummaryOidTest, AnswerOidIsTheColumnAndTheRepliedIndex) {
    const OidCase &c = GetParam();
    answer_with(row_at(c.reply_index));

    const Read read = read_summary(IMGCHK_MAGIC_LOOSECOUNT, c.request, c.exact);

    ASSERT_EQ(fake::state().requests.size(), 1u);
    uint32_t sent;
    // The index is the first word of the payload, copied out because the payload is a plain byte
    // vector.
    std::memcpy(&sent, fake::state().requests[0].payload.data(), sizeof(sent));
    EXPECT_EQ(ntohl(sent), c.index_sent);
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.name, c.answer);
}

const Arcs kLoose = column(4);

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryOidTest,
    ::testing::Values(
        OidCase{"get of a held operation", true, kLoose + Arcs{7}, 7, 7, kLoose + Arcs{7}},
        OidCase{"getnext of the bare column", false, kLoose, 0, 1, kLoose + Arcs{1}},
        OidCase{"getnext of a row", false, kLoose + Arcs{5}, 5, 6, kLoose + Arcs{6}},
        OidCase{"getnext with extra arcs", false, kLoose + Arcs{5, 9}, 5, 6, kLoose + Arcs{6}},
        OidCase{"getnext from the column before", false, column(3) + Arcs{9}, 0, 2, kLoose + Arcs{2}},
        OidCase{"getnext from the results table", false, fake::column_oid(2, 6) + Arcs{9, 1, 2}, 0, 2,
                kLoose + Arcs{2}},
        OidCase{"get of the largest index", true, kLoose + Arcs{0xffffffffu}, 0xffffffffu, 0xffffffffu,
                kLoose + Arcs{4294967295u}}));

TEST_F(SummaryReadTest, ExactReadWithMoreArcsThanAnInstanceSendsNothing) {
    for (const Arcs &extra : {Arcs{7, 1}, Arcs{7, 1, 2}}) {
        const Arcs request = column(1) + extra;
        const Read read = read_summary(IMGCHK_MAGIC_STARTTIME, request, true);
        EXPECT_EQ(read.value, nullptr);
        EXPECT_EQ(read.name, request);
        EXPECT_EQ(read.var_len, kUntouched);
    }
    EXPECT_TRUE(fake::state().requests.empty());
    // An OID that cannot name an instance is simply absent, not a failed read, so the mark stays
    // clear and the agent has no genErr to report.
    EXPECT_FALSE(image_check_read_failed());
}

// --- the answer per column ------------------------------------------------------------

struct ColumnCase {
    const char *what;
    u_char magic;
    SummaryRow reply;
    std::string value;
};

std::ostream &operator<<(std::ostream &os, const ColumnCase &c) { return os << c.what; }

class SummaryColumnTest : public SummaryReadTest, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(SummaryColumnTest, AnswersTheColumnFromTheReply) {
    const ColumnCase &c = GetParam();
    answer_with(c.reply);

    const Read read = read_summary(c.magic, column(column_of(c.magic)) + Arcs{9}, true);

    // An empty column still answers a non-null pointer with length zero; null would mean that the
    // instance does not exist.
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), c.value);
    EXPECT_EQ(read.name, column(column_of(c.magic)) + Arcs{9});
    EXPECT_FALSE(image_check_read_failed());
}

// The strict count lies above 2^31 to expose a sign error, and the loose count has four different
// bytes to expose a wrong byte order.
const SummaryRow kFinished{9, 3, kStarted, kEnded, 0xfffffffeu, 0x01020304u, ""};
const SummaryRow kInProgress{9, 1, kStarted, 0, 0, 0, ""};

SummaryRow failed_with(std::string reason) { return SummaryRow{9, 4, kStarted, kEnded, 0, 0, std::move(reason)}; }

// 253 bytes of text and a two-byte sequence that the 254-byte column would split.
const std::string kSplitSequence = std::string(253, 'r') + "\xc3\xa9";

// The field holds 255 bytes and the column 254. With 253 letters and a two-byte sequence, byte 254
// would be half a character, so the answer stops at 253. With 252 letters the sequence ends
// exactly at 254 and stays, and only the final letter is dropped.
INSTANTIATE_TEST_SUITE_P(
    Columns, SummaryColumnTest,
    ::testing::Values(
        ColumnCase{"start time", IMGCHK_MAGIC_STARTTIME, kFinished, kStartedValue},
        ColumnCase{"end time", IMGCHK_MAGIC_ENDTIME, kFinished, kEndedValue},
        ColumnCase{"start time of a check in progress", IMGCHK_MAGIC_STARTTIME, kInProgress, kStartedValue},
        ColumnCase{"end time of a check in progress", IMGCHK_MAGIC_ENDTIME, kInProgress, ""},
        ColumnCase{"no start time", IMGCHK_MAGIC_STARTTIME, row_at(9), ""},
        ColumnCase{"strict count", IMGCHK_MAGIC_STRICTCOUNT, kFinished, gauge_bytes(0xfffffffeu)},
        ColumnCase{"loose count", IMGCHK_MAGIC_LOOSECOUNT, kFinished, gauge_bytes(0x01020304u)},
        ColumnCase{"no strict findings", IMGCHK_MAGIC_STRICTCOUNT, kInProgress, gauge_bytes(0)},
        ColumnCase{"reason of a check that did not fail", IMGCHK_MAGIC_FAILUREREASON, kFinished, ""},
        ColumnCase{"reason", IMGCHK_MAGIC_FAILUREREASON, failed_with("image not found: flash:images/x.img"),
                   "image not found: flash:images/x.img"},
        ColumnCase{"reason of 254 bytes", IMGCHK_MAGIC_FAILUREREASON, failed_with(std::string(254, 'r')),
                   std::string(254, 'r')},
        ColumnCase{"reason filling the field, cut to the column", IMGCHK_MAGIC_FAILUREREASON,
                   failed_with(std::string(255, 'r')), std::string(254, 'r')},
        ColumnCase{"reason cut before a sequence it would split", IMGCHK_MAGIC_FAILUREREASON,
                   failed_with(kSplitSequence), std::string(253, 'r')},
        ColumnCase{"reason whose sequence ends at the column", IMGCHK_MAGIC_FAILUREREASON,
                   failed_with(std::string(252, 'r') + "\xc3\xa9" + "s"), std::string(252, 'r') + "\xc3\xa9"}));

TEST_F(SummaryReadTest, CountsAreAnsweredAsTheAgentReadsAnInteger) {
    // The agent takes a value of sizeof(long) bytes as a long; 32-bit counts
    // past 2^31 must not come out negative on the 64-bit host.
    answer_with(SummaryRow{9, 3, kStarted, kEnded, 0x80000001u, 0, ""});
    const Read read = read_summary(IMGCHK_MAGIC_STRICTCOUNT, column(3) + Arcs{9}, true);
    ASSERT_NE(read.value, nullptr);
    ASSERT_EQ(read.var_len, sizeof(u_long));
    u_long value;
    std::memcpy(&value, read.value, sizeof(value));
    // The value is 2147483649; a 32-bit count widened with its sign would read 0xffffffff80000001
    // on a 64-bit host.
    EXPECT_EQ(value, 0x80000001ul);
}

// --- reads that answer nothing ------------------------------------------------------------

struct FailureCase {
    const char *what;
    // When false, no reply is queued, which is how the fake plays an absent service.
    bool service_present;
    fake::Reply reply;
    bool marks;  // the read failed: answered with genErr
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.what; }

class SummaryFailureTest : public SummaryReadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SummaryFailureTest, AnswersNothingAndLeavesTheOidAlone) {
    const FailureCase &c = GetParam();
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "get" : "getnext");
        fake::reset();
        // Cleared for each pass, since a mark left by the get would hide a getnext that fails to
        // set its own.
        image_check_read_mark_clear();
        if (c.service_present) fake::state().replies.push_back(c.reply);
        const Arcs request = column(5) + Arcs{7};

        const Read read = read_summary(IMGCHK_MAGIC_FAILUREREASON, request, exact);

        EXPECT_EQ(read.value, nullptr);
        EXPECT_EQ(read.name, request);
        EXPECT_EQ(read.var_len, kUntouched);
        // Exactly one request goes out in every case, so a failed read is not retried.
        EXPECT_EQ(fake::state().requests.size(), 1u);
        EXPECT_EQ(image_check_read_failed(), c.marks);
    }
}

// Takes the bytes by value, so shortening them leaves the shared kRow whole for the other cases.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

const std::vector<uint8_t> kRow = wire(failed_with("reason"));

// Only the missing row is an ordinary answer; everything else marks the read as failed. A refusal
// counts even when its buffer holds a complete row, and a reply shorter than the record is
// rejected even if the index arrived whole.
INSTANTIATE_TEST_SUITE_P(
    Replies, SummaryFailureTest,
    ::testing::Values(
        FailureCase{"no such row", true, {static_cast<int>(IMGCHKD_ERR_NOT_FOUND), false, {}}, false},
        FailureCase{"no service", false, {}, true},
        FailureCase{"timeout", true, {static_cast<int>(CMI_ERR_TIMEOUT), false, {}}, true},
        FailureCase{"no reply buffer", true, {0, false, {}}, true},
        FailureCase{"refused with a buffer", true, {static_cast<int>(IMGCHKD_ERR_INTERNAL), true, kRow}, true},
        FailureCase{"an older service that knows no such request", true,
                    {static_cast<int>(IMGCHKD_ERR_BAD_OPCODE), false, {}}, true},
        FailureCase{"a reply one byte short", true, {0, true, cut(kRow, sizeof(ImgChkSummaryEntry) - 1)}, true},
        FailureCase{"a reply of the index alone", true, {0, true, cut(kRow, 4)}, true},
        FailureCase{"an empty reply", true, {0, true, {}}, true}));

TEST_F(SummaryReadTest, LongReplyFillsTheRecordAndNoMore) {
    std::vector<uint8_t> long_reply = wire(failed_with("reason"));
    // Grows the reply past the record with filler letters. The reason's NUL lies inside the
    // record, so the text still ends there and none of the filler may appear.
    long_reply.resize(4096, 'e');
    fake::state().replies.push_back({0, true, long_reply});

    const Read read = read_summary(IMGCHK_MAGIC_FAILUREREASON, column(5) + Arcs{9}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), "reason");
}

TEST_F(SummaryReadTest, OtherMagicSetsAnEmptyDetail) {
    answer_with(kFinished);
    // Calls the handler directly because this magic is not a summary column and read_summary would
    // derive a wrong OID from it. A complete reply is queued, so the null answer comes from the
    // magic and not from a failed read.
    const Read read = fake::call_read(get_vorlanImageCheckSummaryTable, IMGCHK_MAGIC_CAPTEXT, column(1),
                                      column(1) + Arcs{9}, true, nullptr);
    EXPECT_EQ(read.value, nullptr);
    EXPECT_EQ(fake::state().details, (std::vector<std::string>{""}));
}

}  // namespace
