// RowStatus write handler, driven through the SET phases in the agent's
// order with the fake channel and the real pending row store. One table
// covers the transitions of a request that writes the column of one index
// once: the SET's result, every line on each stream, the request sent and the
// pending row once the agent is done.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allocation_faults.h"
#include "cmi_channel.h"
#include "fake_platform.h"
#include "observed_output.h"
#include "host_glue.h"
#include "image_check_mib.h"
#include "image_check_trace.h"
#include "image_check_withdrawals.h"

// ---------------------------------------------------------------------------
namespace {

using fake::Observed;
using fake::observe;
using fake::Trace;
using fake::TraceLine;
using Lines = std::vector<std::string>;

template <typename T>
std::vector<T> cat(std::initializer_list<std::vector<T>> parts) {
    std::vector<T> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string joined(const Lines &lines) {
    std::string text;
    for (const auto &line : lines) text += line;
    return text;
}


// One variable of a SET request, as the agent hands it to the write handler.
struct Variable {
    WriteMethod *handler;
    u_char type;
    std::vector<uint8_t> value;
    u_char *service_row;  // what the column's read handler returned; null: unknown to the service
    std::vector<oid> name;
};

// The agent's order: RESERVE1 for every variable, then RESERVE2, ACTION and
// COMMIT; FREE for every variable after a failure in a RESERVE phase, UNDO
// after a failure in ACTION. Every phase reaches every variable; the first
// error is the request's.
int run_set(std::vector<Variable> &variables) {
    auto phase = [&](int action) {
        int first_error = SNMP_ERR_NOERROR;
        for (Variable &v : variables) {
            const int result = v.handler(action, v.value.data(), v.type, v.value.size(), v.service_row,
                                         v.name.data(), v.name.size());
            if (first_error == SNMP_ERR_NOERROR) first_error = result;
        }
        return first_error;
    };
    int result = phase(RESERVE1);
    if (result == SNMP_ERR_NOERROR) result = phase(RESERVE2);
    if (result != SNMP_ERR_NOERROR) {
        phase(FREE);
        return result;
    }
    result = phase(ACTION);
    phase(result == SNMP_ERR_NOERROR ? COMMIT : UNDO);
    return result;
}

// What the agent hands over for an INTEGER, whatever its width on the wire:
// a native long (8 bytes on the 64-bit host's agent and 4 on the 32-bit
// device's), the value already cut to 32 bits by its decoder.
std::vector<uint8_t> as_long(long value) {
    std::vector<uint8_t> bytes(sizeof(long));
    std::memcpy(bytes.data(), &value, sizeof(long));
    return bytes;
}
std::vector<uint8_t> as_int32(int32_t value) {
    std::vector<uint8_t> bytes(sizeof(int32_t));
    std::memcpy(bytes.data(), &value, sizeof(int32_t));
    return bytes;
}
std::vector<uint8_t> as_int64(int64_t value) {
    std::vector<uint8_t> bytes(sizeof(int64_t));
    std::memcpy(bytes.data(), &value, sizeof(int64_t));
    return bytes;
}

constexpr uint32_t kIndex = 7;
// vorlanImageCheckEntryStatus of operation 7: registration OID, column, index.
std::vector<oid> status_oid(std::vector<oid> tail = {kIndex}) {
    std::vector<oid> name = {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990, 1, 1, 1, 1, 4};
    name.insert(name.end(), tail.begin(), tail.end());
    return name;
}

u_char service_record[sizeof(ImageCheckOpEntry)];  // stands for the read handler's answer

const char kPendingName[] = "/flash/images/pending.bin";
const uint8_t kPendingReserved[4] = {0xA1, 0xA2, 0xA3, 0xA4};

// Puts a pending row for `index` into the store, as an earlier request
// would have left it.
void make_pending(uint32_t index, int32_t entry_status) {
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = index;
    row->entryStatus = entry_status;
    std::strcpy(row->imageName, kPendingName);
    std::memcpy(row->reserved, kPendingReserved, sizeof(kPendingReserved));
    ASSERT_EQ(addImageCheckOpEntry(row), 0);
}

// The pending row of `index`, copied out quietly; nullopt when there is none.
std::optional<ImageCheckOpEntry> pending_row(uint32_t index) {
    ImageCheckOpEntry copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.index = index;
    int32_t result = 0;
    observe([&] { result = getImageCheckOpEntry(&copy); });
    if (result != 0) return std::nullopt;
    return copy;
}

void remove_pending(uint32_t index) {
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = index;
    deleteImageCheckOpEntry(&key);
}

// ---------------------------------------------------------------------------
// The lines, for operation 7.
const std::string kH = "set_vorlanImageCheckEntryStatus";
const std::string oR1 = "Entering RESERVE1 of set_vorlanImageCheckEntryStatus ....\n";
const std::string oWrongValue = "returning SNMP_ERR_WRONGVALUE from set_vorlanImageCheckEntryStatus ....\n";
const std::string oGoOnExisting = "ERROR: " + kH + " : CreateAndGo on a existing row\n";
const std::string oAdding = "Adding a new row with all values 0\n";
const std::string oMiss = "getImageCheckOpEntry: tmp_entry is NULL\n";
const std::string oCreateOnExisting = "ERROR  " + kH + " : CREATE on a existing row (index = 7)\n";
const std::string oNoMemory =
    "ERROR  " + kH + " : RESERVE1 - Could not malloc for the ImageCheckOpEntry for  a new entry \n";
const std::string oAdded = "DEBUG  " + kH + " : Added new entry to imgCheckTable ( index = 7)\n";
const std::string oAddFailed = "ERROR  " + kH + " : Adding a new entry (index = 7) failed\n";
std::string oSetting(int status) {
    return "DEBUG  " + kH + " : Setting imageCheckEntryStatus to " + std::to_string(status) + " \n";
}
const std::string oR2 = "DEBUG: " + kH + " :  Entering RESERVE2\n";
const std::string oAction = "DEBUG " + kH + " : Entering ACTION \n";
const std::string oNeverHere = "ERROR  " + kH + " : Should never come here... \n";
const std::string oPresent = "DEBUG : " + kH + " : Entry present  (index = 7)\n";
const std::string oActivating = "DEBUG : " + kH + " : Activating the entry (index = 7, )\n";
const std::string oWaiting = "DEBUG : " + kH + " : Setting the entry to  5 (index = 7 )\n";

const std::string eType = "write to vorlanImageCheckEntryStatus not ASN_INTEGER\n";
const std::string eLength = "write to vorlanImageCheckEntryStatus: bad length\n";

constexpr uint32_t T = IMGCHK_DBG_TRACE;
constexpr uint32_t E = IMGCHK_DBG_ERROR;
const TraceLine tR1{T, "Entering RESERVE1 of set_vorlanImageCheckEntryStatus ....\n"};
const TraceLine tAdding{T, "Adding a new row with all values 0\n"};
const TraceLine tGetEnter{T, "Entering getImageCheckOpEntry..\n"};
const TraceLine tGetFind{T, "calling indxobj_find with index=7 \n"};
const TraceLine tGetMiss{E, "getImageCheckOpEntry: tmp_entry is NULL\n"};
const TraceLine tCreating{T, "Calling createImageCheckOpEntry\n"};
const TraceLine tNoMemory{E, "createImageCheckOpEntry returned ERROR, returning SNMP_ERR_GENERR from RESERVE1 of "
                             "set_vorlanImageCheckEntryStatus\n"};
const TraceLine tFirstTime{T, "addImageCheckOpEntry: First time: call indxobj_create\n"};
const TraceLine tStoreAdded{T, "In imgCheckOpTable ADDED entry, index=7\n"};
const TraceLine tAdded{T, "DEBUG  " + kH + " : Added new entry to imgCheckTable ( index = 7)\n"};
const TraceLine tAction{T, "DEBUG " + kH + " : Entering ACTION \n"};
// Index 7 in network order, printed as a signed number on this little-endian host.
const TraceLine tAddCall{T, "calling MTS_OPC_CONFCHECK_IMAGE_CHECK for ADD with index=117440512\n"};
const TraceLine tAddOk{E, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned SUCCESS for ADD.\n"};
const TraceLine tAddRefused{E, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned ERROR=77 for ADD\n"};
const TraceLine tDeleteCall{T, "calling MTS_OPC_CONFCHECK_IMAGE_CHECK for DELETE with index=117440512\n"};
const TraceLine tDeleteOk{E, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned SUCCESS for DELETE.\n"};
const TraceLine tDeleteRefused{E, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned ERROR=77 for DELETE\n"};
const TraceLine tCommit{T, "calling deleteImageCheckOpEntry..from COMMIT of set_vorlanImageCheckEntryStatus\n"};
const TraceLine tFree{T, "calling deleteImageCheckOpEntry.from FREE of set_vorlanImageCheckEntryStatus.\n"};
const TraceLine tUndo{T, "calling deleteImageCheckOpEntry..from UNDO of set_vorlanImageCheckEntryStatus\n"};

// Phase fragments. RESERVE1 for an index with no pending row (the store is
// empty, so the insertion creates the container) and with one.
const Lines oR1New = {oR1, oAdding, oMiss, oAdded, oSetting(0)};
const Trace tR1New = {tR1, tAdding, tGetEnter, tGetFind, tGetMiss, tCreating, tFirstTime, tStoreAdded, tAdded};
Lines oR1Pending(int stored) { return {oR1, oAdding, oSetting(stored)}; }
const Trace tR1Pending = {tR1, tAdding, tGetEnter, tGetFind};
const Lines oActionFound = {oR2, oAction, oPresent};
const Trace tActionFound = {tAction, tGetEnter, tGetFind};

constexpr int kRefused = 77;  // a service's own non-zero result

struct SentRow {
    uint32_t msg_type;
    int32_t entry_status;
};

struct Transition {
    const char *name;
    std::optional<int32_t> pending_before;  // entryStatus of the pending row, if any
    u_char type;
    std::vector<uint8_t> value;
    bool service_knows;
    std::optional<int> channel_result;  // the answer to ADD or DELETE
    int result;
    Lines out;
    std::string err;
    Trace trace;
    std::optional<SentRow> sent;
    std::optional<int32_t> pending_after;  // entryStatus of the pending row, if any
};

// The wide values the agent's decoder leaves outside 32 bits: a wire value
// of 2^31 .. 2^32-1 arrives as it is, and one below -2^31 as minus its low
// 32 bits (so wire -2^32 - 5 arrives as -(2^32 - 5)). Only an agent with an
// 8-byte long hands them over, and there they are out of range; the 32-bit
// device's agent never hands over 8 bytes, so there they are a bad length.
// A long of 2^32 + 1 is never handed over (the decoder gives 1 for it): a
// caller that does gets it refused, not narrowed into a valid value.
const bool kEightByteIntegers = sizeof(long) == sizeof(int64_t);

std::vector<uint8_t> as_other_width(int32_t value) { return kEightByteIntegers ? as_int32(value) : as_int64(value); }

std::vector<Transition> transitions() {
    const Lines refusedValue = {oR1, oWrongValue};
    const Trace refusedValueTrace = {tR1, tFree};
    return {
        // Refused before the store is looked at; FREE removes any pending row.
        {"wrong type, no pending row", {}, ASN_OCTET_STR, as_long(1), false, {}, SNMP_ERR_WRONGTYPE, {oR1}, eType,
         {tR1, tFree}, {}, {}},
        {"wrong type, pending row", 5, ASN_OCTET_STR, as_long(1), false, {}, SNMP_ERR_WRONGTYPE, {oR1}, eType,
         {tR1, tFree}, {}, {}},
        {"wrong type is found before a bad length", {}, ASN_OCTET_STR, std::vector<uint8_t>(9, 1), false, {},
         SNMP_ERR_WRONGTYPE, {oR1}, eType, {tR1, tFree}, {}, {}},
        {"length 9", 1, ASN_INTEGER, std::vector<uint8_t>(9, 0), false, {}, SNMP_ERR_WRONGLENGTH, {oR1}, eLength,
         {tR1, tFree}, {}, {}},
        {"length 2", {}, ASN_INTEGER, std::vector<uint8_t>(2, 1), false, {}, SNMP_ERR_WRONGLENGTH, {oR1}, eLength,
         {tR1, tFree}, {}, {}},
        {"notReady", {}, ASN_INTEGER, as_long(3), false, {}, SNMP_ERR_WRONGVALUE, refusedValue, "",
         refusedValueTrace, {}, {}},
        // The agent hands every INTEGER over as a long: any other length
        // (4 bytes on the host's agent, 8 on the device's) is refused before
        // the value is read.
        {"notReady in a width other than a long's", {}, ASN_INTEGER, as_other_width(3), false, {}, SNMP_ERR_WRONGLENGTH, {oR1}, eLength,
         {tR1, tFree}, {}, {}},
        {"createAndGo in a width other than a long's", 5, ASN_INTEGER, as_other_width(4), false, {}, SNMP_ERR_WRONGLENGTH, {oR1}, eLength,
         {tR1, tFree}, {}, {}},
        {"0, pending row", 1, ASN_INTEGER, as_long(0), true, {}, SNMP_ERR_WRONGVALUE, refusedValue, "",
         refusedValueTrace, {}, {}},
        {"7", {}, ASN_INTEGER, as_long(7), false, {}, SNMP_ERR_WRONGVALUE, refusedValue, "", refusedValueTrace, {},
         {}},
        {"-1", {}, ASN_INTEGER, as_long(-1), false, {}, SNMP_ERR_WRONGVALUE, refusedValue, "", refusedValueTrace,
         {}, {}},
        {"2^31 as the decoder leaves it", {}, ASN_INTEGER, as_int64(int64_t{1} << 31), false, {},
         kEightByteIntegers ? SNMP_ERR_WRONGVALUE : SNMP_ERR_WRONGLENGTH, kEightByteIntegers ? refusedValue : Lines{oR1},
         kEightByteIntegers ? "" : eLength, refusedValueTrace, {}, {}},
        {"2^32-1 as the decoder leaves it", {}, ASN_INTEGER, as_int64(0xFFFFFFFFLL), false, {},
         kEightByteIntegers ? SNMP_ERR_WRONGVALUE : SNMP_ERR_WRONGLENGTH, kEightByteIntegers ? refusedValue : Lines{oR1},
         kEightByteIntegers ? "" : eLength, refusedValueTrace, {}, {}},
        {"-2^32-5 as the decoder leaves it", {}, ASN_INTEGER, as_int64(-((int64_t{1} << 32) - 5)), false, {},
         kEightByteIntegers ? SNMP_ERR_WRONGVALUE : SNMP_ERR_WRONGLENGTH, kEightByteIntegers ? refusedValue : Lines{oR1},
         kEightByteIntegers ? "" : eLength, refusedValueTrace, {}, {}},
        // narrowed to 32 bits they would read as active and createAndGo
        {"a long of 2^32+1 is not narrowed to active", {}, ASN_INTEGER, as_int64((int64_t{1} << 32) + 1), false, {},
         kEightByteIntegers ? SNMP_ERR_WRONGVALUE : SNMP_ERR_WRONGLENGTH, kEightByteIntegers ? refusedValue : Lines{oR1},
         kEightByteIntegers ? "" : eLength, refusedValueTrace, {}, {}},
        {"a long of -2^32+4 is not narrowed to createAndGo", {}, ASN_INTEGER, as_int64(-(int64_t{1} << 32) + 4), false, {},
         kEightByteIntegers ? SNMP_ERR_WRONGVALUE : SNMP_ERR_WRONGLENGTH, kEightByteIntegers ? refusedValue : Lines{oR1},
         kEightByteIntegers ? "" : eLength, refusedValueTrace, {}, {}},

        // createAndGo on a row the service holds: refused before any lookup.
        {"createAndGo, service knows N", {}, ASN_INTEGER, as_long(4), true, {}, SNMP_ERR_INCONSISTENTVALUE,
         {oR1, oGoOnExisting}, "", {tR1, tFree}, {}, {}},
        {"createAndGo, service knows N, pending row", 5, ASN_INTEGER, as_long(4), true, {},
         SNMP_ERR_INCONSISTENTVALUE, {oR1, oGoOnExisting}, "", {tR1, tFree}, {}, {}},

        // No pending row.
        {"createAndGo, ADD accepted", {}, ASN_INTEGER, as_long(4), false, 0, SNMP_ERR_NOERROR,
         cat<std::string>({oR1New, oActionFound, {oActivating}}), "",
         cat<TraceLine>({tR1New, tActionFound, {tAddCall, tAddOk, tCommit}}), SentRow{IMGCHK_MSG_ADD, 4}, 4},
        {"createAndGo, ADD refused", {}, ASN_INTEGER, as_long(4), false, kRefused, SNMP_ERR_GENERR,
         cat<std::string>({oR1New, oActionFound, {oActivating}}), "",
         cat<TraceLine>({tR1New, tActionFound, {tAddCall, tAddRefused, tUndo}}), SentRow{IMGCHK_MSG_ADD, 4}, {}},
        {"createAndWait", {}, ASN_INTEGER, as_long(5), false, {}, SNMP_ERR_NOERROR,
         cat<std::string>({oR1New, oActionFound, {oWaiting}}), "", cat<TraceLine>({tR1New, tActionFound, {tCommit}}),
         {}, 5},
        {"createAndWait, service knows N", {}, ASN_INTEGER, as_long(5), true, {}, SNMP_ERR_NOERROR,
         cat<std::string>({oR1New, oActionFound, {oWaiting}}), "", cat<TraceLine>({tR1New, tActionFound, {tCommit}}),
         {}, 5},
        {"active, ADD accepted", {}, ASN_INTEGER, as_long(1), false, 0, SNMP_ERR_NOERROR,
         cat<std::string>({oR1New, oActionFound, {oActivating}}), "",
         cat<TraceLine>({tR1New, tActionFound, {tAddCall, tAddOk, tCommit}}), SentRow{IMGCHK_MSG_ADD, 1}, 1},
        {"active, service knows N, ADD refused", {}, ASN_INTEGER, as_long(1), true, kRefused, SNMP_ERR_GENERR,
         cat<std::string>({oR1New, oActionFound, {oActivating}}), "",
         cat<TraceLine>({tR1New, tActionFound, {tAddCall, tAddRefused, tUndo}}), SentRow{IMGCHK_MSG_ADD, 1}, {}},
        {"notInService", {}, ASN_INTEGER, as_long(2), true, {}, SNMP_ERR_GENERR,
         cat<std::string>({oR1New, oActionFound}), "", cat<TraceLine>({tR1New, tActionFound, {tUndo}}), {}, {}},
        {"destroy", {}, ASN_INTEGER, as_long(6), false, {}, SNMP_ERR_GENERR,
         {oR1, oAdding, oMiss, oR2, oAction, oMiss, oNeverHere}, "",
         {tR1, tAdding, tGetEnter, tGetFind, tGetMiss, tAction, tGetEnter, tGetFind, tGetMiss, tUndo}, {}, {}},

        // A pending row.
        {"createAndGo on a pending row", 5, ASN_INTEGER, as_long(4), false, {}, SNMP_ERR_INCONSISTENTVALUE,
         {oR1, oAdding, oCreateOnExisting}, "", {tR1, tAdding, tGetEnter, tGetFind, tFree}, {}, {}},
        {"createAndWait on a pending row", 1, ASN_INTEGER, as_long(5), true, {}, SNMP_ERR_INCONSISTENTVALUE,
         {oR1, oAdding, oCreateOnExisting}, "", {tR1, tAdding, tGetEnter, tGetFind, tFree}, {}, {}},
        {"active after createAndWait, ADD accepted", 5, ASN_INTEGER, as_long(1), false, 0, SNMP_ERR_NOERROR,
         cat<std::string>({oR1Pending(5), oActionFound, {oActivating}}), "",
         cat<TraceLine>({tR1Pending, tActionFound, {tAddCall, tAddOk, tCommit}}), SentRow{IMGCHK_MSG_ADD, 1}, 1},
        {"active after createAndWait, ADD refused", 5, ASN_INTEGER, as_long(1), true, kRefused, SNMP_ERR_GENERR,
         cat<std::string>({oR1Pending(5), oActionFound, {oActivating}}), "",
         cat<TraceLine>({tR1Pending, tActionFound, {tAddCall, tAddRefused, tUndo}}), SentRow{IMGCHK_MSG_ADD, 1}, {}},
        {"notInService on a pending row", 1, ASN_INTEGER, as_long(2), true, {}, SNMP_ERR_GENERR,
         cat<std::string>({oR1Pending(1), oActionFound}), "", cat<TraceLine>({tR1Pending, tActionFound, {tUndo}}), {},
         {}},
        {"destroy, DELETE accepted", 1, ASN_INTEGER, as_long(6), true, 0, SNMP_ERR_NOERROR,
         cat<std::string>({oR1Pending(1), oActionFound}), "",
         cat<TraceLine>({tR1Pending, tActionFound, {tDeleteCall, tDeleteOk, tCommit}}),
         SentRow{IMGCHK_MSG_DELETE, 6}, 6},
        {"destroy, DELETE refused", 4, ASN_INTEGER, as_long(6), false, kRefused, SNMP_ERR_GENERR,
         cat<std::string>({oR1Pending(4), oActionFound}), "",
         cat<TraceLine>({tR1Pending, tActionFound, {tDeleteCall, tDeleteRefused, tUndo}}),
         SentRow{IMGCHK_MSG_DELETE, 6}, {}},
    };
}

class EntryStatusWriteTest : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override {
        for (uint32_t index : {kIndex, 8u, 9u, 99u}) remove_pending(index);
    }
};

void expect_sent_row(const fake::Request &request, const SentRow &sent, const std::string &name,
                     const uint8_t reserved[4]) {
    EXPECT_EQ(request.opcode, static_cast<uint32_t>(MTS_OPC_CONFCHECK_IMAGE_CHECK));
    EXPECT_EQ(request.msg_type, sent.msg_type);
    EXPECT_FALSE(request.reply_wanted);
    EXPECT_EQ(request.length_in, 272u);
    EXPECT_EQ(std::vector<uint32_t>(request.args, request.args + 5),
              (std::vector<uint32_t>{0, 0, 956, mts_response_q, 5}));
    ASSERT_EQ(request.payload.size(), 272u);
    const std::vector<uint8_t> &p = request.payload;
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 7}))
        << "index in network order";
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 8), std::vector<uint8_t>(4, 0)) << "status";
    std::vector<uint8_t> image_name(255, 0);
    std::memcpy(image_name.data(), name.data(), name.size());
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 263), image_name) << "the stored image name";
    EXPECT_EQ(p[263], 0) << "filler";
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 264, p.begin() + 268),
              (std::vector<uint8_t>{static_cast<uint8_t>(sent.entry_status), 0, 0, 0}))
        << "entryStatus in host order";
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 268, p.end()), std::vector<uint8_t>(reserved, reserved + 4))
        << "reserved octets as stored";
}

TEST_F(EntryStatusWriteTest, Transitions) {
    const uint8_t no_reserved[4] = {0, 0, 0, 0};
    for (const Transition &t : transitions()) {
        SCOPED_TRACE(t.name);
        fake::reset();
        remove_pending(kIndex);
        if (t.pending_before) make_pending(kIndex, *t.pending_before);
        if (t.channel_result) fake::state().replies.push_back({*t.channel_result, false, {}});

        std::vector<Variable> request = {{set_vorlanImageCheckEntryStatus, t.type, t.value,
                                          t.service_knows ? service_record : nullptr, status_oid()}};
        int result = -1;
        const Observed seen = observe([&] { result = run_set(request); });

        EXPECT_EQ(result, t.result);
        EXPECT_EQ(seen.out, joined(t.out));
        EXPECT_EQ(seen.err, t.err);
        EXPECT_EQ(seen.trace, t.trace);

        const std::string stored_name = t.pending_before ? kPendingName : "";
        const uint8_t *reserved = t.pending_before ? kPendingReserved : no_reserved;
        ASSERT_EQ(fake::state().requests.size(), t.sent ? 1u : 0u);
        if (t.sent) expect_sent_row(fake::state().requests[0], *t.sent, stored_name, reserved);

        const std::optional<ImageCheckOpEntry> after = pending_row(kIndex);
        ASSERT_EQ(after.has_value(), t.pending_after.has_value());
        if (after) {
            EXPECT_EQ(after->entryStatus, *t.pending_after);
            EXPECT_EQ(after->status, 0);
            EXPECT_STREQ(after->imageName, stored_name.c_str());
            EXPECT_EQ(0, std::memcmp(after->reserved, reserved, 4));
        }
    }
}

TEST_F(EntryStatusWriteTest, PhaseAboveFiveDoesNothing) {
    make_pending(kIndex, 5);
    for (int action : {6, 7, 100, -1}) {
        SCOPED_TRACE(action);
        int result = -1;
        const std::vector<uint8_t> value = as_long(6);
        std::vector<oid> name = status_oid();
        const Observed seen = observe([&] {
            result = set_vorlanImageCheckEntryStatus(action, const_cast<u_char *>(value.data()), ASN_INTEGER,
                                                     value.size(), nullptr, name.data(), name.size());
        });
        EXPECT_EQ(result, SNMP_ERR_NOERROR);
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(seen.err, "");
        EXPECT_EQ(seen.trace, Trace{});
        EXPECT_TRUE(fake::state().requests.empty());
        const std::optional<ImageCheckOpEntry> row = pending_row(kIndex);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->entryStatus, 5);
    }
}

TEST_F(EntryStatusWriteTest, IndexIsTheLastArcWhenMoreArcsFollowTheColumn) {
    std::vector<Variable> request = {
        {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(5), nullptr, status_oid({99, 7})}};
    int result = -1;
    observe([&] { result = run_set(request); });
    EXPECT_EQ(result, SNMP_ERR_NOERROR);
    ASSERT_TRUE(pending_row(kIndex).has_value());
    EXPECT_EQ(pending_row(kIndex)->entryStatus, 5);
    EXPECT_FALSE(pending_row(99).has_value());
}

// Each variable's ACTION reads its own value again: createAndWait for 8 and
// createAndGo for 9 in one request send ADD for 9 alone.
TEST_F(EntryStatusWriteTest, SeveralIndexesInOneRequestEachUseTheirOwnValue) {
    fake::state().replies.push_back({0, false, {}});
    std::vector<Variable> request = {
        {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(5), nullptr, status_oid({8})},
        {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(4), nullptr, status_oid({9})},
    };
    int result = -1;
    observe([&] { result = run_set(request); });
    EXPECT_EQ(result, SNMP_ERR_NOERROR);
    ASSERT_EQ(fake::state().requests.size(), 1u);
    const std::vector<uint8_t> &p = fake::state().requests[0].payload;
    EXPECT_EQ(fake::state().requests[0].msg_type, static_cast<uint32_t>(IMGCHK_MSG_ADD));
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 9}));
    EXPECT_EQ(p[264], 4);
    ASSERT_TRUE(pending_row(8).has_value());
    ASSERT_TRUE(pending_row(9).has_value());
    EXPECT_EQ(pending_row(8)->entryStatus, 5);
    EXPECT_EQ(pending_row(9)->entryStatus, 4);
}

// After a destroy the row stays pending with status 6: a new createAndWait is
// refused once (its FREE removes the row) and accepted when sent again.
TEST_F(EntryStatusWriteTest, CreateAfterDestroyIsRefusedOnceThenAccepted) {
    make_pending(kIndex, 1);
    fake::state().replies.push_back({0, false, {}});
    std::vector<Variable> destroy = {
        {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(6), service_record, status_oid()}};
    std::vector<Variable> wait = {{set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(5), nullptr, status_oid()}};
    int results[3] = {-1, -1, -1};
    observe([&] {
        results[0] = run_set(destroy);
        results[1] = run_set(wait);
    });
    EXPECT_EQ(results[0], SNMP_ERR_NOERROR);
    EXPECT_EQ(results[1], SNMP_ERR_INCONSISTENTVALUE);
    EXPECT_FALSE(pending_row(kIndex).has_value());
    observe([&] { results[2] = run_set(wait); });
    EXPECT_EQ(results[2], SNMP_ERR_NOERROR);
    ASSERT_TRUE(pending_row(kIndex).has_value());
    EXPECT_EQ(pending_row(kIndex)->entryStatus, 5);
    EXPECT_STREQ(pending_row(kIndex)->imageName, "") << "a new row, not the destroyed one";
}

TEST_F(EntryStatusWriteTest, NoMemoryForANewRow) {
    if (!row_malloc_faults_work()) GTEST_SKIP() << "malloc belongs to the sanitizer or valgrind here";
    std::vector<Variable> request = {{set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(4), nullptr, status_oid()}};
    int result = -1;
    const Observed seen = observe([&] {
        fault::fail_row_malloc = true;
        result = run_set(request);
    });
    EXPECT_FALSE(fault::fail_row_malloc);
    EXPECT_EQ(result, SNMP_ERR_GENERR);
    EXPECT_EQ(seen.out, joined({oR1, oAdding, oMiss, oNoMemory}));
    EXPECT_EQ(seen.trace, (Trace{tR1, tAdding, tGetEnter, tGetFind, tGetMiss, tCreating, tNoMemory, tFree}));
    EXPECT_TRUE(fake::state().requests.empty());
    EXPECT_FALSE(pending_row(kIndex).has_value());
}

// The store cannot take the row (its container cannot be made): the handler
// releases the row itself (a leak or a double release shows under the
// sanitizer build and valgrind).
TEST_F(EntryStatusWriteTest, StoreRefusesTheNewRow) {
    if (!nothrow_new_faults_work()) GTEST_SKIP() << "operator new belongs to valgrind here";
    std::vector<Variable> request = {{set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(5), nullptr, status_oid()}};
    int result = -1;
    const Observed seen = observe([&] {
        fault::fail_nothrow_new = true;
        result = run_set(request);
    });
    EXPECT_FALSE(fault::fail_nothrow_new);
    EXPECT_EQ(result, SNMP_ERR_GENERR);
    EXPECT_EQ(seen.out, joined({oR1, oAdding, oMiss, oAdded, oAddFailed}));
    EXPECT_EQ(seen.trace,
              (Trace{tR1, tAdding, tGetEnter, tGetFind, tGetMiss, tCreating, tFirstTime,
                     {E, "indxobj_create FAILED for addImageCheckOpEntry : ret_code = -2\n"},
                     {E, "addImageCheckOpEntry returned ERROR for index=7, returning SNMP_ERR_GENERR from RESERVE1 "
                         "of set_vorlanImageCheckEntryStatus\n"},
                     tFree}));
    EXPECT_FALSE(pending_row(kIndex).has_value());
}

// ---------------------------------------------------------------------------
// The store's bounds as a manager meets them through this column: a create
// beyond the limit of pending rows, and rows that waited too long.

uint64_t bounds_now_ms = 0;
uint64_t bounds_clock() { return bounds_now_ms; }

class EntryStatusBoundsTest : public EntryStatusWriteTest {
protected:
    void SetUp() override {
        fake::reset();
        fake::state().settings = {{"module.pending_rows.max", 2}, {"module.pending_rows.max_age_s", 60}};
        image_check_op_store_release();
        bounds_now_ms = 5000;
        image_check_op_store_use_clock(bounds_clock);
    }
    void TearDown() override {
        image_check_op_store_release();
        image_check_op_store_use_clock(nullptr);
    }

    static int set(uint32_t index, long value, bool service_knows = false) {
        std::vector<Variable> request = {{set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(value),
                                          service_knows ? service_record : nullptr, status_oid({index})}};
        int result = -1;
        observe([&] { result = run_set(request); });
        return result;
    }
};

// Every value that creates a row is refused alike once the store is full:
// resourceUnavailable, one line that says why, the new row released, nothing
// sent, and the rows already pending untouched.
TEST_F(EntryStatusBoundsTest, CreatesBeyondTheLimitAreRefusedWithResourceUnavailable) {
    ASSERT_EQ(set(8, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR);
    ASSERT_EQ(set(9, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR);
    for (long value : {IMGCHK_ROW_CREATE_AND_WAIT, IMGCHK_ROW_CREATE_AND_GO, IMGCHK_ROW_ACTIVE,
                       IMGCHK_ROW_NOT_IN_SERVICE}) {
        SCOPED_TRACE(value);
        fake::state().requests.clear();
        std::vector<Variable> request = {
            {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(value), nullptr, status_oid()}};
        int result = -1;
        const Observed seen = observe([&] { result = run_set(request); });
        EXPECT_EQ(result, SNMP_ERR_RESOURCEUNAVAILABLE);
        EXPECT_EQ(seen.out, joined({oR1, oAdding, oMiss, oAdded}));
        EXPECT_EQ(seen.err, "");
        EXPECT_EQ(seen.trace,
                  (Trace{tR1, tAdding, tGetEnter, tGetFind, tGetMiss, tCreating,
                         {E, "addImageCheckOpEntry refused index=7: the store holds its limit of 2 pending rows, "
                             "returning SNMP_ERR_RESOURCEUNAVAILABLE from RESERVE1 of "
                             "set_vorlanImageCheckEntryStatus\n"},
                         tFree}));
        EXPECT_TRUE(fake::state().requests.empty());
        EXPECT_FALSE(pending_row(kIndex).has_value());
    }
    EXPECT_TRUE(pending_row(8).has_value() && pending_row(9).has_value());

    // a pending row's own writes need no new row and go on as before
    fake::state().replies.push_back({0, false, {}});
    EXPECT_EQ(set(8, IMGCHK_ROW_ACTIVE), SNMP_ERR_NOERROR);
}

// A row left waiting is gone once its time is up: createAndWait on it is
// accepted at once (no refusal first), a destroyed row no longer refuses the
// next create, while an activated row is still there to be destroyed.
TEST_F(EntryStatusBoundsTest, RowsLeftWaitingAgeOutAndActivatedRowsStay) {
    fake::state().settings = {{"module.pending_rows.max", 10}, {"module.pending_rows.max_age_s", 60}};
    image_check_op_store_release();
    fake::state().replies.push_back({0, false, {}});  // ADD of 8
    fake::state().replies.push_back({0, false, {}});  // ADD of 9
    fake::state().replies.push_back({0, false, {}});  // DELETE of 9
    ASSERT_EQ(set(kIndex, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR);
    ASSERT_EQ(set(8, IMGCHK_ROW_CREATE_AND_GO), SNMP_ERR_NOERROR);
    ASSERT_EQ(set(9, IMGCHK_ROW_CREATE_AND_GO), SNMP_ERR_NOERROR);
    ASSERT_EQ(set(9, IMGCHK_ROW_DESTROY, true), SNMP_ERR_NOERROR);

    bounds_now_ms += 60 * 1000;
    fake::state().requests.clear();
    EXPECT_EQ(set(kIndex, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR) << "the waiting row aged out";
    EXPECT_EQ(set(9, IMGCHK_ROW_CREATE_AND_WAIT, true), SNMP_ERR_NOERROR) << "the destroyed row aged out";
    fake::state().replies.push_back({0, false, {}});
    EXPECT_EQ(set(8, IMGCHK_ROW_DESTROY, true), SNMP_ERR_NOERROR) << "the active row is still pending";
    ASSERT_EQ(fake::state().requests.size(), 1u);
    EXPECT_EQ(fake::state().requests[0].msg_type, static_cast<uint32_t>(IMGCHK_MSG_DELETE));
}

// Rows kept only for a later destroy (activated or destroyed ones) never
// keep a create out: a manager that never destroys its checks, or destroys
// each one, creates on and on in a store of 2 rows. The row dropped to make
// room is the settled one used least recently, and its destroy then answers
// as a destroy without a pending row. Rows being created still count.
TEST_F(EntryStatusBoundsTest, SettledRowsNeverKeepACreateOut) {
    for (uint32_t index = 100; index < 150; ++index) {
        SCOPED_TRACE(index);
        fake::state().replies.push_back({0, false, {}});
        ASSERT_EQ(set(index, IMGCHK_ROW_CREATE_AND_GO), SNMP_ERR_NOERROR);
        if (index % 2 == 0) continue;
        fake::state().replies.push_back({0, false, {}});
        ASSERT_EQ(set(index, IMGCHK_ROW_DESTROY, true), SNMP_ERR_NOERROR);
    }
    fake::state().requests.clear();
    EXPECT_EQ(set(kIndex, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR);
    EXPECT_FALSE(pending_row(148).has_value()) << "the settled row used least recently made room";
    EXPECT_TRUE(pending_row(149).has_value());
    EXPECT_EQ(set(148, IMGCHK_ROW_DESTROY, true), SNMP_ERR_GENERR);
    EXPECT_TRUE(fake::state().requests.empty());

    // a store of rows being created only is full
    EXPECT_EQ(set(8, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR);
    EXPECT_EQ(set(9, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_RESOURCEUNAVAILABLE);
    EXPECT_TRUE(pending_row(kIndex).has_value() && pending_row(8).has_value());
}

// An activation of a row whose createAndWait aged out would make a fresh row
// without the image name the manager wrote: it is refused with
// inconsistentValue and nothing is sent, again and again, until a new create
// of the index, after which the index works as any other.
TEST_F(EntryStatusBoundsTest, AnActivationAfterItsWaitAgedOutIsRefused) {
    ASSERT_EQ(set(kIndex, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR);
    bounds_now_ms += 60 * 1000;
    const TraceLine refused{E, "the pending row of index=7 was dropped, not activated within its time: returning "
                               "SNMP_ERR_INCONSISTENTVALUE from RESERVE1 of set_vorlanImageCheckEntryStatus\n"};
    for (long value : {IMGCHK_ROW_ACTIVE, IMGCHK_ROW_NOT_IN_SERVICE, IMGCHK_ROW_ACTIVE}) {
        SCOPED_TRACE(value);
        for (bool service_knows : {false, true}) {
            std::vector<Variable> request = {{set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(value),
                                              service_knows ? service_record : nullptr, status_oid()}};
            int result = -1;
            const Observed seen = observe([&] { result = run_set(request); });
            EXPECT_EQ(result, SNMP_ERR_INCONSISTENTVALUE);
            EXPECT_EQ(std::count(seen.trace.begin(), seen.trace.end(), refused), 1);
            EXPECT_TRUE(fake::state().requests.empty());
            EXPECT_FALSE(pending_row(kIndex).has_value());
        }
    }
    // a destroyed row that aged out leaves nothing to refuse
    fake::state().replies.push_back({0, false, {}});
    fake::state().replies.push_back({0, false, {}});
    ASSERT_EQ(set(8, IMGCHK_ROW_CREATE_AND_GO), SNMP_ERR_NOERROR);
    ASSERT_EQ(set(8, IMGCHK_ROW_DESTROY, true), SNMP_ERR_NOERROR);
    bounds_now_ms += 60 * 1000;
    fake::state().replies.push_back({0, false, {}});
    EXPECT_EQ(set(8, IMGCHK_ROW_ACTIVE), SNMP_ERR_NOERROR);

    ASSERT_EQ(set(kIndex, IMGCHK_ROW_CREATE_AND_WAIT), SNMP_ERR_NOERROR);
    fake::state().requests.clear();
    fake::state().replies.push_back({0, false, {}});
    EXPECT_EQ(set(kIndex, IMGCHK_ROW_ACTIVE), SNMP_ERR_NOERROR);
    EXPECT_EQ(fake::state().requests.size(), 1u);
}

// ---------------------------------------------------------------------------
// A SET is applied as a whole or not at all: when a later variable's ACTION
// fails, UNDO withdraws the ADD that an earlier one had made, whatever the
// order of the variables (the agent runs ACTION and UNDO for all of them).

std::vector<oid> name_oid(uint32_t index) {
    std::vector<oid> name = status_oid({index});
    name[13] = 2;  // vorlanImageCheckImageName
    return name;
}

const char kImagePath[] = "/flash/images/601.img";

struct SentRequest {
    uint32_t msg_type;
    uint32_t index;
    int32_t entry_status;
    std::string image_name;
};

std::vector<SentRequest> sent_requests() {
    std::vector<SentRequest> sent;
    for (const fake::Request &r : fake::state().requests) {
        ImageCheckOpEntry record;
        std::memcpy(&record, r.payload.data(), sizeof(record));
        sent.push_back({r.msg_type, ntohl(record.index), record.entryStatus, record.imageName});
    }
    return sent;
}

bool operator==(const SentRequest &a, const SentRequest &b) {
    return a.msg_type == b.msg_type && a.index == b.index && a.entry_status == b.entry_status &&
           a.image_name == b.image_name;
}

std::ostream &operator<<(std::ostream &os, const SentRequest &r) {
    return os << "{msg " << r.msg_type << " index " << r.index << " status " << r.entry_status << " name '"
              << r.image_name << "'}";
}

const TraceLine tWithdrawn{E, "UNDO of set_vorlanImageCheckEntryStatus: the SET failed, DELETE withdrew the ADD of "
                              "index=601\n"};
const TraceLine tWithdrawRefused{E, "UNDO of set_vorlanImageCheckEntryStatus: DELETE to withdraw the ADD of "
                                    "index=601 returned ERROR=77; the operation stays\n"};

class WholeSetTest : public EntryStatusWriteTest {
protected:
    void TearDown() override {
        for (uint32_t index : {601u, 9u, 8u}) remove_pending(index);
    }

    // createAndGo of 601 with its name, and active of 9, which the service
    // holds already, in the order given by `order` (0 entry 601, 1 name 601,
    // 2 entry 9).
    static std::vector<Variable> failing_set(const std::vector<int> &order) {
        const std::string uri = "flash:images/601.img";
        const Variable all[] = {
            {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(IMGCHK_ROW_CREATE_AND_GO), nullptr,
             status_oid({601})},
            {set_vorlanImageCheckImageName, ASN_OCTET_STR, std::vector<uint8_t>(uri.begin(), uri.end()), nullptr,
             name_oid(601)},
            {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(IMGCHK_ROW_ACTIVE), service_record,
             status_oid({9})},
        };
        std::vector<Variable> request;
        for (int i : order) request.push_back(all[i]);
        return request;
    }
};

TEST_F(WholeSetTest, AFailedSetWithdrawsTheAddAnEarlierOrLaterVariableMade) {
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}};
    for (const std::vector<int> &order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        fake::reset();
        fake::state().uri_path = kImagePath;
        const bool nine_first = order.front() == 2 || (order[0] == 1 && order[1] == 2);
        // the channel answers in the order the ADDs go out: 601 accepted, 9 refused
        fake::state().replies.push_back({nine_first ? kRefused : 0, false, {}});
        fake::state().replies.push_back({nine_first ? 0 : kRefused, false, {}});
        fake::state().replies.push_back({0, false, {}});  // the withdrawing DELETE
        std::vector<Variable> request = failing_set(order);
        int result = -1;
        const Observed seen = observe([&] { result = run_set(request); });

        EXPECT_EQ(result, SNMP_ERR_GENERR) << "the SET's answer stays the failure";
        const SentRequest add601{IMGCHK_MSG_ADD, 601, IMGCHK_ROW_CREATE_AND_GO, kImagePath};
        const SentRequest add9{IMGCHK_MSG_ADD, 9, IMGCHK_ROW_ACTIVE, ""};
        const SentRequest delete601{IMGCHK_MSG_DELETE, 601, IMGCHK_ROW_DESTROY, kImagePath};
        EXPECT_EQ(sent_requests(), (nine_first ? std::vector<SentRequest>{add9, add601, delete601}
                                               : std::vector<SentRequest>{add601, add9, delete601}));
        EXPECT_EQ(std::count(seen.trace.begin(), seen.trace.end(), tWithdrawn), 1);
        EXPECT_FALSE(pending_row(601).has_value());
        EXPECT_FALSE(pending_row(9).has_value());
    }
}

TEST_F(WholeSetTest, AWithdrawalTheServiceRefusesIsTracedAndTheAnswerStays) {
    fake::state().uri_path = kImagePath;
    fake::state().replies.push_back({0, false, {}});
    fake::state().replies.push_back({kRefused, false, {}});
    fake::state().replies.push_back({kRefused, false, {}});  // the DELETE
    std::vector<Variable> request = failing_set({0, 1, 2});
    int result = -1;
    const Observed seen = observe([&] { result = run_set(request); });
    EXPECT_EQ(result, SNMP_ERR_GENERR);
    ASSERT_EQ(fake::state().requests.size(), 3u);
    EXPECT_EQ(std::count(seen.trace.begin(), seen.trace.end(), tWithdrawRefused), 1);
    EXPECT_FALSE(pending_row(601).has_value());
}

// Only an ADD of the failing SET is withdrawn: not one a SET before it made
// and committed (here the service refuses the second ADD of 601, so nothing
// of this SET needs undoing), and never a DELETE, which cannot be taken back.
TEST_F(WholeSetTest, NothingButThisSetsAddIsWithdrawn) {
    fake::state().uri_path = kImagePath;
    fake::state().replies.push_back({0, false, {}});
    std::vector<Variable> create = failing_set({0, 1});
    int result = -1;
    observe([&] { result = run_set(create); });
    ASSERT_EQ(result, SNMP_ERR_NOERROR);

    fake::state().requests.clear();
    fake::state().replies.push_back({kRefused, false, {}});
    std::vector<Variable> again = {{set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(IMGCHK_ROW_ACTIVE),
                                    service_record, status_oid({601})}};
    observe([&] { result = run_set(again); });
    EXPECT_EQ(result, SNMP_ERR_GENERR);
    ASSERT_EQ(fake::state().requests.size(), 1u) << "no DELETE of the operation an earlier SET made";

    fake::state().requests.clear();
    observe([] { make_pending(8, IMGCHK_ROW_ACTIVE); });
    fake::state().replies.push_back({0, false, {}});         // DELETE of 8
    fake::state().replies.push_back({kRefused, false, {}});  // ADD of 9
    std::vector<Variable> destroy_and_fail = {
        {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(IMGCHK_ROW_DESTROY), service_record, status_oid({8})},
        {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(IMGCHK_ROW_ACTIVE), service_record, status_oid({9})},
    };
    observe([&] { result = run_set(destroy_and_fail); });
    EXPECT_EQ(result, SNMP_ERR_GENERR);
    const std::vector<SentRequest> sent = sent_requests();
    ASSERT_EQ(sent.size(), 2u) << "the carried-out DELETE is not followed by an ADD";
    EXPECT_EQ(sent[0].msg_type, static_cast<uint32_t>(IMGCHK_MSG_DELETE));
    EXPECT_EQ(sent[1].msg_type, static_cast<uint32_t>(IMGCHK_MSG_ADD));
}

}  // namespace

// ---------------------------------------------------------------------------
// An ADD whose outcome is unknown is withdrawn once the service answers
// again: the agent's alarm sends a DELETE of the index.

class WithdrawalTest : public WholeSetTest {
protected:
    void SetUp() override {
        WholeSetTest::SetUp();
        image_check_withdrawals_release();
        fake::state().calls.clear();
    }
    void TearDown() override {
        image_check_withdrawals_release();
        WholeSetTest::TearDown();
    }

    static int create(uint32_t index, int add_result) {
        fake::state().replies.push_back({add_result, false, {}});
        std::vector<Variable> request = {{set_vorlanImageCheckEntryStatus, ASN_INTEGER,
                                          as_long(IMGCHK_ROW_CREATE_AND_GO), nullptr, status_oid({index})}};
        int result = -1;
        observe([&] { result = run_set(request); });
        return result;
    }

    static std::vector<SentRequest> fire(std::vector<int> answers) {
        fake::state().requests.clear();
        for (int answer : answers) fake::state().replies.push_back({answer, false, {}});
        observe([] { fake::fire_alarms(); });
        fake::state().replies.clear();
        return sent_requests();
    }
};

TEST_F(WithdrawalTest, AnAddWhoseReplyWasLostIsWithdrawnOnceTheServiceAnswers) {
    struct Case {
        const char *what;
        int add_result;
        bool withdrawn;
    };
    const Case cases[] = {
        {"timeout", CMI_ERR_TIMEOUT, true},
        {"broken connection", CMI_ERR_IO, true},
        {"malformed reply", CMI_ERR_PROTOCOL, true},
        {"nothing listening", CMI_ERR_NO_SERVICE, false},
        {"breaker open", CMI_ERR_UNAVAILABLE, false},
        {"refused by the service", kRefused, false},
    };
    const SentRequest delete601{IMGCHK_MSG_DELETE, 601, IMGCHK_ROW_DESTROY, ""};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image_check_withdrawals_release();
        fake::reset();
        EXPECT_EQ(create(601, c.add_result), SNMP_ERR_GENERR);
        EXPECT_EQ(fake::state().alarms.size(), c.withdrawn ? 1u : 0u);
        if (!c.withdrawn) {
            EXPECT_TRUE(fire({}).empty());
            continue;
        }
        // the service does not answer yet: the DELETE is tried at every run
        EXPECT_EQ(fire({CMI_ERR_UNAVAILABLE}), std::vector<SentRequest>{delete601});
        EXPECT_EQ(fire({CMI_ERR_TIMEOUT}), std::vector<SentRequest>{delete601});
        EXPECT_EQ(fake::state().alarms.size(), 1u);
        // any answer of the service ends it (not held: the ADD never got there)
        EXPECT_EQ(fire({0x49430001}), std::vector<SentRequest>{delete601});
        EXPECT_TRUE(fake::state().alarms.empty()) << "the alarm is disarmed with nothing left to withdraw";
        EXPECT_TRUE(fire({}).empty());
    }
}

// A later SET of the index that the service accepted stands: its ADD or its
// DELETE ends the withdrawal. Withdrawals go oldest first, and a run stops at
// the first the service does not answer.
TEST_F(WithdrawalTest, ALaterAcceptedSetOfTheIndexEndsItsWithdrawal) {
    ASSERT_EQ(create(601, CMI_ERR_TIMEOUT), SNMP_ERR_GENERR);
    ASSERT_EQ(create(8, CMI_ERR_IO), SNMP_ERR_GENERR);
    ASSERT_EQ(create(9, CMI_ERR_IO), SNMP_ERR_GENERR);
    EXPECT_EQ(fake::state().alarms.size(), 1u);
    EXPECT_EQ(image_check_withdrawals_outstanding(), 3u);

    EXPECT_EQ(create(601, 0), SNMP_ERR_NOERROR);
    fake::state().replies.push_back({0, false, {}});
    std::vector<Variable> destroy = {
        {set_vorlanImageCheckEntryStatus, ASN_INTEGER, as_long(IMGCHK_ROW_DESTROY), service_record, status_oid({8})}};
    observe([] { make_pending(8, IMGCHK_ROW_ACTIVE); });
    int result = -1;
    observe([&] { result = run_set(destroy); });
    ASSERT_EQ(result, SNMP_ERR_NOERROR);
    EXPECT_EQ(image_check_withdrawals_outstanding(), 1u);
    EXPECT_EQ(fire({0}), (std::vector<SentRequest>{{IMGCHK_MSG_DELETE, 9, IMGCHK_ROW_DESTROY, ""}}));
    EXPECT_TRUE(fake::state().alarms.empty());

    ASSERT_EQ(create(30, CMI_ERR_IO), SNMP_ERR_GENERR);
    ASSERT_EQ(create(31, CMI_ERR_IO), SNMP_ERR_GENERR);
    ASSERT_EQ(create(32, CMI_ERR_IO), SNMP_ERR_GENERR);
    EXPECT_EQ(fire({0, CMI_ERR_NO_SERVICE}), (std::vector<SentRequest>{{IMGCHK_MSG_DELETE, 30, IMGCHK_ROW_DESTROY, ""},
                                                                     {IMGCHK_MSG_DELETE, 31, IMGCHK_ROW_DESTROY, ""}}));
    EXPECT_EQ(fire({0, 0}), (std::vector<SentRequest>{{IMGCHK_MSG_DELETE, 31, IMGCHK_ROW_DESTROY, ""},
                                                     {IMGCHK_MSG_DELETE, 32, IMGCHK_ROW_DESTROY, ""}}));
    EXPECT_TRUE(fake::state().alarms.empty());
}

// UNDO's DELETE of an ADD the service accepted, when the service cannot be
// asked, leaves the operation there: it is withdrawn later like a lost ADD.
TEST_F(WithdrawalTest, AnUndoThatCouldNotReachTheServiceIsWithdrawnLater) {
    fake::state().uri_path = kImagePath;
    fake::state().replies.push_back({0, false, {}});
    fake::state().replies.push_back({kRefused, false, {}});
    fake::state().replies.push_back({CMI_ERR_NO_SERVICE, false, {}});  // UNDO's DELETE
    std::vector<Variable> request = failing_set({0, 1, 2});
    int result = -1;
    observe([&] { result = run_set(request); });
    EXPECT_EQ(result, SNMP_ERR_GENERR);
    EXPECT_EQ(image_check_withdrawals_outstanding(), 1u);
    EXPECT_EQ(fire({0}), (std::vector<SentRequest>{{IMGCHK_MSG_DELETE, 601, IMGCHK_ROW_DESTROY, ""}}));
}

// The list is bounded (the oldest is given up, with a line), and the unload
// cancels the alarm.
TEST_F(WithdrawalTest, TheListIsBoundedAndTheUnloadCancelsTheAlarm) {
    Observed seen = observe([] {
        for (uint32_t index = 1; index <= kMaxWithdrawals + 1; ++index) image_check_withdraw_later(index);
    });
    EXPECT_EQ(image_check_withdrawals_outstanding(), kMaxWithdrawals);
    const TraceLine given_up{E, "withdrawal of index=1 given up: at most 1024 ADDs without a reply are remembered\n"};
    EXPECT_EQ(std::count(seen.trace.begin(), seen.trace.end(), given_up), 1);
    EXPECT_EQ(std::count(fake::state().calls.begin(), fake::state().calls.end(), "snmp_alarm_register"), 1);
    seen = observe([] { image_check_withdrawals_release(); });
    EXPECT_TRUE(fake::state().alarms.empty());
    EXPECT_EQ(image_check_withdrawals_outstanding(), 0u);
}
