// Reads of the results table against the scripted fake channel: the key
// parsed from the request OID, the request and its trace lines, the answer
// OID taken from the reply's keys, what each column answers (the name
// lookup, the joined description, texts that fill their area without a NUL)
// and the reads that answer nothing.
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

// Needed for the one request OID spelled out by hand, which stops before the column.
constexpr oid kEnterprise = IMGCHK_ENTERPRISE_NUMBER;
using Lines = std::vector<std::pair<uint32_t, std::string>>;


// The columns of the results table only. IMGCHK_MAGIC_STATUS, which the last test passes, falls to
// the default and so names column 9.
oid column_of(u_char magic) {
    switch (magic) {
    case IMGCHK_MAGIC_FEATURENAME: return 3;
    case IMGCHK_MAGIC_CAPTEXT: return 4;
    case IMGCHK_MAGIC_CAPREQ: return 5;
    case IMGCHK_MAGIC_DESCR: return 6;
    default: return 9;  // a column the table does not have
    }
}

Arcs column_oid(u_char magic) { return fake::column_oid(2, column_of(magic)); }

// Host order throughout. The defaulted comparison lets a test check all three numbers in one
// expectation.
struct Key {
    uint32_t index, feature, cap;
    bool operator==(const Key &) const = default;
};

// A results row in host order. A text as long as its area fills it with no
// NUL.
struct ResultRow {
    Key key{};
    std::string feature_name;
    std::string cap_text;
    int32_t cap_req = 0;
    std::string descr;
    std::string detail;
};

// Clearing first pads a short text with NULs. A text of the full size leaves no room for one,
// which the tests of unterminated texts rely on, and a longer text is cut at the area's end.
void put_text(char *field, size_t size, const std::string &text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size));
}

// The row as the service sends it: the four number words in network order.
std::vector<uint8_t> wire(const ResultRow &row) {
    ImgChkResultsEntry e;
    // Clears the padding between the fields as well. Whole records are compared byte by byte with
    // what was sent, so stray padding would make that comparison fail at random.
    std::memset(&e, 0, sizeof(e));
    e.index = htonl(row.key.index);
    e.featureIndex = htonl(row.key.feature);
    e.capIndex = htonl(row.key.cap);
    put_text(e.featureName, sizeof(e.featureName), row.feature_name);
    put_text(e.capText, sizeof(e.capText), row.cap_text);
    // The casts carry a negative number through htonl by its bit pattern: -3 travels as 0xfffffffd
    // in network order.
    e.capReq = static_cast<int32_t>(htonl(static_cast<uint32_t>(row.cap_req)));
    put_text(e.descrText, sizeof(e.descrText), row.descr);
    put_text(e.detailText, sizeof(e.detailText), row.detail);
    const auto *p = reinterpret_cast<const uint8_t *>(&e);
    return std::vector<uint8_t>(p, p + sizeof(e));
}

// Queues a successful reply, so it has to come before the read that is to receive it. Two calls
// serve two reads, in order.
void answer_with(const std::vector<uint8_t> &bytes) { fake::state().replies.push_back({0, true, bytes}); }
void answer_with(const ResultRow &row) { answer_with(wire(row)); }

// Only its address matters. It fills the agent's slot before the call, and finding it there
// afterwards shows that the handler left the slot alone.
int write_handler_before(int, u_char *, u_char, size_t, u_char *, oid *, size_t) { return SNMP_ERR_NOERROR; }

// The column always follows from the magic, as it would in the agent's object row, while the
// request OID is free to have another prefix or length.
Read read_results(u_char magic, const Arcs &request, bool exact) {
    return fake::call_read(get_vorlanImgChkResultsTable, magic, column_oid(magic), request, exact,
                           write_handler_before);
}

// Copies the payload instead of casting it, so alignment does not matter, and a payload shorter
// than the record leaves the remaining fields zero.
ImgChkResultsEntry sent_record(const fake::Request &request) {
    ImgChkResultsEntry e;
    std::memset(&e, 0, sizeof(e));
    std::memcpy(&e, request.payload.data(), std::min(request.payload.size(), sizeof(e)));
    return e;
}

// Back to host order, to compare directly with the arcs of a request OID.
Key sent_key(const fake::Request &request) {
    const ImgChkResultsEntry e = sent_record(request);
    return {ntohl(e.index), ntohl(e.featureIndex), ntohl(e.capIndex)};
}

class ResultsReadTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // Runs after every test built on this fixture, so the failure cases are held to releasing
    // their reply buffers just as the successful reads are.
    void TearDown() override { EXPECT_EQ(fake::live_reply_buffers(), 0) << "a reply buffer was not released"; }
};

// --- the key from the request OID ---------------------------------------------

struct ParseCase {
    const char *what;
    bool exact;
    Arcs request;
    Key key;
};

std::ostream &operator<<(std::ostream &os, const ParseCase &c) { return os << c.what; }

// Deriving from ResultsReadTest gives each parameter its own fake reset and buffer check.
class ResultsParseTest : public ResultsReadTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ResultsParseTest, SendsTheKeyOfTheRequestOid) {
    // Any complete row will do: the reply only lets the read finish, and the checks look at the
    // request alone.
    answer_with(ResultRow{{1, 1, 1}, "f", "c", 1, "d", "e"});

    read_results(IMGCHK_MAGIC_CAPTEXT, GetParam().request, GetParam().exact);

    ASSERT_EQ(fake::state().requests.size(), 1u);
    EXPECT_EQ(sent_key(fake::state().requests[0]), GetParam().key);
    // The message type is what tells the service which kind of read this is: 1 asks for the row
    // itself, 2 for the next one.
    EXPECT_EQ(fake::state().requests[0].msg_type, GetParam().exact ? 1u : 2u);
}

const Arcs kCapText = column_oid(IMGCHK_MAGIC_CAPTEXT);
const Arcs kFeatureName = column_oid(IMGCHK_MAGIC_FEATURENAME);

// GET uses the arcs only when there are exactly three and otherwise sends 0, 0, 0. GETNEXT needs
// the column's prefix, then takes up to three arcs, fills the missing ones with 0 and drops the
// surplus. So the arcs 5, 7 give 0, 0, 0 for GET but 5, 7, 0 for GETNEXT.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultsParseTest,
    ::testing::Values(
        ParseCase{"get, bare column", true, kCapText, {0, 0, 0}},
        ParseCase{"get, 2 arcs", true, kCapText + Arcs{5, 7}, {0, 0, 0}},
        ParseCase{"get, 3 arcs", true, kCapText + Arcs{5, 7, 9}, {5, 7, 9}},
        ParseCase{"get, 4 arcs", true, kCapText + Arcs{5, 7, 9, 1}, {0, 0, 0}},
        // GET takes three arcs after the column's length without comparing
        // the prefix.
        ParseCase{"get, 3 arcs, other prefix", true, kFeatureName + Arcs{5, 7, 9}, {5, 7, 9}},
        ParseCase{"get, arcs of 2^31 and more", true, kCapText + Arcs{0x80000000u, 0xffffffffu, 0x80000001u},
                  {0x80000000u, 0xffffffffu, 0x80000001u}},
        ParseCase{"getnext, bare column", false, kCapText, {0, 0, 0}},
        ParseCase{"getnext, 1 arc", false, kCapText + Arcs{5}, {5, 0, 0}},
        ParseCase{"getnext, 2 arcs", false, kCapText + Arcs{5, 7}, {5, 7, 0}},
        ParseCase{"getnext, 3 arcs", false, kCapText + Arcs{5, 7, 9}, {5, 7, 9}},
        ParseCase{"getnext, 4 arcs", false, kCapText + Arcs{5, 7, 9, 1}, {5, 7, 9}},
        ParseCase{"getnext, other prefix", false, kFeatureName + Arcs{5, 7, 9}, {0, 0, 0}},
        ParseCase{"getnext, shorter than the column", false, Arcs{1, 3, 6, 1, 4, 1, kEnterprise, 9}, {0, 0, 0}}));

// --- the request and its trace lines ------------------------------------------------

TEST_F(ResultsReadTest, RequestCarriesTheKeyInNetworkOrderAndThePreviousReplyUntouched) {
    // Every field is non-empty or non-zero, so whatever the module keeps from this reply can be
    // seen in the next request.
    const ResultRow previous{{4, 5, 6}, "feature", "capability", -3, "description", "detail"};
    answer_with(previous);
    read_results(IMGCHK_MAGIC_CAPTEXT, kCapText + Arcs{4, 5, 6}, true);

    // This reply arrives after the request under test has gone out, so its empty texts must not
    // show up in the payload.
    answer_with(ResultRow{{1, 2, 3}, "", "", 0, "", ""});
    read_results(IMGCHK_MAGIC_CAPTEXT, kCapText + Arcs{1, 2, 3}, true);

    ASSERT_EQ(fake::state().requests.size(), 2u);
    const fake::Request &request = fake::state().requests[1];
    EXPECT_EQ(request.opcode, 7978u);
    EXPECT_EQ(request.msg_type, 1u);
    // The whole record is sent, not just the keys: 12 bytes of keys, two texts of 255, 2 of
    // padding, 4 for capReq, texts of 255 and 512, and 1 of padding.
    EXPECT_EQ(request.length_in, 1296u);
    EXPECT_TRUE(request.reply_wanted);
    EXPECT_TRUE(request.reply_slot_was_null);
    EXPECT_EQ(std::vector<uint32_t>(request.args, request.args + 5),
              (std::vector<uint32_t>{0, 0, 956, mts_response_q, 5}));

    // The previous reply as decoded (capReq in host order), with the new key
    // in network order.
    std::vector<uint8_t> expected = wire(previous);
    // Edits a struct copy so that the fields are found by name rather than by byte offset. The
    // keys 4, 5, 6 of the previous reply give way to 1, 2, 3 and the texts stay.
    ImgChkResultsEntry e;
    std::memcpy(&e, expected.data(), sizeof(e));
    e.index = htonl(1);
    e.featureIndex = htonl(2);
    e.capIndex = htonl(3);
    e.capReq = -3;
    std::memcpy(expected.data(), &e, sizeof(e));
    EXPECT_EQ(request.payload, expected);
}

TEST_F(ResultsReadTest, TracesTheRequestInNetworkOrderAndTheReplyInHostOrder) {
    answer_with(ResultRow{{6, 8, 10}, "f", "cap", 2, "d", "e"});

    // The trace has to go through the platform's own calls, which the fake records. Anything
    // written straight to the process's streams would be caught here.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read_results(IMGCHK_MAGIC_CAPTEXT, kCapText + Arcs{1, 2, 3}, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The request is traced after its keys were converted, so these numbers hold on a
    // little-endian host. The reply is traced after decoding and shows 6, 8, 10 as they are.
    const Lines expected = {
        {101, "Entering get_vorlanImgChkResultsTable\n"},
        // 1 << 24, 2 << 24, 3 << 24
        {101,
         "calling  MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT with index=16777216  featureIndex=33554432 and "
         "capIndex=50331648\n"},
        {101,
         "got back from  MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT index=6  featureIndex=8 and capIndex=10, cap Req=2\n"},
    };
    EXPECT_EQ(fake::history_lines(), expected);
    std::vector<std::string> texts;
    for (const auto &line : expected) texts.push_back(line.second);
    // The same texts must also reach the print call, whole and in the same order; only the history
    // carries a level.
    EXPECT_EQ(fake::printed_lines(), texts);
}

TEST_F(ResultsReadTest, KeysOf2To31OrMoreAreTracedNegative) {
    // The trace prints the keys as signed numbers: 0x80000000 becomes -2147483648 and 0xffffffff
    // becomes -1. This concerns the trace only, since the answer OID keeps such keys as large
    // unsigned arcs.
    answer_with(ResultRow{{0x80000000u, 0xffffffffu, 1}, "", "", -1, "", ""});

    read_results(IMGCHK_MAGIC_CAPREQ, column_oid(IMGCHK_MAGIC_CAPREQ), false);

    const Lines lines = fake::history_lines();
    // The entry line, the request line and the reply line; the last is the one read below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].second,
              "got back from  MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT index=-2147483648  featureIndex=-1 and "
              "capIndex=1, cap Req=-1\n");
}

// --- the answer OID -------------------------------------------------------------------

struct OidCase {
    const char *what;
    bool exact;
    Arcs request;
    // The row the service returns. It may differ from the one requested, and then the answer OID
    // must follow the reply.
    Key reply;
};

std::ostream &operator<<(std::ostream &os, const OidCase &c) { return os << c.what; }

class ResultsOidTest : public ResultsReadTest, public ::testing::WithParamInterface<OidCase> {};

TEST_P(ResultsOidTest, AnswerOidIsTheColumnAndTheRepliedKeys) {
    const OidCase &c = GetParam();
    // The text is the same in every case, so value and length are fixed and only the OID varies.
    answer_with(ResultRow{c.reply, "f", "capability text", 1, "d", "e"});

    const Read read = read_results(IMGCHK_MAGIC_CAPTEXT, c.request, c.exact);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), "capability text");
    EXPECT_EQ(read.var_len, 15u);
    // Built from the column and the reply's keys alone, with nothing taken from the request. A
    // GETNEXT walk depends on this, because the agent continues from the OID it gets back.
    EXPECT_EQ(read.name, (kCapText + Arcs{c.reply.index, c.reply.feature, c.reply.cap}));
    EXPECT_EQ(read.write_method, write_handler_before) << "the results table names no write handler";
}

// A GET for 5.7.9 answered with row 6.8.10 is returned as 6.8.10: the handler does not hold the
// reply against the request. A GET with two arcs still answers too, since it sends the key 0, 0, 0
// and takes whatever row comes back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultsOidTest,
    ::testing::Values(OidCase{"get of a known row", true, kCapText + Arcs{5, 7, 9}, {5, 7, 9}},
                      OidCase{"get answered with another row", true, kCapText + Arcs{5, 7, 9}, {6, 8, 10}},
                      OidCase{"get with two arcs", true, kCapText + Arcs{5, 7}, {1, 1, 1}},
                      OidCase{"getnext of the bare column", false, kCapText, {1, 1, 1}},
                      OidCase{"getnext with four arcs", false, kCapText + Arcs{5, 7, 9, 1}, {5, 7, 10}},
                      OidCase{"getnext from another prefix", false, kFeatureName + Arcs{9, 9, 9}, {1, 2, 3}},
                      OidCase{"keys of 2^31 and more", true, kCapText + Arcs{1, 2, 3},
                              {0x80000000u, 0xffffffffu, 0xfffffffeu}}));

// --- the columns ------------------------------------------------------------------------

TEST_F(ResultsReadTest, CapReqIsAnsweredInHostOrderWithLength4) {
    answer_with(ResultRow{{1, 2, 3}, "", "", -2, "", ""});

    const Read read = read_results(IMGCHK_MAGIC_CAPREQ, column_oid(IMGCHK_MAGIC_CAPREQ) + Arcs{1, 2, 3}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.var_len, 4u);
    // Copied out because the value is a byte pointer. Left in network order, -2 would read as
    // -16777217 on a little-endian host.
    int32_t value;
    std::memcpy(&value, read.value, sizeof(value));
    EXPECT_EQ(value, -2);
}

struct NameCase {
    const char *what;
    // The feature numbers and names that the fake lookup knows during the case.
    std::vector<std::pair<uint32_t, std::string>> registry;
    std::string answer;
};

std::ostream &operator<<(std::ostream &os, const NameCase &c) { return os << c.what; }

class ResultsFeatureNameTest : public ResultsReadTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ResultsFeatureNameTest, AnswersTheLookedUpNameOrTheRepliedOne) {
    fake::state().service_names = GetParam().registry;
    // The reply brings its own name, so the answer shows whether the lookup or the reply supplied
    // it.
    answer_with(ResultRow{{1, 4660, 3}, "name from the service", "", 0, "", ""});

    const Read read = read_results(IMGCHK_MAGIC_FEATURENAME, kFeatureName + Arcs{1, 4660, 3}, true);

    ASSERT_NE(read.value, nullptr);
    // Exactly one lookup, by feature number, whether or not it finds a name.
    EXPECT_EQ(fake::state().service_names_asked, (std::vector<uint32_t>{4660}));
    EXPECT_EQ(read.text(), GetParam().answer);
    EXPECT_EQ(read.var_len, GetParam().answer.size());
    // The NUL lies just past the counted length and is not part of the answer.
    EXPECT_EQ(read.value[read.var_len], '\0');
}

// A name that is found wins even when it is empty; only an unknown number falls back to the
// reply's text. The area holds 255 bytes, so a name of 300 characters is cut to 254 and its NUL,
// while one of 254 fits whole.
INSTANTIATE_TEST_SUITE_P(
    Lookups, ResultsFeatureNameTest,
    ::testing::Values(NameCase{"known", {{4660, "routing"}}, "routing"},
                      NameCase{"known, 254 characters", {{4660, std::string(254, 'r')}}, std::string(254, 'r')},
                      NameCase{"known, longer than 254", {{4660, std::string(300, 'r')}}, std::string(254, 'r')},
                      NameCase{"known, empty", {{4660, ""}}, ""},
                      NameCase{"unknown", {{4661, "other"}}, "name from the service"}));

struct JoinCase {
    const char *what;
    std::string descr;
    std::string detail;
    std::string joined;
};

std::ostream &operator<<(std::ostream &os, const JoinCase &c) { return os << c.what; }

class ResultsDescrTest : public ResultsReadTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(ResultsDescrTest, JoinsDescriptionAndDetail) {
    const JoinCase &c = GetParam();
    // Both parts come from one reply, and the handler joins them with a full stop and a space.
    answer_with(ResultRow{{1, 2, 3}, "", "", 0, c.descr, c.detail});

    const Read read = read_results(IMGCHK_MAGIC_DESCR, column_oid(IMGCHK_MAGIC_DESCR) + Arcs{1, 2, 3}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), c.joined);
    EXPECT_EQ(read.var_len, c.joined.size());
    // Even a join cut to 511 characters must end in a NUL, so the joined text takes up to 512
    // bytes.
    EXPECT_EQ(read.value[read.var_len], '\0');
    // The last trace line, as printed whole (the history cuts long lines).
    ASSERT_FALSE(fake::state().history.empty());
    EXPECT_EQ(fake::state().history.back().level, 101u);
    ASSERT_FALSE(fake::state().prints.empty());
    // The text must appear unchanged here as well. In the case with percent signs this shows that
    // it is passed as an argument and not used as the format.
    EXPECT_EQ(fake::state().prints.back().text, "get_vorlanImgChkResultsTable: returning string: " + c.joined +
                                                    ", var len: " + std::to_string(c.joined.size()) + "\n");
}

// The separator counts towards the limit of 511. 9 + 2 + 500 is 511 and fits; 10 + 2 + 500 is 512
// and loses one character; 254 + 2 + 511 is 767, which leaves room for 255 of the second text. Two
// empty texts still give the separator.
INSTANTIATE_TEST_SUITE_P(
    Texts, ResultsDescrTest,
    ::testing::Values(
        JoinCase{"two short texts", "abc", "def", "abc. def"}, JoinCase{"two empty texts", "", "", ". "},
        JoinCase{"percent signs", "100%", "%d%% %x", "100%. %d%% %x"},
        JoinCase{"longest join is cut to 511", std::string(254, 'a'), std::string(511, 'b'),
                 std::string(254, 'a') + ". " + std::string(255, 'b')},
        JoinCase{"join of exactly 511", std::string(9, 'a'), std::string(500, 'b'),
                 std::string(9, 'a') + ". " + std::string(500, 'b')},
        JoinCase{"join of 512 loses its last character", std::string(10, 'a'), std::string(500, 'b'),
                 std::string(10, 'a') + ". " + std::string(499, 'b')}));

// --- texts that fill their area without a NUL -----------------------------------------------

// Every byte after each text area is set, so a read that runs past its area
// shows in the answer.
std::vector<uint8_t> reply_without_nuls() {
    // Each text is exactly as long as its area, and capReq is made of bytes that are not zero, so
    // no NUL stops a read that strays into the next field.
    std::vector<uint8_t> bytes = wire(ResultRow{{1, 2, 3}, std::string(255, 'F'), std::string(255, 'C'), 0x5a5a5a5a,
                                                std::string(255, 'D'), std::string(512, 'E')});
    // Padding between capText, which ends at 12 + 255 + 255 = 522, and capReq at 524. wire()
    // leaves it zero, which would hide a read running past capText.
    bytes[522] = 'X';
    bytes[523] = 'X';
    // The last byte of the record, just after detailText, which ends at 783 + 512 = 1295.
    bytes[1295] = 'Y';
    return bytes;
}

TEST_F(ResultsReadTest, TextsWithoutNulAreReadOnlyInsideTheirArea) {
    answer_with(reply_without_nuls());
    Read read = read_results(IMGCHK_MAGIC_FEATURENAME, kFeatureName + Arcs{1, 2, 3}, true);  // no name known
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), std::string(255, 'F'));

    // Each read uses up one reply, so the full record is queued again for every column.
    answer_with(reply_without_nuls());
    read = read_results(IMGCHK_MAGIC_CAPTEXT, kCapText + Arcs{1, 2, 3}, true);
    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), std::string(255, 'C'));

    answer_with(reply_without_nuls());
    read = read_results(IMGCHK_MAGIC_DESCR, column_oid(IMGCHK_MAGIC_DESCR) + Arcs{1, 2, 3}, true);
    ASSERT_NE(read.value, nullptr);
    // 255 + 2 leaves 254 of the 511 characters for the detail, so the join's limit cuts this text
    // before its area does.
    EXPECT_EQ(read.text(), std::string(255, 'D') + ". " + std::string(254, 'E'));
}

TEST_F(ResultsReadTest, LookedUpNameEndsTheFieldThatHadNoNul) {
    // Feature 2 is the one in the reply. The found name is written over a field full of F, so
    // without its own NUL the answer would run on into the old text.
    fake::state().service_names = {{2, "bgp"}};
    answer_with(reply_without_nuls());

    const Read read = read_results(IMGCHK_MAGIC_FEATURENAME, kFeatureName + Arcs{1, 2, 3}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), "bgp");
}

// --- reply length and failures ----------------------------------------------------------------

TEST_F(ResultsReadTest, ShortReplyReplacesOnlyItsLeadingBytes) {
    // Leaves a known text in the module's record for the second read to find.
    answer_with(ResultRow{{1, 2, 3}, "first feature", "first capability", 7, "first", "detail"});
    read_results(IMGCHK_MAGIC_CAPTEXT, kCapText + Arcs{1, 2, 3}, true);

    // 12 bytes: the three keys only.
    std::vector<uint8_t> short_reply = wire(ResultRow{{4, 5, 6}, "", "", 0, "", ""});
    // The keys are the first fields of the record, so cutting here ends the reply exactly before
    // featureName.
    short_reply.resize(12);
    answer_with(short_reply);
    const Read read = read_results(IMGCHK_MAGIC_CAPTEXT, kCapText + Arcs{4, 5, 6}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.name, (kCapText + Arcs{4, 5, 6}));
    // The text of the first reply under the OID of the second: the record is not cleared before a
    // reply is copied in, and bytes that the reply does not reach keep their old values.
    EXPECT_EQ(read.text(), "first capability");
}

TEST_F(ResultsReadTest, LongReplyFillsTheRecordAndNoMore) {
    std::vector<uint8_t> long_reply = wire(ResultRow{{1, 2, 3}, "", "capability", 0, "", ""});
    // Far more than the 1296 bytes of the record. The copy has to stop at the record's size, or it
    // would write over whatever lies behind it in static memory.
    long_reply.resize(8192, 0xee);
    answer_with(long_reply);

    const Read read = read_results(IMGCHK_MAGIC_CAPTEXT, kCapText + Arcs{1, 2, 3}, true);

    ASSERT_NE(read.value, nullptr);
    EXPECT_EQ(read.text(), "capability");
}

struct FailureCase {
    const char *what;
    // When false, no reply is queued and the reply field below is not used.
    bool service_present;
    fake::Reply reply;
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.what; }

class ResultsFailureTest : public ResultsReadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ResultsFailureTest, TracesErrorThenFailureAndAnswersNothing) {
    // With the queue left empty, the channel has nothing to answer with, which is how the case
    // without a service is made.
    if (GetParam().service_present) fake::state().replies.push_back(GetParam().reply);
    const Arcs request = kCapText + Arcs{5, 7, 9};

    const Read read = read_results(IMGCHK_MAGIC_CAPTEXT, request, true);

    EXPECT_EQ(read.value, nullptr);
    // OID and length must stay as the agent passed them, since a null value means that nothing was
    // found to describe.
    EXPECT_EQ(read.name, request);
    EXPECT_EQ(read.var_len, kUntouched);
    // A failed request is not repeated.
    EXPECT_EQ(fake::state().requests.size(), 1u);
    EXPECT_TRUE(fake::state().details.empty());
    const Lines lines = fake::history_lines();
    // The entry and request lines come first, as in a good read. Then the error is traced at level
    // 100 and the handler's own failure at 101.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], (std::pair<uint32_t, std::string>{100, "MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT returned ERROR.\n"}));
    EXPECT_EQ(lines[3], (std::pair<uint32_t, std::string>{101, "header_vorlanImgChkResultsEntry returned FAILURE\n"}));
}

// Either condition is enough to fail: result 0 without a buffer, or another result even with a
// complete row in the buffer. In the second case the row is ignored, but its buffer still has to
// be released, which TearDown checks.
INSTANTIATE_TEST_SUITE_P(
    Replies, ResultsFailureTest,
    ::testing::Values(FailureCase{"no reply buffer", true, {0, false, {}}},
                      FailureCase{"refused with a buffer", true, {7, true, wire(ResultRow{{5, 7, 9}, "", "", 0, "", ""})}},
                      FailureCase{"refused without a buffer", true, {7, false, {}}},
                      FailureCase{"no service", false, {}}));

TEST_F(ResultsReadTest, OtherMagicSetsAnEmptyDetailAfterTheRequest) {
    answer_with(ResultRow{{1, 2, 3}, "f", "c", 1, "d", "e"});

    // The magic belongs to another table. It is looked at only after the row has been fetched, so
    // a good reply is needed to get that far.
    const Read read = read_results(IMGCHK_MAGIC_STATUS, column_oid(IMGCHK_MAGIC_STATUS) + Arcs{1, 2, 3}, true);

    EXPECT_EQ(read.value, nullptr);
    EXPECT_EQ(read.var_len, kUntouched);
    EXPECT_EQ(fake::state().details, (std::vector<std::string>{""}));
    std::vector<std::string> order;
    // Other recorded calls are left out, so the test pins the order of these two and nothing in
    // between.
    for (const std::string &call : fake::state().calls)
        if (call == "cmi_req_resp" || call == "snmp_set_detail") order.push_back(call);
    EXPECT_EQ(order, (std::vector<std::string>{"cmi_req_resp", "snmp_set_detail"}));
}

}  // namespace
