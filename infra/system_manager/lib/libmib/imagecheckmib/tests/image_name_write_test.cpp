// Image-name write handler with the real pending row store and the fake URI
// conversion: RESERVE1's type and length checks, RESERVE2's whole write with
// its lines in order, and the name landing in a row that the RowStatus write
// of the same request creates, whatever the order of the two variables.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "observed_output.h"
#include "image_check_mib.h"
#include "image_check_trace.h"

namespace {

using fake::Observed;
using fake::observe;
using fake::Trace;
using fake::TraceLine;


// The index literal 7 is also spelled out in tLookup and tGetFind, and clear_store deletes just
// this index. Changing it means changing those texts, and a row stored under another index would
// outlive its test.
constexpr uint32_t kIndex = 7;
constexpr uint32_t T = IMGCHK_DBG_TRACE;
constexpr uint32_t E = IMGCHK_DBG_ERROR;

// The handlers are called directly, so the full instance name has to be built here: 13 fixed arcs,
// then the column, then the index. Column 2 and index 7 give a 15-arc name ending in 1.1.1.1.2.7.
std::vector<oid> column_oid(oid column, uint32_t index) {
    return {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990, 1, 1, 1, 1, column, index};
}

// Expected lines are compared as whole level and text pairs, so the trailing newlines, the dots
// and the space before a newline all count.
const TraceLine tEnter{T, "Entering set_vorlanImageCheckImageName ....\n"};
const TraceLine tLookup{T, "calling getImageCheckOpEntry from RESERVE2 of set_vorlanImageCheckImageName for index =7....\n"};
const TraceLine tGetEnter{T, "Entering getImageCheckOpEntry..\n"};
const TraceLine tGetFind{T, "calling indxobj_find with index=7 \n"};
// The uri argument has to be the text up to its first zero octet, since that is what the handler
// prints. Callers therefore pass a case's uri_given and not its raw value.
TraceLine converting(const std::string &uri) {
    return {T, "set_vorlanImageCheckImageName: calling uriutil_uri_to_path for destination file " + uri + "\n"};
}

// At 46 characters this is longer than the 21 of "/flash/images/new.bin". A write that copied only
// the new text and its terminator would leave octets 22 to 45 of the old name behind, and the
// whole-field comparison in Reserve2ConvertsAndStores would show them.
const char kOldName[] = "/flash/images/old-name-that-is-rather-long.bin";

// A pending row for operation 7 as a createAndWait left it, with an earlier
// name and reserved octets that must survive the write.
void make_pending_row() {
    // An ASSERT in this helper returns from the helper only, and the calling test carries on. The
    // tests therefore check has_value() again before they look into the row.
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = kIndex;
    row->entryStatus = IMGCHK_ROW_CREATE_AND_WAIT;
    std::strcpy(row->imageName, kOldName);
    row->reserved[0] = 0xC1;
    row->reserved[3] = 0xC4;
    ASSERT_EQ(addImageCheckOpEntry(row), 0);
}

// The lookup takes its key from copy.index and fills the rest of the same struct, so the caller
// gets a copy taken at this moment. Running it inside observe() swallows its output, but observe()
// also clears the trace history first, so a test must take its own Observed before calling this.
std::optional<ImageCheckOpEntry> pending_row(uint32_t index) {
    ImageCheckOpEntry copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.index = index;
    int32_t result = 0;
    observe([&] { result = getImageCheckOpEntry(&copy); });
    if (result != 0) return std::nullopt;
    return copy;
}

// The value is copied into a mutable vector because the handler takes a plain u_char pointer. The
// length comes from the vector and not from a terminator, so zero octets inside the value reach
// the handler and an empty value arrives with length 0.
int write_name(int action, const std::string &value, u_char type = ASN_OCTET_STR, uint32_t index = kIndex) {
    std::vector<u_char> bytes(value.begin(), value.end());
    std::vector<oid> name = column_oid(2, index);
    return set_vorlanImageCheckImageName(action, bytes.data(), type, bytes.size(), nullptr, name.data(),
                                         name.size());
}

// The result is ignored on purpose: some tests never create a row, and the looping tests call this
// before the first row exists.
void clear_store() {
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = kIndex;
    deleteImageCheckOpEntry(&key);
}

// The pending rows live in the module's own store, apart from the fake's state, so SetUp's reset
// is not relied on to remove them. TearDown deletes the row even after a failed assertion, which
// keeps it from reaching the next test.
class ImageNameWriteTest : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { clear_store(); }
};

// RESERVE1 checks type and length, and never looks into the store (there is
// no pending row here).
TEST_F(ImageNameWriteTest, Reserve1ChecksTypeThenLength) {
    // The two channels word a refusal differently. A bad length goes to standard error with the
    // full column name and to the trace with a shorter one, while a wrong type goes to standard
    // error alone and leaves just the entry line in the trace.
    const std::string kTypeLine = "write to vorlanImageCheckImageName not ASN_OCTET_STR\n";
    const std::string kLengthLine = "write to vorlanImageCheckImageName: bad length\n";
    struct Case {
        const char *name;
        u_char type;
        size_t length;
        int result;
        std::string err;
        Trace trace;
    };
    // 255 and 256 octets sit on either side of the length limit, and an empty value passes. The
    // last case breaks both rules at once, with 300 octets of ASN_INTEGER, and its wrongType
    // answer pins that the type is checked before the length.
    const Case cases[] = {
        {"255 octets", ASN_OCTET_STR, 255, SNMP_ERR_NOERROR, "", {tEnter}},
        {"256 octets", ASN_OCTET_STR, 256, SNMP_ERR_WRONGLENGTH, kLengthLine,
         {tEnter, {E, "write to ImageCheckImageName: bad length\n"}}},
        {"empty", ASN_OCTET_STR, 0, SNMP_ERR_NOERROR, "", {tEnter}},
        {"wrong type", ASN_INTEGER, 8, SNMP_ERR_WRONGTYPE, kTypeLine, {tEnter}},
        {"wrong type before a bad length", ASN_INTEGER, 300, SNMP_ERR_WRONGTYPE, kTypeLine, {tEnter}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        int result = -1;
        const Observed seen = observe([&] { result = write_name(RESERVE1, std::string(c.length, 'u'), c.type); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(seen.err, c.err);
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(seen.trace, c.trace);
        EXPECT_TRUE(fake::state().uris_given.empty());
    }
}

// A zero octet anywhere inside the value: the name cannot be represented as
// the zero-terminated text the row carries, so RESERVE1 refuses it as a wrong
// value before anything reaches the conversion or the store; the checks of
// type and length come first.
TEST_F(ImageNameWriteTest, Reserve1RefusesAZeroOctetInside) {
    const TraceLine tZero{E, "write to ImageCheckImageName: zero octet inside the name\n"};
    // The value is held as a std::string built with an explicit length, because a string made from
    // the bare literal would end at the first zero and the case would test nothing.
    struct Case {
        const char *name;
        std::string value;
        u_char type;
        int result;
        Trace trace;
    };
    // The zero is tried at each end and in the middle, and at octet 255, the last position the
    // length check lets through: 254 letters plus one zero. Three hundred zeros still answer
    // wrongLength, so the scan comes after that check. The 0xff and 0x80 octets must pass, which
    // rules out a test for printable text.
    const Case cases[] = {
        {"zero in the middle", std::string("flash:/a.bin\0/../x", 18), ASN_OCTET_STR, SNMP_ERR_WRONGVALUE,
         {tEnter, tZero}},
        {"zero first", std::string("\0flash:/a.bin", 13), ASN_OCTET_STR, SNMP_ERR_WRONGVALUE, {tEnter, tZero}},
        {"zero last", std::string("flash:/a.bin\0", 13), ASN_OCTET_STR, SNMP_ERR_WRONGVALUE, {tEnter, tZero}},
        {"a single zero", std::string(1, '\0'), ASN_OCTET_STR, SNMP_ERR_WRONGVALUE, {tEnter, tZero}},
        {"zero at octet 255", std::string(254, 'u') + std::string(1, '\0'), ASN_OCTET_STR, SNMP_ERR_WRONGVALUE,
         {tEnter, tZero}},
        {"too long comes first", std::string(300, '\0'), ASN_OCTET_STR, SNMP_ERR_WRONGLENGTH,
         {tEnter, {E, "write to ImageCheckImageName: bad length\n"}}},
        {"wrong type comes first", std::string(4, '\0'), ASN_INTEGER, SNMP_ERR_WRONGTYPE, {tEnter}},
        {"high octets are no zero", "flash:/\xff\x80.bin", ASN_OCTET_STR, SNMP_ERR_NOERROR, {tEnter}},
    };
    // The row is made once, ahead of the loop, so the check after the loop covers the refused
    // writes and the accepted one together: RESERVE1 stores nothing even when it succeeds.
    make_pending_row();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        int result = -1;
        const Observed seen = observe([&] { result = write_name(RESERVE1, c.value, c.type); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(seen.trace, c.trace);
        EXPECT_TRUE(fake::state().uris_given.empty());
    }
    ASSERT_TRUE(pending_row(kIndex).has_value());
    EXPECT_STREQ(pending_row(kIndex)->imageName, kOldName) << "the row keeps its name";
}

// RESERVE2 over a pending row: what reaches the conversion, the result and
// the name stored (the whole 255-octet field: at most 254 characters, the
// rest zero).
TEST_F(ImageNameWriteTest, Reserve2ConvertsAndStores) {
    const std::string k255(255, 'a');
    const std::string k254(254, 'p');
    const std::string k300(300, 'q');
    // uri_result and converted script the fake conversion, uri_given is what the fake must have
    // received, and stored is the name expected in the row. For a refused conversion stored is
    // kOldName, because the row must not change.
    struct Case {
        const char *name;
        std::string value;
        int uri_result;
        std::optional<std::string> converted;  // what the conversion writes; unset: the URI itself
        int result;
        std::string uri_given;
        std::string stored;  // the name in the row afterwards
        Trace error_trace;   // after the conversion line
    };
    // RESERVE2 is called here without RESERVE1 before it, so a value that RESERVE1 would refuse
    // still gets through. Of the 18 octets in the embedded NUL case the conversion sees the 12
    // before the zero. The 254 and 300 character paths surround the limit of the field, which
    // keeps one octet for the terminator.
    const Case cases[] = {
        {"ordinary URI", "flash:/images/new.bin", 0, "/flash/images/new.bin", SNMP_ERR_NOERROR,
         "flash:/images/new.bin", "/flash/images/new.bin", {}},
        {"255 octets reach the conversion whole", k255, 0, "/flash/x.bin", SNMP_ERR_NOERROR, k255, "/flash/x.bin",
         {}},
        {"empty URI, conversion accepts", "", 0, "", SNMP_ERR_NOERROR, "", "", {}},
        {"empty URI, conversion refuses", "", 3, {}, SNMP_ERR_WRONGVALUE, "", kOldName,
         {{E, "uriutil_uri_to_path for imageName returned ERROR. = 3\n"}}},
        {"embedded NUL ends the URI", std::string("flash:/a.bin\0/../x", 18), 0, {}, SNMP_ERR_NOERROR,
         "flash:/a.bin", "flash:/a.bin", {}},
        {"conversion fails", "bogus://x", -22, {}, SNMP_ERR_WRONGVALUE, "bogus://x", kOldName,
         {{E, "uriutil_uri_to_path for imageName returned ERROR. = -22\n"}}},
        {"path of 254 characters kept whole", "flash:/p", 0, k254, SNMP_ERR_NOERROR, "flash:/p", k254, {}},
        {"longer path cut to 254 characters", "flash:/q", 0, k300, SNMP_ERR_NOERROR, "flash:/q", k300.substr(0, 254),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh row holding kOldName, or a refused conversion would be compared
        // with the name stored by the case before. The reset matters as well, since exactly one
        // recorded URI is expected per case.
        clear_store();
        fake::reset();
        make_pending_row();
        fake::state().uri_result = c.uri_result;
        fake::state().uri_path = c.converted;

        int result = -1;
        const Observed seen = observe([&] { result = write_name(RESERVE2, c.value); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fake::state().uris_given, std::vector<std::string>{c.uri_given});
        // The conversion is told a destination size of 255, terminator included, which is why 254
        // characters is the longest path that survives whole.
        EXPECT_EQ(fake::state().uri_sizes_given, std::vector<uint32_t>{255});
        Trace expected = {tEnter, tLookup, tGetEnter, tGetFind, converting(c.uri_given)};
        expected.insert(expected.end(), c.error_trace.begin(), c.error_trace.end());
        EXPECT_EQ(seen.trace, expected);
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(seen.err, "");

        const std::optional<ImageCheckOpEntry> row = pending_row(kIndex);
        ASSERT_TRUE(row.has_value());
        // The whole field is compared, not just the text up to the terminator, so leftovers of the
        // earlier name would fail the case. The longest stored name is 254 characters, so the last
        // octet is expected to be zero in each case.
        std::vector<char> field(IMGCHK_IMAGE_NAME_SIZE, '\0');
        std::memcpy(field.data(), c.stored.data(), c.stored.size());
        EXPECT_EQ(std::vector<char>(row->imageName, row->imageName + IMGCHK_IMAGE_NAME_SIZE), field);
        EXPECT_EQ(row->entryStatus, IMGCHK_ROW_CREATE_AND_WAIT) << "other fields stay";
        EXPECT_EQ(row->reserved[0], 0xC1);
        EXPECT_EQ(row->reserved[3], 0xC4);
    }
}

// RESERVE1 accepts the write although no row exists, and the lookup in RESERVE2 is what fails. The
// failure comes before the conversion, and the failed lookup must not create a row as a side
// effect.
TEST_F(ImageNameWriteTest, NoPendingRowFailsInReserve2) {
    int reserve1 = -1;
    int reserve2 = -1;
    observe([&] { reserve1 = write_name(RESERVE1, "flash:/a.bin"); });
    const Observed seen = observe([&] { reserve2 = write_name(RESERVE2, "flash:/a.bin"); });
    EXPECT_EQ(reserve1, SNMP_ERR_NOERROR);
    EXPECT_EQ(reserve2, SNMP_ERR_NOSUCHNAME);
    EXPECT_EQ(seen.out, "getImageCheckOpEntry: tmp_entry is NULL\n");
    EXPECT_EQ(seen.err, "");
    EXPECT_EQ(seen.trace, (Trace{tEnter, tLookup, tGetEnter, tGetFind,
                                 {E, "getImageCheckOpEntry: tmp_entry is NULL\n"},
                                 {E, "getImageCheckOpEntry FAILED, returning NOSUCHNAME. from RESERV2 of "
                                     "set_vorlanImageCheckImageName\n"}}));
    EXPECT_TRUE(fake::state().uris_given.empty());
    EXPECT_FALSE(pending_row(kIndex).has_value());
}

TEST_F(ImageNameWriteTest, LaterPhasesDoNothing) {
    make_pending_row();
    // 6 and 42 are not phases that run_set uses; they must be as harmless as the real later
    // phases. The name is stored in RESERVE2 already, so this handler has nothing left to commit,
    // and it takes nothing back on FREE or UNDO.
    for (int action : {ACTION, COMMIT, FREE, UNDO, 6, 42}) {
        SCOPED_TRACE(action);
        int result = -1;
        const Observed seen = observe([&] { result = write_name(action, "flash:/late.bin"); });
        EXPECT_EQ(result, SNMP_ERR_NOERROR);
        EXPECT_EQ(seen.trace, Trace{tEnter});
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(seen.err, "");
    }
    EXPECT_TRUE(fake::state().uris_given.empty());
    ASSERT_TRUE(pending_row(kIndex).has_value());
    EXPECT_STREQ(pending_row(kIndex)->imageName, kOldName);
}

// ---------------------------------------------------------------------------
// One request with the name and the RowStatus of a new index, as the agent
// runs it.

struct Variable {
    WriteMethod *handler;
    u_char type;
    std::vector<uint8_t> value;
    std::vector<oid> name;
};

// Each phase runs over all variables before the next phase starts. An error in RESERVE1 skips
// RESERVE2, and an error in either leads to FREE. After ACTION comes COMMIT or UNDO, depending on
// its result.
int run_set(std::vector<Variable> &variables) {
    auto phase = [&](int action) {
        int first_error = SNMP_ERR_NOERROR;
        for (Variable &v : variables) {
            const int result =
                v.handler(action, v.value.data(), v.type, v.value.size(), nullptr, v.name.data(), v.name.size());
            // The loop goes on after an error so that each variable sees the phase, and the first
            // error in request order is the one reported.
            if (first_error == SNMP_ERR_NOERROR) first_error = result;
        }
        return first_error;
    };
    int result = phase(RESERVE1);
    // The name handler looks its row up in RESERVE2. When the name stands first, its RESERVE2 runs
    // before that of the RowStatus, so the row has to exist by the end of the RESERVE1 phase for
    // the write to succeed.
    if (result == SNMP_ERR_NOERROR) result = phase(RESERVE2);
    if (result != SNMP_ERR_NOERROR) {
        // The result of FREE is dropped so the caller still gets the error that stopped the
        // request. This pass is also where a row created in RESERVE1 can be taken away again.
        phase(FREE);
        return result;
    }
    result = phase(ACTION);
    phase(result == SNMP_ERR_NOERROR ? COMMIT : UNDO);
    return result;
}

TEST_F(ImageNameWriteTest, NameAndCreateOfANewIndexInOneRequest) {
    const std::string uri = "flash:/images/new.bin";
    const std::string path = "/flash/images/new.bin";
    struct Case {
        const char *name;
        bool name_first;
        long row_status;
        bool sends_add;
    };
    const Case cases[] = {
        {"name, then createAndGo", true, IMGCHK_ROW_CREATE_AND_GO, true},
        {"createAndGo, then name", false, IMGCHK_ROW_CREATE_AND_GO, true},
        {"name, then createAndWait", true, IMGCHK_ROW_CREATE_AND_WAIT, false},
        {"createAndWait, then name", false, IMGCHK_ROW_CREATE_AND_WAIT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_store();
        fake::reset();
        fake::state().uri_path = path;
        // The scripted reply is result 0 with no buffer, which is enough for an ADD. The
        // createAndWait cases queue nothing because they must not send a request.
        if (c.sends_add) fake::state().replies.push_back({0, false, {}});

        // The integer is handed over as the bytes of a long in host order, the form in which the
        // agent passes ASN_INTEGER values to a write method.
        std::vector<uint8_t> status(sizeof(long));
        std::memcpy(status.data(), &c.row_status, sizeof(long));
        const Variable image_name{set_vorlanImageCheckImageName, ASN_OCTET_STR,
                                  std::vector<uint8_t>(uri.begin(), uri.end()), column_oid(2, kIndex)};
        const Variable row_status{set_vorlanImageCheckEntryStatus, ASN_INTEGER, status, column_oid(4, kIndex)};
        std::vector<Variable> request =
            c.name_first ? std::vector<Variable>{image_name, row_status} : std::vector<Variable>{row_status, image_name};

        int result = -1;
        observe([&] { result = run_set(request); });
        EXPECT_EQ(result, SNMP_ERR_NOERROR);

        ASSERT_EQ(fake::state().requests.size(), c.sends_add ? 1u : 0u);
        if (c.sends_add) {
            const std::vector<uint8_t> &p = fake::state().requests[0].payload;
            ASSERT_EQ(p.size(), sizeof(ImageCheckOpEntry));
            EXPECT_EQ(fake::state().requests[0].msg_type, static_cast<uint32_t>(IMGCHK_MSG_ADD));
            // The name starts at octet 8 of the record, behind the 4-octet index and the 4-octet
            // status.
            EXPECT_STREQ(reinterpret_cast<const char *>(p.data() + 8), path.c_str()) << "the name travels in ADD";
        }
        const std::optional<ImageCheckOpEntry> row = pending_row(kIndex);
        ASSERT_TRUE(row.has_value());
        EXPECT_STREQ(row->imageName, path.c_str());
        // The pending row keeps the RowStatus value exactly as written, so after a successful
        // createAndGo it still reads createAndGo and not active.
        EXPECT_EQ(row->entryStatus, c.row_status);
    }
}

// A name with a zero octet beside createAndGo for a new index: the request
// fails in RESERVE1 with wrongValue, nothing is sent and no row is left.
TEST_F(ImageNameWriteTest, ZeroOctetInNameFailsTheCreateInOneRequest) {
    const std::string uri("flash:/images/new.bin\0.evil", 26);
    long create = IMGCHK_ROW_CREATE_AND_GO;
    std::vector<uint8_t> status(sizeof(long));
    std::memcpy(status.data(), &create, sizeof(long));
    // With the RowStatus first, its handler has already been through RESERVE1 when the name is
    // refused. With the name first, it still runs after the refusal, because run_set finishes the
    // phase. Both orders must end without a row.
    for (bool name_first : {true, false}) {
        SCOPED_TRACE(name_first ? "name first" : "RowStatus first");
        clear_store();
        fake::reset();
        const Variable image_name{set_vorlanImageCheckImageName, ASN_OCTET_STR,
                                  std::vector<uint8_t>(uri.begin(), uri.end()), column_oid(2, kIndex)};
        const Variable row_status{set_vorlanImageCheckEntryStatus, ASN_INTEGER, status, column_oid(4, kIndex)};
        std::vector<Variable> request =
            name_first ? std::vector<Variable>{image_name, row_status} : std::vector<Variable>{row_status, image_name};
        int result = -1;
        observe([&] { result = run_set(request); });
        EXPECT_EQ(result, SNMP_ERR_WRONGVALUE);
        EXPECT_TRUE(fake::state().requests.empty()) << "no ADD";
        EXPECT_TRUE(fake::state().uris_given.empty());
        EXPECT_FALSE(pending_row(kIndex).has_value());
    }
}

}  // namespace
