// Reads of the operation table against the scripted fake channel: the
// request each read sends, its trace lines, how the answer OID is built from
// the reply, what each column answers, and the reads that answer nothing.
//
// The reply record is module-static and outlives each test, so a test that
// depends on what the previous reply left in it makes that reply itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "read_call.h"
#include "host_glue.h"
#include "image_check_mib.h"

namespace {

using fake::Arcs;
using fake::kUntouched;
using fake::Read;
using fake::operator+;

constexpr oid kEnterprise = IMGCHK_ENTERPRISE_NUMBER;
using Lines = std::vector<std::pair<uint32_t, std::string>>;

// The top bit is set, so the same 32 bits read as a signed int give 2147483653 - 4294967296 =
// -2147483643. Its network-order bytes are 80 00 00 05.
constexpr uint32_t kBigIndex = 0x80000005u;  // 2^31 + 5

// The default arc lets a read with a foreign magic still use a well-formed OID, as
// OtherMagicSetsAnEmptyDetailAfterTheRequest does with IMGCHK_MAGIC_CAPTEXT.
oid column_of(u_char magic) {
    switch (magic) {
    case IMGCHK_MAGIC_IMAGENAME: return 2;
    case IMGCHK_MAGIC_STATUS: return 3;
    case IMGCHK_MAGIC_ENTRYSTATUS: return 4;
    default: return 9;  // a column the table does not have
    }
}

// This is the column prefix without an instance arc. Tests append the row with + Arcs{index}, or
// leave it off to ask for the bare column.
Arcs column_oid(u_char magic) { return fake::column_oid(1, column_of(magic)); }

// A reply record as the service sends it: index and status in network order,
// entryStatus as it is.
struct OpRow {
    // All values here are in host order, and wire() does the conversion. The short initialisers in
    // the tests fill the members in this order, so OpRow{7, 3, "a.bin", 1} means index 7, status
    // 3, that image and entry status 1; moving a member would silently change them.
    uint32_t index = 0;
    int32_t status = 0;
    std::string image;  // 255 characters fill the field with no NUL
    int32_t entry_status = 0;
    uint8_t filler = 0;
    uint8_t reserved[4] = {};
};

// Clearing the struct first gives each byte a known value, which matters because records are
// compared byte for byte. The copy of the name is capped at the field size, so 255 characters fill
// it with no terminator and the filler octet follows directly.
ImageCheckOpEntry host_record(const OpRow &row) {
    ImageCheckOpEntry e;
    std::memset(&e, 0, sizeof(e));
    e.index = row.index;
    e.status = row.status;
    std::memcpy(e.imageName, row.image.data(), std::min(row.image.size(), sizeof(e.imageName)));
    e.filler = row.filler;
    e.entryStatus = row.entry_status;
    std::memcpy(e.reserved, row.reserved, sizeof(e.reserved));
    return e;
}

std::vector<uint8_t> bytes_of(const ImageCheckOpEntry &e) {
    const auto *p = reinterpret_cast<const uint8_t *>(&e);
    return std::vector<uint8_t>(p, p + sizeof(e));
}

// Only index and status are swapped. Index 7 goes out as 00 00 00 07, whereas an entry status of 1
// stays 01 00 00 00 on a little-endian host.
std::vector<uint8_t> wire(const OpRow &row) {
    ImageCheckOpEntry e = host_record(row);
    e.index = htonl(e.index);
    e.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(e.status)));
    return bytes_of(e);
}

// The three parts are the channel's result, whether a reply buffer is handed back, and its bytes.
// Each read uses up one queued reply, so a test that reads three times queues three.
void answer_with(const std::vector<uint8_t> &bytes) { fake::state().replies.push_back({0, true, bytes}); }
void answer_with(const OpRow &row) { answer_with(wire(row)); }

// The registered name is always the column that belongs to the magic, while the request is free.
// That lets a test ask column 3 with an OID from column 2 or from above the table.
Read read_op(u_char magic, const Arcs &request, bool exact, WriteMethod *slot = nullptr) {
    return fake::call_read(get_vorlanImageCheckOpTable, magic, column_oid(magic), request, exact, slot);
}

// memcpy reads the value without assuming that the returned pointer is aligned for an int.
int32_t int_at(const u_char *value) {
    int32_t v;
    std::memcpy(&v, value, sizeof(v));
    return v;
}

// The bytes are copied back as they were sent, so index is still in network order and callers
// apply ntohl to it, while entryStatus can be compared directly. A payload shorter than the record
// leaves the rest zero.
ImageCheckOpEntry sent_record(const fake::Request &request) {
    ImageCheckOpEntry e;
    std::memset(&e, 0, sizeof(e));
    std::memcpy(&e, request.payload.data(), std::min(request.payload.size(), sizeof(e)));
    return e;
}

int write_handler_before(int, u_char *, u_char, size_t, u_char *, oid *, size_t) { return SNMP_ERR_NOERROR; }

// The buffer count is checked after each test in TearDown, so the refused and failed reads are
// covered too, without a check of their own.
class OpReadTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { EXPECT_EQ(fake::live_reply_buffers(), 0) << "a reply buffer was not released"; }
};

// --- the request --------------------------------------------------------------

TEST_F(OpReadTest, RequestCarriesTheIndexInNetworkOrderAndThePreviousReplyUntouched) {
    // Every field gets a nonzero value, so a field that was cleared or taken from somewhere else
    // would show in the byte comparison. The status must go out as 0x0a0b0c0d in host order,
    // because the reply was decoded in place and only the index is encoded again.
    OpRow previous;
    previous.index = 3;
    previous.status = 0x0a0b0c0d;
    previous.image = "/images/previous.bin";
    previous.entry_status = IMGCHK_ROW_CREATE_AND_WAIT;
    previous.filler = 0x99;
    previous.reserved[0] = 1;
    previous.reserved[3] = 4;
    answer_with(previous);
    read_op(IMGCHK_MAGIC_STATUS, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{3}, true);

    // This reply merely lets the second read finish. The test looks at the request, which was sent
    // before the reply arrived.
    answer_with(OpRow{7, 0, "", 0});
    read_op(IMGCHK_MAGIC_STATUS, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{7}, true);

    ASSERT_EQ(fake::state().requests.size(), 2u);
    const fake::Request &request = fake::state().requests[1];
    // The record as the previous reply left it (decoded to host order), with
    // only the index replaced, in network order.
    ImageCheckOpEntry expected = host_record(previous);
    expected.index = htonl(7);
    EXPECT_EQ(request.payload, bytes_of(expected));
    // Spelling out the four bytes pins the order independently of htonl, which the expected record
    // above was built with.
    EXPECT_EQ(std::vector<uint8_t>(request.payload.begin(), request.payload.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 7}));
}

struct RequestCase {
    bool exact;
    uint32_t msg_type;
};

std::ostream &operator<<(std::ostream &os, const RequestCase &c) { return os << (c.exact ? "get" : "getnext"); }

class OpRequestTest : public OpReadTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(OpRequestTest, UsesTheFixedChannelArguments) {
    // The queue is a global shared with the other tests. It is put back right after the read and
    // before the assertions, because a failing ASSERT would leave the test at once and skip the
    // restore.
    const uint32_t queue_before = mts_response_q;
    mts_response_q = 0x7e57;  // read at each call
    answer_with(OpRow{5, 0, "", 0});
    read_op(IMGCHK_MAGIC_IMAGENAME, column_oid(IMGCHK_MAGIC_IMAGENAME) + Arcs{5}, GetParam().exact);
    mts_response_q = queue_before;

    ASSERT_EQ(fake::state().requests.size(), 1u);
    const fake::Request &request = fake::state().requests[0];
    EXPECT_EQ(request.opcode, 7977u);
    EXPECT_EQ(request.msg_type, GetParam().msg_type);
    // The whole record travels in both directions of lookup: 4 index + 4 status + 255 name + 1
    // filler + 4 entry status + 4 reserved = 272 bytes.
    EXPECT_EQ(request.length_in, 272u);
    EXPECT_EQ(request.payload.size(), 272u);
    EXPECT_TRUE(request.reply_wanted);
    EXPECT_TRUE(request.reply_slot_was_null);
    // The fourth argument is the value put into mts_response_q just before the call, which shows
    // that the module reads the variable at call time and keeps no earlier copy.
    EXPECT_EQ(std::vector<uint32_t>(request.args, request.args + 5), (std::vector<uint32_t>{0, 0, 956, 0x7e57, 5}));
}

INSTANTIATE_TEST_SUITE_P(GetAndGetNext, OpRequestTest,
                         ::testing::Values(RequestCase{true, IMGCHK_MSG_GET}, RequestCase{false, IMGCHK_MSG_GETNEXT}));

// --- trace lines ----------------------------------------------------------------

TEST_F(OpReadTest, TracesEveryStepAtLevel101WithTheSwappedIndex) {
    // The calling line prints the index after htonl, so on a little-endian host 7 appears as
    // 0x07000000. The last line prints index and status after the reply has been decoded.
    answer_with(OpRow{7, 3, "a.bin", 1});

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read_op(IMGCHK_MAGIC_STATUS, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{7}, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const Lines expected = {
        {101, "Entering get_vorlanImageCheckOpTable\n"},
        {101, "Entering header_vorlanImageCheckOpEntry with index=7\n"},
        {101, "Now the index=7\n"},
        {101, "BEFORE  calling htonl  index=7 \n"},
        {101, "calling  MTS_OPC_CONFCHECK_IMAGE_CHECK with index=117440512 and msg_type=1\n"},  // 7 << 24
        {101, "Got back index=7 and status = 3 from MTS_OPC_CONFCHECK_IMAGE_CHECK\n"},
    };
    EXPECT_EQ(fake::history_lines(), expected);
    std::vector<std::string> texts;
    for (const auto &line : expected) texts.push_back(line.second);
    EXPECT_EQ(fake::printed_lines(), texts);
}

TEST_F(OpReadTest, ForeignPrefixIsTracedWithoutTheNowLine) {
    answer_with(OpRow{1, 0, "", 0});
    // The entry line prints 5, the arc at the instance position, before the prefix is compared.
    // The column arc does not match, so the 5 is not used: no line reports an accepted index, and
    // the request asks for the row after 0.
    const Arcs foreign = column_oid(IMGCHK_MAGIC_IMAGENAME) + Arcs{5};  // column 2 asked through column 3
    read_op(IMGCHK_MAGIC_STATUS, foreign, false);

    const Lines expected = {
        {101, "Entering get_vorlanImageCheckOpTable\n"},
        {101, "Entering header_vorlanImageCheckOpEntry with index=5\n"},
        {101, "BEFORE  calling htonl  index=0 \n"},
        {101, "calling  MTS_OPC_CONFCHECK_IMAGE_CHECK with index=0 and msg_type=2\n"},
        {101, "Got back index=1 and status = 0 from MTS_OPC_CONFCHECK_IMAGE_CHECK\n"},
    };
    EXPECT_EQ(fake::history_lines(), expected);
}

// Just the trace shows the index as signed. The request bytes and the answer OID must keep the
// full unsigned value, since a sign-extended arc would name a different row.
TEST_F(OpReadTest, IndexOf2To31OrMoreIsTracedNegativeAndCarriedUnsigned) {
    answer_with(OpRow{kBigIndex, 0, "", 0});
    const Read read = read_op(IMGCHK_MAGIC_STATUS, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{kBigIndex}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.name, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{2147483653u});
    ASSERT_EQ(fake::state().requests.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(fake::state().requests[0].payload.begin(),
                                   fake::state().requests[0].payload.begin() + 4),
              (std::vector<uint8_t>{0x80, 0, 0, 5}));
    const Lines expected = {
        {101, "Entering get_vorlanImageCheckOpTable\n"},
        {101, "Entering header_vorlanImageCheckOpEntry with index=-2147483643\n"},
        {101, "Now the index=-2147483643\n"},
        {101, "BEFORE  calling htonl  index=-2147483643 \n"},
        {101, "calling  MTS_OPC_CONFCHECK_IMAGE_CHECK with index=83886208 and msg_type=1\n"},  // 0x05000080
        {101, "Got back index=-2147483643 and status = 0 from MTS_OPC_CONFCHECK_IMAGE_CHECK\n"},
    };
    EXPECT_EQ(fake::history_lines(), expected);
}

// --- the answer OID ----------------------------------------------------------------

struct OidCase {
    // index_sent and reply_index are both in host order; the first is compared after ntohl and the
    // second is encoded by wire(). They differ in most cases, so an answer OID built from the
    // request would be noticed.
    const char *what;
    bool exact;
    Arcs request;
    uint32_t index_sent;
    uint32_t reply_index;
    Arcs answer;
};

std::ostream &operator<<(std::ostream &os, const OidCase &c) { return os << c.what; }

class OpOidTest : public OpReadTest, public ::testing::WithParamInterface<OidCase> {};

TEST_P(OpOidTest, AnswerOidIsTheColumnAndTheRepliedIndex) {
    const OidCase &c = GetParam();
    answer_with(OpRow{c.reply_index, 1, "x", 1});

    const Read read = read_op(IMGCHK_MAGIC_STATUS, c.request, c.exact);

    ASSERT_EQ(fake::state().requests.size(), 1u);
    const fake::Request &request = fake::state().requests[0];
    EXPECT_EQ(ntohl(sent_record(request).index), c.index_sent);
    EXPECT_EQ(request.msg_type, c.exact ? 1u : 2u);
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.name, c.answer);
}

// The column prefix that get and getnext are matched against. kRegistration below is the nine-arc
// root above the table, so it sorts before each column and matches none of them.
const Arcs kStatusColumn = column_oid(IMGCHK_MAGIC_STATUS);
const Arcs kRegistration = {1, 3, 6, 1, 4, 1, kEnterprise, 9, 99990};

// One arc after a matching column is taken as the index, and a bare column sends 0. With getnext
// further arcs are ignored, so 5.9 asks for the row after 5. A name outside the column sends 0
// however long it is, so the search starts at the first row. An exact get answered with row 8 for
// row 7 reports 8, because the reply decides the instance.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpOidTest,
    ::testing::Values(
        OidCase{"get of a known row", true, kStatusColumn + Arcs{7}, 7, 7, kStatusColumn + Arcs{7}},
        OidCase{"get answered with another row", true, kStatusColumn + Arcs{7}, 7, 8, kStatusColumn + Arcs{8}},
        OidCase{"get of the bare column", true, kStatusColumn, 0, 3, kStatusColumn + Arcs{3}},
        OidCase{"getnext of the bare column", false, kStatusColumn, 0, 1, kStatusColumn + Arcs{1}},
        OidCase{"getnext of a row", false, kStatusColumn + Arcs{5}, 5, 6, kStatusColumn + Arcs{6}},
        OidCase{"getnext with extra arcs", false, kStatusColumn + Arcs{5, 9}, 5, 6, kStatusColumn + Arcs{6}},
        OidCase{"getnext before the column", false, kRegistration, 0, 1, kStatusColumn + Arcs{1}},
        OidCase{"getnext from the column before", false, column_oid(IMGCHK_MAGIC_IMAGENAME) + Arcs{5}, 0, 1,
                kStatusColumn + Arcs{1}},
        OidCase{"getnext from a longer foreign oid", false, kRegistration + Arcs{1, 1, 1, 1, 2, 5, 6}, 0, 2,
                kStatusColumn + Arcs{2}},
        OidCase{"get of the largest index", true, kStatusColumn + Arcs{0xffffffffu}, 0xffffffffu, 0xffffffffu,
                kStatusColumn + Arcs{4294967295u}}));

// --- the answer per column -----------------------------------------------------------

struct ColumnCase {
    const char *what;
    u_char magic;
    OpRow reply;
    size_t var_len;
    std::string value;  // for the two integer columns, the 4 bytes as answered
};

std::ostream &operator<<(std::ostream &os, const ColumnCase &c) { return os << c.what; }

// The expected text holds the integer's bytes in host order, so on a little-endian host 0x01020304
// becomes 04 03 02 01.
std::string int_bytes(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof(v)); }

// Four different bytes make a missing or an extra swap visible. The status travels as 01 02 03 04
// and the entry status as 04 03 02 01, yet both must be answered as 0x01020304. The index is 9
// because the column test asks for row 9.
OpRow row_with_image(std::string image) {
    OpRow row{9, 0x01020304, std::move(image), 0x01020304};
    // Text in the bytes after the field would show up in an unbounded read.
    row.filler = 'Z';
    return row;
}

class OpColumnTest : public OpReadTest, public ::testing::WithParamInterface<ColumnCase> {};

// The value is compared over var_len bytes and not up to a terminator, since a full name field has
// none.
TEST_P(OpColumnTest, AnswersTheColumnFromTheReply) {
    const ColumnCase &c = GetParam();
    answer_with(c.reply);

    const Read read = read_op(c.magic, column_oid(c.magic) + Arcs{9}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.var_len, c.var_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(read.value), read.var_len), c.value);
}

// 254 characters leave room for a terminator, while 255 leave none and the filler 'Z' comes next.
// A length taken by searching for the terminator alone would run past 255 in that last case.
INSTANTIATE_TEST_SUITE_P(
    Columns, OpColumnTest,
    ::testing::Values(
        // status is converted from network order, entryStatus is used as it came.
        ColumnCase{"status", IMGCHK_MAGIC_STATUS, row_with_image("a"), 4, int_bytes(0x01020304)},
        ColumnCase{"entry status", IMGCHK_MAGIC_ENTRYSTATUS, row_with_image("a"), 4, int_bytes(0x01020304)},
        ColumnCase{"image name", IMGCHK_MAGIC_IMAGENAME, row_with_image("/flash/image.bin"), 16, "/flash/image.bin"},
        ColumnCase{"empty image name", IMGCHK_MAGIC_IMAGENAME, row_with_image(""), 0, ""},
        ColumnCase{"image name of 254", IMGCHK_MAGIC_IMAGENAME, row_with_image(std::string(254, 'n')), 254,
                   std::string(254, 'n')},
        ColumnCase{"image name without nul", IMGCHK_MAGIC_IMAGENAME, row_with_image(std::string(255, 'n')), 255,
                   std::string(255, 'n')}));

TEST_F(OpReadTest, EntryStatusTravelsInHostOrderBothWays) {
    // active (1) arrives as the bytes 01 00 00 00 and is answered as 1.
    std::vector<uint8_t> bytes = wire(OpRow{2, 0, "", 0});
    // Just the lowest byte of the field is set, which makes 1 on a little-endian host. A
    // network-order conversion would have turned it into 0x01000000.
    bytes[offsetof(ImageCheckOpEntry, entryStatus)] = 1;
    answer_with(bytes);
    const Read read = read_op(IMGCHK_MAGIC_ENTRYSTATUS, column_oid(IMGCHK_MAGIC_ENTRYSTATUS) + Arcs{2}, true);
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(int_at(read.value), 1);

    // ... and goes out again as it is with the next request.
    answer_with(OpRow{2, 0, "", 0});
    read_op(IMGCHK_MAGIC_ENTRYSTATUS, column_oid(IMGCHK_MAGIC_ENTRYSTATUS) + Arcs{2}, true);
    // The second request still carries the 1 from the first reply. The 0 in the second reply
    // arrives only after this request has gone out.
    EXPECT_EQ(sent_record(fake::state().requests[1]).entryStatus, 1);
}

// --- reply length --------------------------------------------------------------------

TEST_F(OpReadTest, ShortReplyLeavesTheRestOfTheRecordAsBefore) {
    // This full reply fills the shared record, so the test knows which name and entry status the
    // later short replies leave behind.
    answer_with(OpRow{4, 2, "first.bin", IMGCHK_ROW_ACTIVE});
    read_op(IMGCHK_MAGIC_STATUS, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{4}, true);

    // 8 bytes: index and status only.
    std::vector<uint8_t> short_reply = wire(OpRow{9, 6, "", 0});
    // Cutting the record after 8 bytes drops the empty name and the zero entry status that wire()
    // put there, so neither may show up in the answers below.
    short_reply.resize(8);
    answer_with(short_reply);
    Read read = read_op(IMGCHK_MAGIC_STATUS, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{9}, true);
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(int_at(read.value), 6);
    EXPECT_EQ(read.name, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{9});

    // Each read sends a request of its own, so the same short reply is queued again for the name
    // and once more for the entry status.
    answer_with(short_reply);
    read = read_op(IMGCHK_MAGIC_IMAGENAME, column_oid(IMGCHK_MAGIC_IMAGENAME) + Arcs{9}, true);
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(read.value), read.var_len), "first.bin");

    answer_with(short_reply);
    read = read_op(IMGCHK_MAGIC_ENTRYSTATUS, column_oid(IMGCHK_MAGIC_ENTRYSTATUS) + Arcs{9}, true);
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(int_at(read.value), IMGCHK_ROW_ACTIVE);
}

TEST_F(OpReadTest, LongReplyFillsTheRecordAndNoMore) {
    std::vector<uint8_t> long_reply = wire(OpRow{5, 8, "long.bin", IMGCHK_ROW_ACTIVE});
    // The reply is stretched from 272 to 4096 bytes, and the 0xee bytes past the record must not
    // change the index or the name that is answered.
    long_reply.resize(4096, 0xee);
    answer_with(long_reply);

    const Read read = read_op(IMGCHK_MAGIC_IMAGENAME, column_oid(IMGCHK_MAGIC_IMAGENAME) + Arcs{5}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(read.value), read.var_len), "long.bin");
    EXPECT_EQ(read.name, column_oid(IMGCHK_MAGIC_IMAGENAME) + Arcs{5});
}

// When service_present is false no reply is queued at all, and the reply member of the case is
// ignored.
struct FailureCase {
    const char *what;
    bool service_present;
    fake::Reply reply;
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.what; }

class OpFailureTest : public OpReadTest, public ::testing::WithParamInterface<FailureCase> {};

// The read must fail without touching its outputs: null value, the request OID unchanged and
// var_len still at the marker set before the call. The request itself was sent, so the failure
// lies in the answer and not in the lookup.
TEST_P(OpFailureTest, AnswersNothingAndLeavesTheOidAlone) {
    if (GetParam().service_present) fake::state().replies.push_back(GetParam().reply);
    const Arcs request = column_oid(IMGCHK_MAGIC_STATUS) + Arcs{7};

    const Read read = read_op(IMGCHK_MAGIC_STATUS, request, false);

    EXPECT_EQ(read.value, nullptr);
    EXPECT_EQ(read.name, request);
    EXPECT_EQ(read.var_len, kUntouched);
    EXPECT_EQ(fake::state().requests.size(), 1u);
    EXPECT_TRUE(fake::state().details.empty());
    const Lines lines = fake::history_lines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 succeeds only if the line starts with this text. Having the calling
    // line last shows that a failed read does not report an index or status it never received.
    EXPECT_EQ(lines.back().second.rfind("calling  MTS_OPC_CONFCHECK_IMAGE_CHECK", 0), 0u) << lines.back().second;
}

// A result of 0 without a buffer counts as a failure too. The refusal that does bring a buffer has
// a valid record in it, which must be neither answered nor leaked; the fixture's TearDown counts
// the buffers left.
INSTANTIATE_TEST_SUITE_P(
    Replies, OpFailureTest,
    ::testing::Values(FailureCase{"no reply buffer", true, {0, false, {}}},
                      FailureCase{"refused with a buffer", true, {7, true, wire(OpRow{7, 1, "x", 1})}},
                      FailureCase{"refused without a buffer", true, {7, false, {}}},
                      FailureCase{"no service", false, {}}));

// --- lookups that send nothing ----------------------------------------------------------

class OpTooLongTest : public OpReadTest, public ::testing::WithParamInterface<Arcs> {};

// An exact get cannot match a name longer than column plus index, so the module stops before the
// channel call, whereas getnext accepts such a name. The write method is set all the same, so it
// must be chosen before the lookup gives up. The traced 7 is the arc after the column, not the
// last arc.
TEST_P(OpTooLongTest, ExactLookupWithTwoOrMoreArcsAfterTheColumnSendsNothing) {
    const Arcs request = column_oid(IMGCHK_MAGIC_ENTRYSTATUS) + GetParam();

    const Read read = read_op(IMGCHK_MAGIC_ENTRYSTATUS, request, true);

    EXPECT_EQ(read.value, nullptr);
    EXPECT_EQ(read.name, request);
    EXPECT_EQ(read.var_len, kUntouched);
    EXPECT_TRUE(fake::state().requests.empty());
    EXPECT_EQ(read.write_method, set_vorlanImageCheckEntryStatus);
    const Lines expected = {
        {101, "Entering get_vorlanImageCheckOpTable\n"},
        {101, "Entering header_vorlanImageCheckOpEntry with index=7\n"},
    };
    EXPECT_EQ(fake::history_lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(ExtraArcs, OpTooLongTest, ::testing::Values(Arcs{7, 1}, Arcs{7, 1, 2}));

// --- write handler and other magics -------------------------------------------------------

struct SlotCase {
    u_char magic;
    WriteMethod *expected;  // null: the slot keeps what it held
};

std::ostream &operator<<(std::ostream &os, const SlotCase &c) { return os << "magic " << int(c.magic); }

class OpSetLookupTest : public OpReadTest, public ::testing::WithParamInterface<SlotCase> {};

// The agent needs the write method even when the read finds nothing, because a SET on a row that
// does not exist yet is how a row gets created.
TEST_P(OpSetLookupTest, UnknownRowStillNamesTheWriteHandler) {
    fake::state().replies.push_back({1, false, {}});  // the service knows no such row

    const Read read = read_op(GetParam().magic, column_oid(GetParam().magic) + Arcs{7}, true, write_handler_before);

    EXPECT_EQ(read.value, nullptr);
    // For the status column the slot must still hold the handler that was there before the call;
    // it is neither replaced nor cleared.
    EXPECT_EQ(read.write_method, GetParam().expected != nullptr ? GetParam().expected : write_handler_before);
}

INSTANTIATE_TEST_SUITE_P(Columns, OpSetLookupTest,
                         ::testing::Values(SlotCase{IMGCHK_MAGIC_IMAGENAME, set_vorlanImageCheckImageName},
                                           SlotCase{IMGCHK_MAGIC_ENTRYSTATUS, set_vorlanImageCheckEntryStatus},
                                           SlotCase{IMGCHK_MAGIC_STATUS, nullptr}));

// An unknown magic is noticed only after the row has been fetched, so the request still goes out
// and its reply is consumed. The failure then sets an empty detail text, which the failed channel
// reads in OpFailureTest do not.
TEST_F(OpReadTest, OtherMagicSetsAnEmptyDetailAfterTheRequest) {
    answer_with(OpRow{7, 1, "x", 1});

    const Read read = read_op(IMGCHK_MAGIC_CAPTEXT, column_oid(IMGCHK_MAGIC_CAPTEXT) + Arcs{7}, true);

    EXPECT_EQ(read.value, nullptr);
    EXPECT_EQ(read.var_len, kUntouched);
    EXPECT_EQ(fake::state().details, (std::vector<std::string>{""}));
    // The call log is filtered down to these two names so that other recorded calls do not disturb
    // the comparison of their order.
    std::vector<std::string> order;
    for (const std::string &call : fake::state().calls)
        if (call == "cmi_req_resp" || call == "snmp_set_detail") order.push_back(call);
    EXPECT_EQ(order, (std::vector<std::string>{"cmi_req_resp", "snmp_set_detail"}));
}

}  // namespace
